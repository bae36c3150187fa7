// dvinfo's three limits of a loaded volume: DVTRIM's and DVGROW's (asked of
// volume/inspect) and DVTRIM's once dvpack's plan has run (asked of
// volume/pack), in the order that lets them share what they read.
#pragma once
#include "volume/core/probe.h"
#include "volume/inspect/load.h"

struct volume_limits {
    kb_limit trim_max_kb;         // largest K for which `dvtrim FILE K` ends with 0, answers N
    kb_limit trim_max_kb_packed;  // trim_max_kb after dvpack (its own planner)
    kb_limit grow_max_kb;         // largest K for which `dvgrow FILE K` ends with 0, answers N
    const char* unsought = nullptr;  // why none was sought ("file of 4 GiB or more"), or null
};

// All three limits, each found by the programs' own decisions without
// writing (none of a file of 4 GiB or more, which the programs cannot
// measure); the library's global state is given back.
void compute_limits(const volume_record& rec, volume_limits* limits);

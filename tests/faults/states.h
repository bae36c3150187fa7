// What a volume file may hold after a run stopped at a given step: each
// region (drive table, RBT, FAT, the rest) is the old bytes, the new bytes,
// or any byte-by-byte mixture of the two (a write that stopped part way),
// and the length is the old one, the new one or one between.  "New" is the
// result of the same run without the failure; where that result is shorter
// than the file, the file's old bytes past its end count as new too.
#pragma once
#include <string>

#include "tests/faults/support.h"

namespace ft {

enum region_state { OLD, NEW, MIX };
enum length_state { LEN_OLD, LEN_NEW, LEN_BETWEEN };

struct state_spec {
    const char* name;
    region_state table, rbt, fat, rest;
    length_state length;
};

// The shrink procedure's "stopped at" states.
const state_spec TRIM_UNCHANGED = {"unchanged", OLD, OLD, OLD, OLD, LEN_OLD};
const state_spec TRIM_MOVE = {"a move (free sectors overwritten)", OLD, OLD, OLD, MIX, LEN_OLD};
const state_spec TRIM_RBT = {"the RBT write (RBT partly rewritten)", OLD, MIX, OLD, NEW, LEN_OLD};
const state_spec TRIM_TABLE = {"the drive table write", MIX, NEW, OLD, NEW, LEN_OLD};
const state_spec TRIM_FAT = {"the FAT write", NEW, NEW, MIX, NEW, LEN_OLD};
const state_spec TRIM_CUT = {"the cut (old length)", NEW, NEW, NEW, NEW, LEN_OLD};
const state_spec TRIM_DONE = {"fully shrunk", NEW, NEW, NEW, NEW, LEN_NEW};
// The grow utility's failure states.
const state_spec GROW_UNCHANGED = {"unchanged", OLD, OLD, OLD, OLD, LEN_OLD};
const state_spec GROW_TABLE = {"drive table partly written", MIX, OLD, OLD, OLD, LEN_OLD};
const state_spec GROW_RESIZE = {"new drive table, old or partly grown length", NEW, OLD, OLD, NEW, LEN_BETWEEN};
const state_spec GROW_DONE = {"fully grown", NEW, NEW, NEW, NEW, LEN_NEW};

// "" when `file` is in the state `s` between `before` and `after`.
std::string check_state(const bytes& file, const bytes& before, const bytes& after, const state_spec& s);

}  // namespace ft

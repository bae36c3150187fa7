// DVGROW's decision asked from outside: `dvgrow FILE K` decided without
// writing (its phase 1 through a read-only stream, phases 2-4 as they
// are), and the largest K it completes.
#pragma once
#include <cstdint>

#include "volume/core/probe.h"

// The decision of `dvgrow FILE kb` on the file at `path`, every question
// answered N: 1 when it would complete.
int16_t grow_decides(const char* path, uint32_t kb);
// The largest such kb, a search whose every probe is that decision.
kb_limit grow_limit(const char* path);

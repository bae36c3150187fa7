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

// What one such decision settled, for a caller that acts on it.
struct grow_outcome {
    int16_t completes = 0;
    const char* refusal = nullptr;   // grow_run::refusal, or the rights' refusal
    int16_t refused_in = 0;          // grow_run::refused_in (GROW_DECIDED also when the rights refused)
    uint32_t final_file_size = 0;    // where the file would end
};
int16_t grow_decides(const char* path, uint32_t kb, grow_outcome* out);

// The request that reaches a length: the smallest kb whose request DVGROW's
// size arithmetic ends at or above `target` (the smallest length not below
// it that a request can name), *final that length; -1 when no request up
// to the largest size argument reaches it, or the drive table cannot be
// read.
int64_t grow_request_for(const char* path, uint64_t target, uint32_t* final);
// Where the size arithmetic ends the file for `kb`: 1 with *final, 0 when
// the drive table cannot be read or the length passes 4 GiB.
int16_t grow_ends_at(const char* path, uint32_t kb, uint32_t* final);

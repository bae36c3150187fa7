// DVTRIM's decision asked from outside: `dvtrim FILE K` decided without
// writing, on the file or on a memory image of its front, and the largest K
// it completes (a search whose every probe is that decision).
#pragma once
#include <cstdint>

#include "volume/core/probe.h"

// Where a trim's decision reads the volume: the file at `path` itself, or
// (image set) a memory image of its front -- its first image_size bytes,
// the drive table, the RBT and the FAT, all that the decision reads --
// read as the file of file_length bytes (zeros after the image), as a file
// on a RAM drive.  `rights`: what the host lets the user do with the file
// (DOS_MAY_*); DVTRIM changes the read-only attribute.
struct trim_source {
    const char* path = "";
    const uint8_t* image = nullptr;
    uint32_t image_size = 0;
    uint32_t file_length = 0;
    uint16_t rights = 0;
};

// The decision of `dvtrim FILE kb` (standard input at its end) on the
// source: the shrink's decision phases on a plan over a read-only stream,
// the console muted.  1 when it would complete.
int16_t trim_probe(const trim_source& source, uint32_t kb);

// What one such decision settled, for a caller that acts on it.
struct trim_outcome {
    int16_t completes = 0;
    int16_t refused_in = 0;              // trim_plan::refused_in
    const char* refusal = nullptr;       // trim_plan::refusal, or the rights' refusal
    uint32_t final_file_size = 0;        // where the file would end (set once the new end is settled)
};
int16_t trim_probe(const trim_source& source, uint32_t kb, trim_outcome* out);

// The request that reaches a length: the smallest kb whose request passes
// the shrink's new-end phase (its checks before it, every question
// answered N) with the file ending at or below `target`, so the largest
// length not above it that a request can name; *final that length.  -1
// when none does, *why then saying which phase refused (TRIM_AT_CHECKS,
// or TRIM_AT_NEW_END: the target lies below the smallest length the new
// end allows) and why (TRIM_DECIDED and null: the file could not be read).
int64_t trim_request_for(const trim_source& source, uint64_t target, uint32_t* final, trim_outcome* why);
// Where the file ends after a trim of `kb`, by the new-end phase alone: 1
// with *final, or 0 when the phase (or the checks before it) refuses.
int16_t trim_ends_at(const trim_source& source, uint32_t kb, uint32_t* final);
// The largest such kb: a search whose every probe is trim_probe; marked
// undecided when the host ran out of memory during it.  Where it probes is
// a guess, which any value leaves the answer as it is: first the largest kb
// whose new end (the shrink's own new-end phase) lies above `start_above`
// (trim_start_finder), then where the figures of a refused decision point.
// `floor` (-1: none completes; -2, the default: no floor): a limit known
// of another layout, when all the caller asks is the larger of the two:
// the floor stands as a success, so that where the limit is not above it,
// one decision at floor + 1 settles it and the floor is the answer.
kb_limit trim_limit(const trim_source& source, uint32_t start_above, int32_t floor = -2);
// Where trim_limit starts, from the live clusters' (start, count) given one
// at a time: a guess at the end the new end must pass.  DVTRIM moves at
// most one cluster, the one that ends highest, so its new end must lie
// above the data of every other: above `second`.  Where the others fill the
// data area up to the highest (as after a pack), that one has nowhere below
// to go and the new end must lie above it too; where they fill it up to
// `second`, it can go only to the free run the new end leaves above them,
// which must hold it and the sector the free-run scan keeps back.
struct trim_start_finder {
    uint32_t highest = 0, second = 0;  // the highest end of live data; the highest of the other clusters
    uint32_t highest_start = 0;        // where the cluster that ends highest starts
    uint16_t highest_count = 0;
    uint64_t sectors = 0;              // live sectors, every cluster's
    void add(uint32_t start, uint16_t count)
    {
        uint32_t end = start + count;
        sectors += count;
        if (end > highest) {
            second = highest;
            highest = end;
            highest_start = start;
            highest_count = count;
        } else if (end > second) {
            second = end;
        }
    }
    uint32_t start_above(uint32_t data_start) const
    {
        const uint64_t others = sectors - highest_count;
        if (highest_start <= data_start || others >= highest_start - data_start)
            return highest;
        if (second <= data_start || others >= second - data_start)
            return second + highest_count + 1u;
        return second;
    }
};

// Shared machinery of the fault, power-cut and randomised suites: run a
// program's main in a forked child (stdout and stderr captured, standard
// input from a text, one fault armed, the write/commit/length sequence
// recorded), replay such a sequence, and the integrity rules that a trimmed
// or grown volume must satisfy.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "tests/builder/volume_builder.h"

namespace ft {

typedef std::vector<uint8_t> bytes;
typedef int (*program_main)(int, char**);

// Name of a fault kind, for messages.
const char* kind_name(int kind);

struct fault_spec {
    int kind = -1;             // -1: no fault
    uint32_t nth = 0;
    int32_t short_count = -1;  // reads and writes: move this many bytes instead
};

// One recorded event: what reached the host for the volume file.
struct event {
    io_event::kind_t kind;
    int16_t handle;
    uint32_t offset;  // WRITE: position; SETLEN: new length
    bytes data;       // WRITE: the bytes written
};

struct child_result {
    std::string out;                       // standard output, exactly
    std::string err;                       // standard error (must stay empty)
    int status = -1;                       // exit status, or 128 + signal
    bool returned = false;                 // main returned (no dos_exit)
    uint32_t calls[FAULT_KIND_COUNT] = {}; // platform calls, when main returned
    uint32_t fired = 0;
    std::vector<event> events;             // when recording was asked for
};

// Run main(argv) in a forked child with `input` on standard input and the
// fault armed; the child is killed after `timeout_s` seconds (reported as
// status 128 + SIGALRM).
child_result run_child(program_main m, const std::vector<std::string>& argv, const std::string& input,
                       const fault_spec& fault = fault_spec(), bool record = false, unsigned timeout_s = 60);
// The same with several faults armed at once (one per kind).
child_result run_child(program_main m, const std::vector<std::string>& argv, const std::string& input,
                       const std::vector<fault_spec>& faults, bool record = false, unsigned timeout_s = 60);

// The file as the host disk could hold it after a power cut: `base` with
// the events applied in order, skipping those whose index is in `dropped`.
bytes replay(const bytes& base, const std::vector<event>& events, size_t count,
             const std::vector<bool>& dropped);

// A fresh scratch directory for the whole process (removed at exit).
std::string scratch();

// Layout of a volume as its (original) drive table gives it.
struct layout {
    uint32_t bps = 0, rbt_off = 0, rbt_len = 0, fat_off = 0, fat_len = 0, data_off = 0;
    uint16_t last_cluster = 0;
    bool fat12 = false;
};
layout layout_of(const bytes& file);

// Live clusters (entry index) of an RBT region: not empty, not deleted,
// index below last_cluster and within the region.
std::vector<uint32_t> live_clusters(const bytes& file, const layout& l);

// "" when every live cluster of `file` (by its own RBT) holds its builder
// pattern where its entry names it and inside the file; else what is wrong.
std::string clusters_intact(const bytes& file);

// The integrity rules of a successful trim of `before` into `after`; ""
// when they hold, else the first rule broken.
std::string check_trimmed(const bytes& before, const bytes& after, bool read_only);
// The same for a successful grow (or a check-2 cut).
std::string check_grown(const bytes& before, const bytes& after, bool read_only);

// Short readable description of the first difference.
std::string diff(const bytes& a, const bytes& b);

}  // namespace ft

// Shared machinery of the fault, power-cut and randomised suites: names of
// the fault kinds, the replay of a recorded write sequence, a scratch
// directory.  Runs go through the harness's one child runner
// (e2e::run_child), and results through the one integrity checker
// (tests/e2e/integrity.h).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/integrity.h"

namespace ft {

typedef std::vector<uint8_t> bytes;
using e2e::fault_spec;
using e2e::io_record;
using e2e::program_main;
using e2e::run_result;
using integrity::layout;
using integrity::layout_of;

// Name of a fault kind, for messages.
const char* kind_name(int kind);

// main(argv) in a forked child with `input` on standard input, the faults
// armed, the writes recorded when asked; killed after `timeout_s` seconds
// (status 128 + SIGALRM).
run_result run_main(program_main m, const std::vector<std::string>& argv, const std::string& input,
                    const std::vector<fault_spec>& faults = {}, bool record = false, unsigned timeout_s = 60);

// The file as the host disk could hold it after a power cut: `base` with
// the events applied in order, skipping those whose index is in `dropped`.
bytes replay(const bytes& base, const std::vector<io_record>& events, size_t count,
             const std::vector<bool>& dropped);

// A fresh scratch directory for the whole process (removed at exit).
std::string scratch();

// Short readable description of the first difference.
std::string diff(const bytes& a, const bytes& b);

}  // namespace ft

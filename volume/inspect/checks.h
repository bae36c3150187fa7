// dvcheck's check of a loaded volume: the rules DVTRIM and DVGROW rely on,
// each broken one a finding (an error or a warning) that names the entry,
// cluster or sector.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "volume/inspect/load.h"

enum finding_severity : int16_t { FINDING_WARNING = 0, FINDING_ERROR = 1 };

// One finding: a rule broken, naming the entry, cluster or sector.
struct finding {
    finding_severity severity;
    std::string check;  // the check that found it (one of check_report's checks)
    std::string code;   // the rule broken, snake_case, stable for scripts
    std::string text;   // the finding's line, without "error: " / "warning: "
};

struct check_report {
    std::vector<finding> findings;    // in the order of the checks
    std::vector<std::string> checks;  // every check made, in order: geometry, layout, file_length,
                                      // size_rule, rbt_entries (not when the geometry has a 0),
                                      // overlap, fat_chains, fat_vs_rbt, bad_marks
    uint32_t errors = 0;
    uint32_t warnings = 0;
};

// Check the record.  Errors: what DVTRIM or DVGROW would refuse or could
// lose data on, or a logical drive that disagrees with the volume.
// Warnings: the volume works, but something is odd.  The README lists each
// rule and its side of the line.
void check_volume(const volume_record& rec, check_report* report);
// The checks of check_volume that can find an error, alone: all but the
// FAT's, whose findings are warnings.  The same errors in the same order,
// for a caller that asks only whether there is one.
void check_volume_errors(const volume_record& rec, check_report* report);

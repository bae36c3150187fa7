// dvcheck: check a volume file without changing it.
#pragma once

// fsck's exit statuses, one value a run.
enum : int {
    CHECK_CLEAN = 0,        // no errors (warnings allowed)
    CHECK_ERRORS_LEFT = 4,  // errors found, nothing changed
    CHECK_OPERATIONAL = 8,  // the file could not be checked
    CHECK_USAGE = 16,
};

int dvcheck_main(int argc, char** argv);

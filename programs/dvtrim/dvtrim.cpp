/*
 * Checks the command line, locks the volume file and hands the shrink to shrink_volume. The path
 * travels in a volume_state, the byte count and debug level in a trim_plan, and both are filled
 * before the lock is taken. Failures after the argument count check return EXIT_FAILED, usually
 * with a closing error line.
 */
#include "programs/dvtrim/dvtrim.h"

#include "volume/core/console.h"
#include "volume/core/lock.h"
#include "volume/format/volume.h"
#include "volume/trim/trim.h"

namespace {

const char usage[] = "\n\nUSAGE: dvtrim c:\\filename.dsk 300\n";
const char options[] =
    "\n"
    "  c:\\filename.dsk  the volume file to shrink\n"
    "  300              K bytes to remove: decimal digits (0 to 4194303), K may follow\n"
    "  /D:n             as the third argument: debug level n (1 debug lines, 8 FAT trace)\n"
    "  --help, /?       this text\n"
    "  --version        the version line\n";

}  // namespace

int dvtrim_main(int argc, char** argv)
{
    const int16_t asked = help_requested(argc, argv);
    if (asked == ASKED_VERSION) {
        print_version("DVTRIM");  // on the first line: no banner before it
        return EXIT_DONE;
    }
    print_banner("DVTRIM");
    if (asked == ASKED_HELP) {
        con_printf("%s%s", usage, options);
        return EXIT_DONE;
    }
    if (argc < 3) {
        con_printf("%s", usage);
        return EXIT_USAGE;
    }
    volume_state vol;
    vol.path = argv[1];
    trim_plan plan;
    bool size_ok = parse_size_argument(argv[2], &plan.requested_bytes);
    plan.debug_level = parse_debug_option(argc, argv);
    // The size is judged before the handler is installed and the lock taken, so a refused size
    // ends the run without shrink_volume being called.
    if (!size_ok) {
        print_size_refused(argv[2]);
        con_printf("ERROR: Shrink failed on %s\n", vol.path);
        return EXIT_FAILED;
    }
    if (!install_on_interrupt())
        con_printf("Sigint not installed\n");  // the trim goes on without the handler

    volume_lock lock(vol.path, DOS_SHARE_EXCLUSIVE);  // held across the shrink's close and reopen for the cut
    if (!lock_volume(lock, vol.path)) {
        con_printf("ERROR: Shrink failed on %s\n", vol.path);
        return EXIT_FAILED;
    }
    if (!shrink_volume(&vol, &plan)) {
        // shrink_volume can fail with ends_run set; the exit status is then still EXIT_FAILED, but
        // the closing error line is left out.
        if (!plan.ends_run)
            con_printf("ERROR: Shrink failed on %s\n", vol.path);
        return EXIT_FAILED;
    }
    return EXIT_DONE;
}

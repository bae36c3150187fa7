/*
 * Runs one stamping pass over a volume file and turns its outcome into an exit status. Requests
 * for help or the version are answered before the path is looked at. After that an exclusive lock
 * is taken, and a single volume_state carries the path and whatever the three stamp calls share.
 */
#include "programs/dvstamp/dvstamp.h"

#include "volume/core/console.h"
#include "volume/core/lock.h"
#include "volume/format/stamp.h"
#include "volume/format/volume.h"

namespace {

const char usage[] = "\n\nUSAGE: DVSTAMP c:\\filename.dsk\n";
const char options[] =
    "\n"
    "  c:\\filename.dsk  the volume file to mark as formatted under DOS 5.0\n"
    "  --help, /?       this text\n"
    "  --version        the version line\n";

}  // namespace

int dvstamp_main(int argc, char** argv)
{
    const int16_t asked = help_requested(argc, argv);
    if (asked == ASKED_VERSION) {
        print_version("DVSTAMP");  // on the first line: no banner before it
        return EXIT_DONE;
    }
    print_banner("DVSTAMP");
    if (asked == ASKED_HELP) {
        con_printf("%s%s", usage, options);
        return EXIT_DONE;
    }
    if (argc < 2) {
        con_printf("%s", usage);
        return EXIT_USAGE;
    }
    const char* path = argv[1];
    if (!install_on_interrupt())
        con_printf("Sigint not installed\n");

    volume_lock lock(path, DOS_SHARE_EXCLUSIVE);  // given back on every return
    if (!lock_volume(lock, path))
        return EXIT_FAILED;
    volume_state vol;
    vol.path = path;
    // The order matters and || stops at the first failure, so stamp_write is not reached unless
    // both the open and the load succeeded.
    if (!stamp_open(&vol) || !stamp_load(&vol) || !stamp_write(&vol))
        return EXIT_FAILED;
    con_printf("\n\n\tDVSTAMP completed OK\n\n");
    return EXIT_DONE;
}

#include "programs/dvstamp/dvstamp.h"

#include "platform/stream.h"
#include "volume/core/console.h"
#include "volume/format/drive_table.h"
#include "volume/core/holders.h"
#include "volume/core/lock.h"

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
    print_banner("DVSTAMP");
    switch (help_requested(argc, argv)) {
    case ASKED_HELP:
        con_printf("%s%s", usage, options);
        return EXIT_DONE;
    case ASKED_VERSION:
        return EXIT_DONE;  // the banner is the version line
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
    // The attributes are left alone: a read-only volume file cannot be opened.
    held_stream stream(stream_open(path, "r+b"));
    if (!stream) {
        con_printf("ERROR: Open failed on %s\n", path);
        return EXIT_FAILED;
    }
    held_drive_table table(compile_driveinfo(stream.get(), 0));
    if (!table) {
        con_printf("ERROR: Compile Driveinfo failed\n");
        return EXIT_FAILED;
    }
    table.get()->dos_version_at_format = 0x0500;
    if (!flush_drivetable(table.get(), stream.get(), 0)) {
        con_printf("ERROR: Flush drivetable failed\n");
        return EXIT_FAILED;
    }
    stream.reset();
    table.reset();
    con_printf("\n\n\tDVSTAMP completed OK\n\n");
    return EXIT_DONE;
}

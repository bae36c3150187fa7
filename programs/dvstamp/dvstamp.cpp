#include "programs/dvstamp/dvstamp.h"

#include "platform/stream.h"
#include "volume/console.h"
#include "volume/drive_table.h"
#include "volume/holders.h"

int dvstamp_main(int argc, char** argv)
{
    print_banner("DVSTAMP");
    if (argc < 2) {
        con_printf("\n\nUSAGE: DVSTAMP c:\\filename.dsk\n");
        return EXIT_USAGE;
    }
    const char* path = argv[1];
    if (!install_on_interrupt())
        con_printf("Sigint not installed\n");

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

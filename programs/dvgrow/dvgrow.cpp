/*
 * Turns the command line into one grow_volume call. Version and help requests are answered first,
 * then the size and the debug option are parsed, the interrupt handler is installed and the volume
 * locked. A step that refuses returns before grow_volume is reached.
 */
#include "programs/dvgrow/dvgrow.h"

#include "volume/core/console.h"
#include "volume/grow/grow.h"
#include "volume/core/lock.h"

namespace {

const char usage[] = "\n\nUSAGE: dvgrow c:\\filename.dsk 300\n";
const char options[] =
    "\n"
    "  c:\\filename.dsk  the volume file to grow\n"
    "  300              K bytes to add: decimal digits (0 to 4194303), K may follow\n"
    "  /D:n             as the third argument: debug level n (1 debug lines, 8 FAT trace)\n"
    "  --help, /?       this text\n"
    "  --version        the version line\n";

}  // namespace

int dvgrow_main(int argc, char** argv)
{
    const int16_t asked = help_requested(argc, argv);
    if (asked == ASKED_VERSION) {
        print_version("DVGROW");  // on the first line: no banner before it
        return EXIT_DONE;
    }
    print_banner("DVGROW");
    if (asked == ASKED_HELP) {
        con_printf("%s%s", usage, options);
        return EXIT_DONE;
    }
    // The size is read from argv[2], so a shorter command line must end here.
    if (argc < 3) {
        con_printf("%s", usage);
        return EXIT_USAGE;
    }
    const char* path = argv[1];
    uint32_t requested_bytes = 0;
    bool size_ok = parse_size_argument(argv[2], &requested_bytes);
    int16_t debug_level = parse_debug_option(argc, argv);
    if (!size_ok) {
        print_size_refused(argv[2]);
        return EXIT_FAILED;
    }
    if (!install_on_interrupt()) {
        con_printf("Sigint not installed\n");
        return EXIT_FAILED;
    }
    volume_lock lock(path, DOS_SHARE_EXCLUSIVE);  // given back on every return
    // The lock object lives to the end of the function, so it still covers the file while
    // grow_volume runs.
    if (!lock_volume(lock, path))
        return EXIT_FAILED;
    return grow_volume(path, requested_bytes, debug_level) ? EXIT_DONE : EXIT_FAILED;
}

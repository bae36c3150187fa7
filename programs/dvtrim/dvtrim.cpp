#include "programs/dvtrim/dvtrim.h"

#include "volume/console.h"
#include "volume/shrink.h"

int dvtrim_main(int argc, char** argv)
{
    print_banner("DVTRIM");
    if (argc < 3) {
        con_printf("\n\nUSAGE: dvtrim c:\\filename.dsk 300\n");
        return EXIT_USAGE;
    }
    shrink_plan plan;
    plan.path = argv[1];
    plan.requested_bytes = parse_size_kb(argv[2]);
    plan.debug_level = parse_debug_option(argc, argv);
    if (!install_on_interrupt())
        con_printf("Sigint not installed\n");  // the trim goes on without the handler

    if (!shrink_volume(&plan)) {
        if (!plan.ends_run)
            con_printf("ERROR: Shrink failed on %s\n", plan.path);
        return EXIT_FAILED;
    }
    return EXIT_DONE;
}

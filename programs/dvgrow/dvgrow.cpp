// DVGROW: grow a volume file by a number of kilobytes.
//
// Phases of one run:
//  1. measure the host file (plain handle), open it as a stream, load the
//     drive table;
//  2. size arithmetic: the new end, the new file length, the largest size
//     the volume can address, the size the drive table claims;
//  3. check 1 (the drive table does not match the file), check 2 (the
//     volume is already larger than it can address), check 3 (the growth
//     goes past what it can address), each settled by a Y/N question;
//  4. the room check on the host disk, before anything is written;
//  5. the drive table's size fields (the volume size rule), written back;
//  6. the host file brought to its new length.
//
// Sizes are unsigned 32-bit.  A value whose true result does not fit 32
// bits is never written to the drive table or used as a file length: a size
// argument outside 0 .. 4,194,303 K bytes is refused, a new end that passes
// 4 GiB goes to check 3's question (adjust to the maximum), the largest
// addressable size is held below 4 GiB, and a logical sector count past 32
// bits is refused.
#include "programs/dvgrow/dvgrow.h"

#include "platform/files.h"
#include "platform/memory.h"
#include "platform/stream.h"
#include "volume/console.h"
#include "volume/drive_table.h"
#include "volume/globals.h"
#include "volume/rbt.h"
#include "volume/resize.h"

namespace {

constexpr uint64_t u32_limit = 0xFFFFFFFFull;
// The largest size argument whose byte count fits 32 bits.
constexpr uint64_t max_request_kb = 4194303;

// The size argument's true value in K bytes, read as the decimal conversion
// reads it (leading blanks, an optional sign, digits), without wrapping.
// False when it is negative or its byte count does not fit 32 bits.
bool size_argument_fits(const char* text)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    uint64_t kb = 0;
    while (*p >= '0' && *p <= '9') {
        kb = kb * 10u + uint64_t(*p++ - '0');
        if (kb > max_request_kb)
            return false;
    }
    return !(negative && kb != 0);
}

void set_read_only(const char* path, bool read_only)
{
    dos_change_readonly(path, read_only ? 1 : 0);  // the outcome is not used
}

// Check 2's cut at max_file_size moves no data: it is safe only when no
// live cluster has data at or past the cut.  1 when safe; 0 after an error
// line (the RBT could not be read, or data would be lost).
int16_t cut_keeps_live_data(drive_table* table, dos_stream* stream, uint32_t cut_bytes)
{
    uint8_t* image = alloc_rbt_image(rbtsize);
    if (!image) {
        con_printf("ERROR: Check of the clusters in use failed\n");
        return 0;
    }
    int16_t ok = read_rbt_image(table, stream, image, rbtsize);
    uint32_t live_end = ok ? rbt_live_data_end(table, image, rbtsize) : 0;
    dos_freemem(rbt_buf_seg);
    rbt_buf = nullptr;
    rbt_buf_seg = 0;
    if (!ok) {
        con_printf("ERROR: Check of the clusters in use failed\n");
        return 0;
    }
    // The drive table, the RBT and the FAT lie below the data area: a cut
    // there destroys the volume whether or not any cluster is in use.
    uint32_t data_start = uint32_t(table->data_sector_offset);
    if (uint64_t(data_start) * uint32_t(table->bytes_per_sector) > cut_bytes) {
        con_printf("ERROR: Cut at %0lx would destroy the RBT and FAT of the volume\n", (unsigned long)cut_bytes);
        return 0;
    }
    if (uint64_t(live_end) * uint32_t(table->bytes_per_sector) > cut_bytes) {
        con_printf("ERROR: Clusters in use lie past %0lx, run DVTRIM to shrink the volume\n",
                   (unsigned long)cut_bytes);
        return 0;
    }
    return 1;
}

}  // namespace

int dvgrow_main(int argc, char** argv)
{
    print_banner("DVGROW");
    if (argc < 3) {
        con_printf("\n\nUSAGE: dvgrow c:\\filename.dsk 300\n");
        return EXIT_USAGE;
    }
    const char* path = argv[1];
    uint32_t requested_bytes = parse_size_kb(argv[2]);
    int16_t debug_level = parse_debug_option(argc, argv);
    const bool debug = (debug_level & 1) != 0;
    if (!size_argument_fits(argv[2])) {
        con_printf("ERROR: Size %s is not 0 to 4194303 K bytes\n", argv[2]);
        return EXIT_FAILED;
    }
    if (!install_on_interrupt()) {
        con_printf("Sigint not installed\n");
        return EXIT_FAILED;
    }

    // 1. Measure the host file, then load the drive table through a stream.
    set_read_only(path, false);
    int16_t handle = -1;
    if (dos_open(path, DOS_OPEN_READWRITE, &handle) != 0) {
        con_printf("ERROR: Open failed on %s\n", path);
        return EXIT_FAILED;
    }
    uint32_t actual_file_size = 0;
    if (dos_seek(handle, 0, DOS_SEEK_END, &actual_file_size) != 0) {
        con_printf("ERROR: Seek to end failed\n");
        dos_close(handle);
        return EXIT_FAILED;
    }
    dos_close(handle);
    dos_stream* stream = stream_open(path, "r+b");
    if (!stream) {
        con_printf("ERROR: Open failed on %s\n", path);
        return EXIT_FAILED;
    }
    if (debug)
        con_printf("\nCompile Drive Info\n");
    drive_table* dt = compile_driveinfo(stream, debug_level);
    if (!dt) {
        con_printf("ERROR: Compile Driveinfo failed\n");
        stream_close(stream);
        return EXIT_FAILED;
    }
    drivetable = dt;
    auto give_up = [&]() {
        stream_close(stream);
        release_drivetable(dt);
        return EXIT_FAILED;
    };
    // The size arithmetic divides by these.
    if (!drive_table_geometry_ok(dt)) {
        con_printf("ERROR: Drive table has a sector size, cluster size or compression ratio of 0\n");
        return give_up();
    }

    // 2. Size arithmetic, in this order.
    const uint32_t bytes_per_sector = dt->bytes_per_sector;
    const uint32_t total_disk_sectors = dt->total_disk_sectors;
    rbtsize = compute_rbtsize(dt);
    uint32_t expand_sectors = requested_bytes / bytes_per_sector + 1u;
    uint64_t true_end = uint64_t(total_disk_sectors) + expand_sectors;
    new_end_sector = uint32_t(true_end);
    final_file_size = new_end_sector * bytes_per_sector;
    bool final_past_32_bits = true_end * bytes_per_sector > u32_limit;
    uint32_t max_poss_clusters = max_possible_clusters(dt);
    uint64_t true_max = uint64_t(max_poss_clusters) * uint32_t(dt->cluster_size);
    uint32_t max_file_size =
        true_max > u32_limit ? uint32_t(u32_limit / bytes_per_sector * bytes_per_sector) : uint32_t(true_max);
    uint32_t present_file_size = total_disk_sectors * bytes_per_sector;
    bool present_past_32_bits = uint64_t(total_disk_sectors) * bytes_per_sector > u32_limit;
    int16_t adjusted = 0;
    int16_t truncate_flag = 0;

    // 3. Check 1: the drive table does not match the file.
    if (actual_file_size != present_file_size || present_past_32_bits) {
        con_printf("\n\n\tWarning: Files size does not match ADJUST ???[Y/N]");
        if (read_yes_no()) {
            adjusted = 1;
            present_file_size = final_file_size = max_file_size = actual_file_size;
            present_past_32_bits = final_past_32_bits = false;
            new_end_sector = actual_file_size / bytes_per_sector;
            requested_bytes = 0;
            con_printf("\nnew_end_sector    %lx\n", (unsigned long)new_end_sector);
            con_printf("\nfinal_file_size is %lu K bytes\n", (unsigned long)(final_file_size >> 10));
            con_printf("\nFiles size is %0lu K bytes\n", (unsigned long)(actual_file_size >> 10));
        } else {
            con_printf("\n\n\tWarning!!!: Continue anyway??? ADJUST ???[Y/N]");
            if (!read_yes_no())
                return give_up();
        }
    }

    // Check 2: the volume is already larger than it can address.
    if (!adjusted && (max_file_size < present_file_size || present_past_32_bits)) {
        con_printf("\n\n\tWarning: Shrinking file...its better to run DVTRIM!\n");
        if (!ask_safe_amount()) {
            con_printf("\n\n\tto a max size of %0lx\n\n", (unsigned long)max_file_size);
            return give_up();
        }
        // The cut moves nothing: refuse it when it would take live data.
        if (!cut_keeps_live_data(dt, stream, max_file_size))
            return give_up();
        final_file_size = max_file_size;
        final_past_32_bits = false;
        new_end_sector = final_file_size / bytes_per_sector;
        requested_bytes = 0;
        truncate_flag = 1;
        con_printf("\nnew_end_sector    %lx\n", (unsigned long)new_end_sector);
        con_printf("\nfinal_file_size   %lx\n", (unsigned long)final_file_size);
    }

    // Check 3: the growth goes beyond what the volume can address.
    if (!adjusted && (max_file_size < final_file_size || final_past_32_bits)) {
        con_printf("\n\tWARNING: Expanding file by %0lu Kbytes will expand this ",
                   (unsigned long)(requested_bytes >> 10));
        con_printf("file file \n\tpast the end of disk. This will cause a loss of data.");
        if (!ask_safe_amount())
            return give_up();
        final_file_size = max_file_size;
        final_past_32_bits = false;
        new_end_sector = final_file_size / bytes_per_sector;
        requested_bytes = final_file_size - present_file_size;
        con_printf("\nnew_end_sector    %lx\n", (unsigned long)new_end_sector);
        con_printf("\nfinal_file_size   %lx\n", (unsigned long)final_file_size);
    }

    if (debug) {
        con_printf("\nexpand_sectors    %lx\n", (unsigned long)expand_sectors);
        con_printf("\nnew_end_sector    %lx\n", (unsigned long)new_end_sector);
        con_printf("\nfinal_file_size  0x%0lx,%0lu\n", (unsigned long)final_file_size,
                   (unsigned long)final_file_size);
        con_printf("\nmax_poss_clusters %lx\n", (unsigned long)max_poss_clusters);
        con_printf("Cluster size %lx\n", (unsigned long)uint32_t(dt->cluster_size));
        con_printf("\nmax_file_size\t   0x%0lx,%0lu\n", (unsigned long)max_file_size,
                   (unsigned long)max_file_size);
        con_printf("\npresent_file_size %lx\n", (unsigned long)present_file_size);
    }
    con_printf("\n\n\tExpanding DYMV file %s by %0lu K bytes\n\n", path, (unsigned long)(requested_bytes >> 10));
    con_printf("\n\n\tFinal %s file size will be %0lu K bytes\n\n", path, (unsigned long)(final_file_size >> 10));

    // 4. Refusals before anything is written: a logical sector count that
    // does not fit 32 bits, and a growth the host disk has no room for.
    if (uint64_t(new_end_sector) * uint32_t(dt->compression_ratio) > u32_limit) {
        con_printf("ERROR: Logical sector count of %0lx sectors does not fit 32 bits\n",
                   (unsigned long)new_end_sector);
        return give_up();
    }
    // The room check applies to every run that makes the file longer, also a
    // cut at the largest addressable size that lies past the file's end.
    if (!adjusted && (truncate_flag != 1 || final_file_size > actual_file_size) &&
        !grow_fits_on_disk(path, actual_file_size, final_file_size))
        return give_up();

    // 5. The drive table's size fields: the volume size rule.
    int16_t small = 0;
    uint32_t logical_sectors = apply_volume_size(dt, new_end_sector, &small);
    if (debug) {
        con_printf("\nLogical sector size is %0lx\n", (unsigned long)logical_sectors);
        if (small)
            con_printf("\nLogical sector size (ts) set to %0lx\n", (unsigned long)logical_sectors);
        else
            con_printf("\nLogical sector size (tsx) set to %0lx\n", (unsigned long)logical_sectors);
        con_printf("\nPhy sector size set to %0lx\n", (unsigned long)new_end_sector);
    }
    if (!flush_drivetable(dt, stream, debug_level)) {
        con_printf("ERROR: Flush drivetable failed\n");
        return give_up();
    }
    stream_close(stream);
    release_drivetable(dt);

    // 6. The host file.
    if (debug)
        con_printf("Updating file to %lx\n", (unsigned long)final_file_size);
    int16_t ends_run = 0;
    if (adjusted != 1 && !update_file_size(path, int32_t(final_file_size), truncate_flag,
                                           int32_t(requested_bytes), debug_level, &ends_run)) {
        if (!ends_run)
            con_printf("ERROR:  Update size failed\n");
        return EXIT_FAILED;
    }
    if (debug)
        con_printf("Filesize Updated to %lx\n", (unsigned long)final_file_size);
    con_printf("\n\n\tDVGROW completed OK to %0lu\n\n", (unsigned long)final_file_size);
    set_read_only(path, true);
    return EXIT_DONE;
}

// The grow procedure, phase by phase (see grow.h for the order).
//
// Sizes are unsigned 32-bit.  A value whose true result does not fit 32
// bits is never written to the drive table or used as a file length: a new
// end that passes 4 GiB goes to check 3's question (adjust to the maximum),
// the largest addressable size is held below 4 GiB, and a logical sector
// count past 32 bits is refused.  (The size argument itself is checked by
// the front end: 0 to 4,194,303 K bytes.)
#include "volume/grow/grow.h"

#include "platform/files.h"
#include "platform/memory.h"
#include "volume/core/commit.h"
#include "volume/core/console.h"
#include "volume/core/holders.h"
#include "volume/format/rbt.h"
#include "volume/format/volume.h"
#include "volume/grow/resize.h"

namespace {

constexpr uint64_t u32_limit = 0xFFFFFFFFull;

void set_read_only(const char* path, bool read_only)
{
    dos_change_readonly(path, read_only ? 1 : 0);  // the outcome is not used
}

// The first sector after the data of every live cluster, from the RBT (the
// record's image when it holds one, else read into one of its own).  1, or
// 0 after "ERROR: Check of the clusters in use failed\n".
int16_t read_live_data_end(volume_state* vol, uint32_t* live_end)
{
    drive_table* table = vol->drivetable.get();
    const uint32_t rbtsize = vol->rbtsize;
    if (vol->rbt_buf) {
        *live_end = rbt_live_data_end(table, vol->rbt_buf.get(), rbtsize);
        return 1;
    }
    held_dos_memory image;
    if (!alloc_rbt_image(&image, rbtsize) || !read_rbt_image(table, vol->stream.get(), image.get(), rbtsize)) {
        con_printf("ERROR: Check of the clusters in use failed\n");
        return 0;
    }
    *live_end = rbt_live_data_end(table, image.get(), rbtsize);
    return 1;
}

// The new size after a Y at check 2 or check 3: the largest addressable size.
void take_max_file_size(const volume_state* vol, grow_run* run)
{
    run->final_file_size = run->max_file_size;
    run->final_past_32_bits = false;
    run->new_end_sector = run->final_file_size / uint32_t(vol->drivetable.get()->bytes_per_sector);
    con_printf("\nnew_end_sector    %lx\n", (unsigned long)run->new_end_sector);
    con_printf("\nfinal_file_size   %lx\n", (unsigned long)run->final_file_size);
}

}  // namespace

void grow_release(volume_state* vol)
{
    vol->stream.reset();
    vol->drivetable.reset();
}

int16_t grow_measure_and_load(volume_state* vol, grow_run* run)
{
    const char* path = vol->path;
    set_read_only(path, false);
    int16_t h = -1;
    if (dos_open(path, DOS_OPEN_READWRITE, &h) != 0) {
        con_printf("ERROR: Open failed on %s\n", path);
        return 0;
    }
    held_handle handle(h);
    if (dos_seek(h, 0, DOS_SEEK_END, &vol->actual_file_size) != 0) {
        con_printf("ERROR: Seek to end failed\n");
        return 0;
    }
    handle.reset();
    vol->stream.reset(stream_open(path, "r+b"));
    if (!vol->stream) {
        con_printf("ERROR: Open failed on %s\n", path);
        return 0;
    }
    return grow_load_table(vol, run);
}

int16_t grow_load_table(volume_state* vol, grow_run* run)
{
    if (run->debug_level & 1)
        con_printf("\nCompile Drive Info\n");
    vol->drivetable.reset(compile_driveinfo(vol->stream.get(), run->debug_level, &vol->fat12_flag));
    if (!vol->drivetable) {
        con_printf("ERROR: Compile Driveinfo failed\n");
        return 0;
    }
    // The size arithmetic divides by these.
    if (!drive_table_geometry_ok(vol->drivetable.get())) {
        con_printf("ERROR: Drive table has a sector size, cluster size or compression ratio of 0\n");
        return 0;
    }
    return 1;
}

void grow_size_arithmetic(volume_state* vol, grow_run* run)
{
    const drive_table* dt = vol->drivetable.get();
    const uint32_t bps = dt->bytes_per_sector;
    const uint32_t total = dt->total_disk_sectors;
    vol->rbtsize = compute_rbtsize(dt);
    run->expand_sectors = run->requested_bytes / bps + 1u;
    uint64_t true_end = uint64_t(total) + run->expand_sectors;
    run->new_end_sector = uint32_t(true_end);
    run->final_file_size = run->new_end_sector * bps;
    run->final_past_32_bits = true_end * bps > u32_limit;
    run->max_poss_clusters = max_possible_clusters(dt);
    // No cluster can start at or past sector 2^20, and no length past 4 GiB
    // is written: the formula's size is held below both.
    uint64_t max = uint64_t(run->max_poss_clusters) * uint32_t(dt->cluster_size);
    if (max > uint64_t(RBT_SECTOR_LIMIT) * bps)
        max = uint64_t(RBT_SECTOR_LIMIT) * bps;
    if (max > u32_limit)
        max = u32_limit / bps * bps;
    run->max_file_size = uint32_t(max);
    run->present_file_size = total * bps;
    run->present_past_32_bits = uint64_t(total) * bps > u32_limit;
}

int16_t grow_check_size_agreement(volume_state* vol, grow_run* run)
{
    if (vol->actual_file_size == run->present_file_size && !run->present_past_32_bits)
        return 1;
    con_printf("\n\n\tWarning: Files size does not match ADJUST ???[Y/N]");
    if (read_yes_no())
        return grow_adjust_to_file(vol, run);
    con_printf("\n\n\tWarning!!!: Continue anyway??? ADJUST ???[Y/N]");
    if (read_yes_no())
        return 1;
    run->refusal = "the file's length disagrees with its drive table";
    return 0;
}

int16_t grow_adjust_to_file(volume_state* vol, grow_run* run)
{
    drive_table* dt = vol->drivetable.get();
    const uint32_t bps = dt->bytes_per_sector;
    const uint32_t whole = vol->actual_file_size / bps;
    const uint32_t data = dt->data_sector_offset;
    // The reply starts below the prompt: the newline that opens the first
    // line of the adjustment comes first, so that a refusal (or a failed
    // read of the RBT) does not follow "[Y/N]" on its line when the answer
    // came from a pipe.
    con_printf("\n");
    if (whole <= data) {
        con_printf("ERROR: File %s ends at or below the data area (sector 0x%0x):"
                   " the drive table cannot be fitted to it\n", vol->path, unsigned(data));
        return 0;
    }
    uint32_t live_end = 0;
    if (!read_live_data_end(vol, &live_end))
        return 0;
    if (live_end > whole) {
        con_printf("ERROR: Clusters in use lie past %0lx, the end of %s:"
                   " the drive table cannot be fitted to it\n", (unsigned long)(whole * bps), vol->path);
        return 0;
    }
    run->adjusted = 1;
    run->new_end_sector = whole;
    run->final_file_size = whole * bps;  // a partial last sector is cut
    run->present_file_size = run->max_file_size = run->final_file_size;
    run->present_past_32_bits = run->final_past_32_bits = false;
    run->requested_bytes = 0;
    run->truncate_flag = run->final_file_size != vol->actual_file_size ? 1 : 0;
    con_printf("new_end_sector    %lx\n", (unsigned long)run->new_end_sector);  // its newline came first
    con_printf("\nfinal_file_size is %lu K bytes\n", (unsigned long)(run->final_file_size >> 10));
    con_printf("\nFiles size is %0lu K bytes\n", (unsigned long)(vol->actual_file_size >> 10));
    return 1;
}

int16_t cut_keeps_live_data(volume_state* vol, uint32_t cut_bytes)
{
    const drive_table* table = vol->drivetable.get();
    uint32_t live_end = 0;
    if (!read_live_data_end(vol, &live_end))
        return 0;
    // The drive table, the RBT and the FAT lie below the data area: a cut
    // there destroys the volume whether or not any cluster is in use.
    const uint32_t bps = table->bytes_per_sector;
    if (uint64_t(uint32_t(table->data_sector_offset)) * bps > cut_bytes) {
        con_printf("ERROR: Cut at %0lx would destroy the RBT and FAT of the volume\n", (unsigned long)cut_bytes);
        return 0;
    }
    if (uint64_t(live_end) * bps > cut_bytes) {
        con_printf("ERROR: Clusters in use lie past %0lx, run DVTRIM to shrink the volume\n",
                   (unsigned long)cut_bytes);
        return 0;
    }
    return 1;
}

int16_t grow_check_too_large(volume_state* vol, grow_run* run)
{
    if (run->adjusted || !(run->max_file_size < run->present_file_size || run->present_past_32_bits))
        return 1;
    con_printf("\n\n\tWarning: Shrinking file...its better to run DVTRIM!\n");
    if (!ask_safe_amount()) {
        con_printf("\n\n\tto a max size of %0lx\n\n", (unsigned long)run->max_file_size);
        run->refusal = "the volume is already larger than it can address";
        return 0;
    }
    // The cut moves nothing: refuse it when it would take live data.
    if (!cut_keeps_live_data(vol, run->max_file_size))
        return 0;
    run->requested_bytes = 0;
    run->truncate_flag = 1;
    take_max_file_size(vol, run);
    return 1;
}

int16_t grow_check_growth(volume_state* vol, grow_run* run)
{
    if (run->adjusted || !(run->max_file_size < run->final_file_size || run->final_past_32_bits))
        return 1;
    con_printf("\n\tWARNING: Expanding file by %0lu Kbytes will expand this ",
               (unsigned long)(run->requested_bytes >> 10));
    con_printf("file file \n\tpast the end of disk. This will cause a loss of data.");
    if (!ask_safe_amount()) {
        run->refusal = "it would grow past the largest size the volume can address";
        return 0;
    }
    run->requested_bytes = run->max_file_size - run->present_file_size;
    take_max_file_size(vol, run);
    return 1;
}

void grow_announce(const volume_state* vol, const grow_run* run)
{
    const uint32_t final_file_size = run->final_file_size;
    if (run->debug_level & 1) {
        con_printf("\nexpand_sectors    %lx\n", (unsigned long)run->expand_sectors);
        con_printf("\nnew_end_sector    %lx\n", (unsigned long)run->new_end_sector);
        con_printf("\nfinal_file_size  0x%0lx,%0lu\n", (unsigned long)final_file_size,
                   (unsigned long)final_file_size);
        con_printf("\nmax_poss_clusters %lx\n", (unsigned long)run->max_poss_clusters);
        con_printf("Cluster size %lx\n", (unsigned long)uint32_t(vol->drivetable.get()->cluster_size));
        con_printf("\nmax_file_size\t   0x%0lx,%0lu\n", (unsigned long)run->max_file_size,
                   (unsigned long)run->max_file_size);
        con_printf("\npresent_file_size %lx\n", (unsigned long)run->present_file_size);
    }
    con_printf("\n\n\tExpanding DYMV file %s by %0lu K bytes\n\n", vol->path,
               (unsigned long)(run->requested_bytes >> 10));
    con_printf("\n\n\tFinal %s file size will be %0lu K bytes\n\n", vol->path,
               (unsigned long)(final_file_size >> 10));
}

int16_t grow_fits(const volume_state* vol, grow_run* run)
{
    const uint32_t new_end_sector = run->new_end_sector, final_file_size = run->final_file_size;
    if (uint64_t(new_end_sector) * uint32_t(vol->drivetable.get()->compression_ratio) > u32_limit) {
        con_printf("ERROR: Logical sector count of %0lx sectors does not fit 32 bits\n",
                   (unsigned long)new_end_sector);
        run->refusal = "its logical sector count would not fit 32 bits";
        return 0;
    }
    // The room check applies to every run that makes the file longer, also a
    // cut at the largest addressable size that lies past the file's end.
    if (!run->adjusted && (run->truncate_flag != 1 || final_file_size > vol->actual_file_size) &&
        !grow_fits_on_disk(vol->path, vol->actual_file_size, final_file_size)) {
        run->refusal = "the host disk has no room for the growth";
        return 0;
    }
    return 1;
}

int16_t grow_write_drive_table(volume_state* vol, grow_run* run)
{
    const uint32_t new_end_sector = run->new_end_sector;
    int16_t small = 0;
    uint32_t logical_sectors = apply_volume_size(vol->drivetable.get(), new_end_sector, &small);
    if (run->debug_level & 1) {
        con_printf("\nLogical sector size is %0lx\n", (unsigned long)logical_sectors);
        if (small)
            con_printf("\nLogical sector size (ts) set to %0lx\n", (unsigned long)logical_sectors);
        else
            con_printf("\nLogical sector size (tsx) set to %0lx\n", (unsigned long)logical_sectors);
        con_printf("\nPhy sector size set to %0lx\n", (unsigned long)new_end_sector);
    }
    if (!flush_drivetable(vol->drivetable.get(), vol->stream.get(), run->debug_level)) {
        con_printf("ERROR: Flush drivetable failed\n");
        return 0;
    }
    // the new size is on the disk before the file's length changes: a stop
    // in the fill (a power cut, a quit) leaves a table that claims the new
    // size beside the old or a partly grown length, which the next run
    // offers to adjust
    if (!commit_stream(vol->stream.get(), vol->path))
        return 0;
    grow_release(vol);
    return 1;
}

int16_t grow_fill(const volume_state* vol, const grow_run* run)
{
    const uint32_t final_file_size = run->final_file_size;
    const bool debug = (run->debug_level & 1) != 0;
    if (debug)
        con_printf("Updating file to %lx\n", (unsigned long)final_file_size);
    // After the adjustment the file keeps its length, but for a partial last
    // sector (truncate_flag then says it goes).
    int16_t ends_run = 0;
    if ((run->adjusted != 1 || run->truncate_flag == 1) &&
        !update_file_size(vol->path, int32_t(final_file_size), run->truncate_flag, int32_t(run->requested_bytes),
                          run->debug_level, &ends_run)) {
        if (!ends_run)
            con_printf("ERROR:  Update size failed\n");
        return 0;
    }
    if (debug)
        con_printf("Filesize Updated to %lx\n", (unsigned long)final_file_size);
    return 1;
}

int16_t grow_decide(volume_state* vol, grow_run* run)
{
    run->refusal = nullptr;
    run->refused_in = GROW_DECIDED;
    grow_size_arithmetic(vol, run);
    int16_t (*const checks[])(volume_state*, grow_run*) = {grow_check_size_agreement, grow_check_too_large,
                                                           grow_check_growth};
    for (int16_t i = 0; i < 3; i++)
        if (!checks[i](vol, run)) {
            run->refused_in = int16_t(GROW_AT_AGREEMENT + i);
            return 0;
        }
    grow_announce(vol, run);
    if (grow_fits(vol, run))
        return 1;
    run->refused_in = GROW_AT_FITS;
    return 0;
}

int16_t grow_volume(volume_state* vol, grow_run* run)
{
    // the phases in order; the first that fails ends the run
    bool ok = grow_measure_and_load(vol, run) && grow_decide(vol, run) && grow_write_drive_table(vol, run) &&
              grow_fill(vol, run);
    grow_release(vol);
    if (!ok)
        return 0;
    con_printf("\n\n\tDVGROW completed OK to %0lu\n\n", (unsigned long)run->final_file_size);
    if (!run->keep_attribute)
        set_read_only(vol->path, true);
    return 1;
}

int16_t grow_volume(const char* path, uint32_t requested_bytes, int16_t debug_level)
{
    volume_state vol;
    vol.path = path;
    grow_run run;
    run.debug_level = debug_level;
    run.requested_bytes = requested_bytes;
    return grow_volume(&vol, &run);
}

// The shrink procedure, in the order of its phases:
//
//   1. checks    flush DOS's buffers, clear the read-only bit, measure the
//                file, open it, load the drive table, refuse one whose sector
//                size, cluster size or compression ratio is 0, settle a size
//                disagreement with the user;
//   2. new end   block_sectors, shrink_sectors, new_end_sector and
//                final_file_size; the minimum-size and FAT-limit checks
//                (the latter may adjust the request); the new end must then
//                lie above the data area and within the volume;
//   3. map       the RBT and the sector table, the frag list of every
//                cluster that reaches the new end;
//   4. lists     the free runs below the new end; the sector table goes;
//                the volume FAT is read with its bad marks cleared;
//   5. move      the one frag, if any, into a free run below the new end,
//                then committed to the disk;
//   6. write     the RBT (which now names the copy), the drive table's new
//                sizes and the FAT, then committed to the disk;
//   7. cut       the file is cut to final_file_size, the cut committed with
//                the folder that holds the file, and made read-only.
//
// Write order: the copy of a moved cluster is on the disk before the RBT
// that names it, and all metadata is on the disk before the file is cut.
// An interruption at any point therefore leaves the volume as it was, or
// trimmed, or with metadata that describes a shorter file than the host
// holds (the size disagreement that the next run repairs); the data of
// every live cluster stays readable where its RBT entry names it.
//
// Each phase is one procedure below (declared in shrink.h), called in this
// order by shrink_volume; phases 1 (after the opening) to 5's choice of the
// move are the decision, which reads the volume and writes nothing.
#include "volume/trim/trim.h"

#include "platform/console.h"
#include "platform/files.h"
#include "platform/stream.h"
#include "volume/core/commit.h"
#include "volume/format/drive_table.h"
#include "volume/format/fat.h"
#include "volume/format/rbt.h"
#include "volume/format/volume.h"
#include "volume/trim/map.h"
#include "volume/trim/mover.h"

void flush_dos_buffers(void) { dos_disk_reset(); }

namespace {

int16_t change_readonly(const char* path, bool read_only)
{
    return dos_change_readonly(path, read_only ? 1 : 0) == 0;
}

// A drive table whose sector size, cluster size or compression ratio is 0:
// the size arithmetic cannot be done.
int16_t geometry_refused(const drive_table* t, trim_plan* plan)
{
    plan->refusal = "its drive table has a sector size, cluster size or compression ratio of 0";
    con_printf("ERROR: Drive table unusable: bytes per sector %u, cluster size %u,"
               " compression ratio %u\n",
               unsigned(t->bytes_per_sector), unsigned(t->cluster_size), unsigned(t->compression_ratio));
    return 0;
}

// --- 2. new end, its parts ----------------------------------------------------

// The size rule: block_sectors, shrink_sectors, new_end_sector and
// final_file_size from the request.  *wrapped: the new end would lie below
// zero (judged without wrap-around).
void compute_new_end(const drive_table* t, trim_plan* plan, bool* wrapped)
{
    const uint32_t bps = t->bytes_per_sector;
    const uint32_t block_sectors = plan->block_sectors = 65535u / bps + 1u;
    plan->shrink_sectors = plan->requested_bytes / bps + 1u + block_sectors;
    uint32_t total = t->total_disk_sectors;
    plan->new_end_sector = total - plan->shrink_sectors;
    *wrapped = uint64_t(plan->requested_bytes / bps) + 1u + block_sectors > total;
    plan->final_file_size = (plan->new_end_sector + block_sectors) * bps;
}

// The FAT limit.  Its arithmetic divides by the compression ratio; the sizes
// it compares are multiples of the cluster size.  A final size below the
// FAT's minimum goes to the question; Y cuts at the minimum.
int16_t fat_limit_ok(const drive_table* t, trim_plan* plan, bool* wrapped)
{
    const uint32_t bps = t->bytes_per_sector;
    const uint32_t ratio = t->compression_ratio;
    const bool fat12 = t->last_cluster <= FAT12_LAST_CLUSTER;
    uint32_t min_clusters = fat12 ? uint32_t(t->data_sector_offset) + 12u : uint32_t(FAT12_LAST_CLUSTER) / ratio;
    uint32_t min_file_size = min_clusters * uint32_t(t->cluster_size);
    uint32_t max_file_size = max_possible_clusters(t) * uint32_t(t->cluster_size);
    if (plan->final_file_size >= min_file_size)
        return 1;
    con_printf("\n\tWARNING: Shrinking by %0lu Kbytes will shrink this ",
               (unsigned long)(plan->requested_bytes / 1024u));
    con_printf("file below\n\tyour 16 bit FAT! This will cause a loss of data.");
    if (!plan->answer()) {
        con_printf("\n\n\tto a max size of %0lx\n\n", (unsigned long)max_file_size);
        plan->refusal = "it would shrink below the smallest size its FAT allows";
        return 0;
    }
    // The file is cut to whole sectors: min_file_size rounded up, so that the
    // drive table describes the cut file exactly and the FAT's minimum is
    // still met.
    uint32_t sectors = uint32_t((uint64_t(min_file_size) + bps - 1u) / bps);
    plan->final_file_size = uint32_t(uint64_t(sectors) * bps);
    plan->new_end_sector = sectors - plan->block_sectors;
    *wrapped = sectors < plan->block_sectors || uint64_t(sectors) * bps > 0xFFFFFFFFu;
    return 1;
}

// The new end must leave the data area in place: above data_sector_offset,
// not wrapped below zero, and not past the volume's current end.
int16_t new_end_ok(const drive_table* t, trim_plan* plan, bool wrapped)
{
    const uint32_t new_end_sector = plan->new_end_sector;
    uint32_t data = t->data_sector_offset;
    if (wrapped || new_end_sector <= data) {
        con_printf("ERROR: New end sector would fall at or below the data area (sector 0x%0x):"
                   " the volume cannot shrink that far\n", unsigned(data));
        plan->refusal = "its new end would fall at or below the data area";
        return 0;
    }
    uint32_t total = t->total_disk_sectors;
    if (uint64_t(new_end_sector) + plan->block_sectors > total) {
        con_printf("ERROR: Final size of 0x%0lx sectors lies past the end of the volume (0x%0lx sectors):"
                   " nothing to trim\n", (unsigned long)(new_end_sector + plan->block_sectors), (unsigned long)total);
        plan->refusal = "its final size would lie past the end of the volume";
        return 0;
    }
    return 1;
}

void announce(const volume_state* vol, const trim_plan* plan)
{
    const char* path = vol->path;
    const uint32_t final_file_size = plan->final_file_size, new_end_sector = plan->new_end_sector;
    con_printf("\n\n\tShrinking DYMV file %s by %0lu K bytes\n", path, (unsigned long)(plan->requested_bytes / 1024u));
    con_printf("\n\n\tFinal %s file size will be %0lu K bytes\n", path, (unsigned long)(final_file_size / 1024u));
    if (plan->debug_level & 1) {
        con_printf("\n\n\tFinal %s file size will be 0x%0lx bytes\n", path, (unsigned long)final_file_size);
        con_printf("\nNew end sector %lx,%lu\n", (unsigned long)new_end_sector, (unsigned long)new_end_sector);
    }
}

}  // namespace

// --- the phases ----------------------------------------------------------------

int16_t trim_open(volume_state* vol, trim_plan* plan)
{
    const char* path = vol->path;
    flush_dos_buffers();
    if (!change_readonly(path, false)) {
        con_printf("ERROR: Mode failed on %s\n", path);
        return 0;
    }
    held_handle handle;
    int16_t h = -1;
    if (dos_open(path, DOS_OPEN_READWRITE, &h) != 0) {
        con_printf("ERROR: Open failed on %s\n", path);
        plan->ends_run = 1;
        return 0;
    }
    handle.reset(h);
    if (dos_seek(h, 0, DOS_SEEK_END, &vol->actual_file_size) != 0) {
        con_printf("ERROR: Seek to end failed\n");
        plan->ends_run = 1;
        return 0;
    }
    handle.reset();
    vol->stream.reset(stream_open(path, "r+b"));
    if (!vol->stream) {
        con_printf("ERROR: Open failed on %s\n", path);
        return 0;
    }
    return 1;
}

namespace {

// The drive table, loaded into the record unless it holds it already.
int16_t load_drive_table(volume_state* vol, int16_t debug_level)
{
    if (vol->drivetable)
        return 1;
    if (debug_level & 1)
        con_printf("\nCompile Drive Info on %s\n", vol->path);
    vol->drivetable.reset(compile_driveinfo(vol->stream.get(), debug_level, &vol->fat12_flag));
    if (!vol->drivetable) {
        con_printf("ERROR: Compile Driveinfo failed\n");
        return 0;
    }
    return 1;
}

// The record's maps no longer describe the volume once its size changed:
// the next decision builds them again.
void drop_maps(volume_state* vol)
{
    vol->sectortbl.reset();
    vol->rbt_buf.reset();
    vol->sectortbl_complete = 0;
    vol->entry_ends.clear();
    vol->block_ends.clear();
}

}  // namespace

int16_t trim_checks(volume_state* vol, trim_plan* plan)
{
    if (!load_drive_table(vol, plan->debug_level))
        return 0;
    drive_table* t = vol->drivetable.get();
    const uint32_t bps = t->bytes_per_sector;
    // Size agreement.  The product is taken whole: a total that only matches
    // the file's length modulo 2^32 does not describe the file.
    if (uint64_t(t->total_disk_sectors) * bps != vol->actual_file_size) {
        con_printf("\n\n\tWarning: Files size does not match.");
        if (!plan->answer()) {
            plan->refusal = "the file's length disagrees with its drive table";
            return 0;
        }
        if (bps == 0)
            return geometry_refused(t, plan);  // the adjustment divides by it
        t->total_disk_sectors = vol->actual_file_size / bps;
        drop_maps(vol);
    }
    if (bps == 0)
        return geometry_refused(t, plan);
    return 1;
}

int16_t trim_new_end(volume_state* vol, trim_plan* plan)
{
    const drive_table* t = vol->drivetable.get();
    bool wrapped = false;
    compute_new_end(t, plan, &wrapped);
    if (plan->requested_bytes >= vol->actual_file_size) {
        con_printf("\n\tWARNING: Shrinking this file by %0lu Kbytes will make this ",
                   (unsigned long)(plan->requested_bytes / 1024u));
        con_printf("\n\tfile smaller than the allowable minimum file size.\n");
        plan->refusal = "it would be smaller than the allowable minimum file size";
        return 0;
    }
    if (plan->debug_level & 1)
        con_printf("\n SS:= %0lx, BS:= %0lx, NES:=%0lx, FFS:= %0lx\n", (unsigned long)plan->shrink_sectors,
                   (unsigned long)plan->block_sectors, (unsigned long)plan->new_end_sector,
                   (unsigned long)plan->final_file_size);
    if (!drive_table_geometry_ok(t))
        return geometry_refused(t, plan);
    if (!fat_limit_ok(t, plan, &wrapped) || !new_end_ok(t, plan, wrapped))
        return 0;
    announce(vol, plan);
    return 1;
}

int16_t trim_map(volume_state* vol, trim_plan* plan)
{
    if (plan->debug_level & 1)
        con_printf("\nCompile RBT List\n");
    if (!compile_rbt_list(vol, plan->new_end_sector, &plan->frags, plan->debug_level)) {
        con_printf("ERROR: Compile RBT list failed\n");
        return 0;
    }
    return 1;
}

int16_t trim_lists(volume_state* vol, trim_plan* plan)
{
    drive_table* t = vol->drivetable.get();
    const uint32_t frag_sectors_total = plan->frags.frag_sectors_total;
    const bool debug = (plan->debug_level & 1) != 0;
    const uint32_t bps = t->bytes_per_sector;
    if (debug)
        con_printf("\nCompile Free Frag List\n");
    if (!compile_free_frag_list(vol, plan->new_end_sector, &plan->frees, plan->debug_level)) {
        const uint32_t free_sectors_total = plan->frees.free_sectors_total;
        uint32_t r = uint32_t(t->compression_ratio) + 1u;
        con_printf("Warning: Remove %0lu Kbytes worth of files for a total of %0lu Kbytes free space \n",
                   (unsigned long)((frag_sectors_total - free_sectors_total) * r * bps / 1024u),
                   (unsigned long)(frag_sectors_total * r * bps / 1024u));
        plan->refusal = "too little free space lies below its new end";
        return 0;
    }
    if (!vol->keep_maps)
        vol->sectortbl.reset();  // not needed once the free list exists; this makes room for the FAT
    if (debug)
        con_printf("\nCompile FAT\n");
    if (!vol->fat_buf)
        vol->fat_buf.reset(compile_fat(t, vol->stream.get(), vol->fat12_flag, plan->debug_level));
    if (!vol->fat_buf) {
        con_printf("ERROR: Compile FAT failed\n");
        return 0;
    }
    const uint32_t free_sectors_total = plan->frees.free_sectors_total;
    if (free_sectors_total <= frag_sectors_total) {
        con_printf("ERROR: Remove %lu worth of Files\n",
                   (unsigned long)((frag_sectors_total - free_sectors_total) * bps));
        plan->refusal = "too little free space lies below its new end";
        return 0;
    }
    return 1;
}

int16_t trim_choose_move(volume_state* vol, trim_plan* plan)
{
    frag_rec* frag_tail = plan->frags.frag_tail;
    if (plan->debug_level & 1)
        con_printf(frag_tail ? "\nMove frag List\n" : "\nNo Fragments to move in frag list\n");
    if (!frag_tail)
        return 1;
    if (frag_tail->prev) {
        con_printf("Warning: File too Fragmented...Run Defragment\n");
        plan->refusal = "more than one cluster lies past its new end (too fragmented)";
        return 0;
    }
    // the one frag reaches the new end, or it would not be listed
    frag_rec* f = frag_tail;
    if (f->end_sector < plan->new_end_sector)
        return 1;
    con_printf(".");
    plan->move_target = claim_move_target(&plan->frees, f, plan->debug_level);
    if (plan->move_target == 0) {
        con_printf("ERROR: Move frag failed\n");
        plan->refusal = "no free run below its new end holds the cluster past it";
        return 0;
    }
    plan->move = f;
    return 1;
}

int16_t trim_move(volume_state* vol, trim_plan* plan)
{
    if (!plan->frags.frag_tail)
        return 1;
    if (plan->move && !move_frag_to(vol, plan->move, plan->move_target)) {
        con_printf("ERROR: Move frag failed\n");
        return 0;
    }
    // the copy reaches the disk before the RBT that names it
    return commit_stream(vol->stream.get(), vol->path);
}

int16_t trim_write(volume_state* vol, trim_plan* plan)
{
    drive_table* t = vol->drivetable.get();
    dos_stream* stream = vol->stream.get();
    if (plan->frags.frag_tail) {
        if (plan->debug_level & 1)
            con_printf("\nFlush RBT to Disk\n");
        if (!flush_rbt(vol->rbt_buf.get(), t, stream, plan->debug_level)) {
            con_printf("ERROR: FlushRBT failed\n");
            return 0;
        }
    }
    apply_volume_size(t, plan->new_end_sector + plan->block_sectors);
    if (!flush_drivetable(t, stream, plan->debug_level)) {
        con_printf("ERROR: Flush drivetable failed\n");
        return 0;
    }
    // the drive table's new size reaches the disk before the FAT: a FAT with
    // its bad marks cleared is never found beside the old size (a disk that
    // reorders unsynced writes could otherwise keep the FAT and lose the
    // table, leaving neither the old volume nor a size disagreement)
    if (!commit_stream(stream, vol->path))
        return 0;
    if (!flush_fat(t, stream, vol->fat_buf.get(), plan->debug_level)) {
        con_printf("ERROR: Flush FAT failed\n");
        return 0;
    }
    // all metadata reaches the disk before the file is cut
    if (!commit_stream(stream, vol->path))
        return 0;
    vol->stream.reset();
    vol->drivetable.reset();
    drop_maps(vol);
    vol->fat_buf.reset();
    return 1;
}

int16_t trim_cut(volume_state* vol, trim_plan* plan)
{
    const char* path = vol->path;
    const uint32_t final_file_size = plan->final_file_size;
    held_handle handle;
    int16_t h = -1;
    if (dos_open(path, DOS_OPEN_READWRITE, &h) != 0) {
        con_printf("ERROR: Open failed\n");
        return 0;
    }
    handle.reset(h);
    if (plan->debug_level & 1)
        con_printf("\nChange File size to %0lu\n", (unsigned long)final_file_size);
    if (dos_chsize(h, final_file_size) != 0) {
        con_printf("ERROR:  Update size failed\n");
        return 0;
    }
    if (plan->debug_level & 1)
        con_printf("Filesize Updated to %lu\n", (unsigned long)final_file_size);
    // the new length, and the folder entry that holds it, reach the disk
    if (!commit_file_and_folder(h, path))
        return 0;
    handle.reset();

    con_printf("\n\n\tDVTRIM completed OK\n\n");
    free_free_list(&plan->frees);
    if (!plan->keep_attribute && !change_readonly(path, true)) {
        con_printf("ERROR: Mode failed on %s\n", path);
        return 0;
    }
    return 1;
}

// --- the whole ---------------------------------------------------------------

int16_t trim_decide(volume_state* vol, trim_plan* plan)
{
    int16_t (*const phases[])(volume_state*, trim_plan*) = {trim_checks, trim_new_end, trim_map,
                                                              trim_lists, trim_choose_move};
    plan->refused_in = TRIM_DECIDED;
    plan->refusal = nullptr;
    for (int16_t i = 0; i < int16_t(sizeof phases / sizeof phases[0]); i++)
        if (!phases[i](vol, plan)) {
            plan->refused_in = int16_t(TRIM_AT_CHECKS + i);
            return 0;
        }
    return 1;
}

int16_t shrink_volume(volume_state* vol, trim_plan* plan)
{
    return trim_open(vol, plan) && trim_decide(vol, plan) && trim_move(vol, plan) &&
           trim_write(vol, plan) && trim_cut(vol, plan);
}

int16_t shrink_volume(const char* path, uint32_t requested_bytes, int16_t debug_level)
{
    volume_state vol;
    vol.path = path;
    trim_plan plan;
    plan.requested_bytes = requested_bytes;
    plan.debug_level = debug_level;
    return shrink_volume(&vol, &plan);
}

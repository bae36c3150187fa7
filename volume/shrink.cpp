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
//   7. cut       the file is cut to final_file_size and made read-only.
//
// Write order: the copy of a moved cluster is on the disk before the RBT
// that names it, and all metadata is on the disk before the file is cut.
// An interruption at any point therefore leaves the volume as it was, or
// trimmed, or with metadata that describes a shorter file than the host
// holds (the size disagreement that the next run repairs); the data of
// every live cluster stays readable where its RBT entry names it.
#include "volume/shrink.h"

#include "platform/console.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/stream.h"
#include "volume/console.h"
#include "volume/drive_table.h"
#include "volume/fat.h"
#include "volume/globals.h"
#include "volume/lists.h"
#include "volume/mover.h"
#include "volume/rbt.h"

void flush_dos_buffers(void) { dos_disk_reset(); }

namespace {

// Heap blocks this procedure owns; released on every path, so that a stop
// leaves nothing unreachable behind (the lists and the drive table are
// reachable through the library's globals and live until the program ends).
struct owned_heap {
    uint8_t* p = nullptr;
    ~owned_heap() { release(); }
    void release()
    {
        heap_free(p);
        p = nullptr;
    }
};

// The stream stays open on a stop; closing it there loses nothing (nothing
// of ours is buffered) and keeps the stream table from filling up when the
// library is called more than once in one process (tests).
struct open_stream {
    dos_stream* s = nullptr;
    ~open_stream() { close(); }
    void close()
    {
        if (s)
            stream_close(s);
        s = nullptr;
    }
};

int16_t change_readonly(const char* path, bool read_only)
{
    return dos_change_readonly(path, read_only ? 1 : 0) == 0;
}

// Commit the stream: what was written so far is on the disk.  0 after an
// error line.
int16_t commit_or_report(dos_stream* stream, const char* path)
{
    if (stream_commit(stream) != 0) {
        con_printf("ERROR: Commit failed on %s\n", path);
        return 0;
    }
    return 1;
}

// The new end must leave the data area in place: above data_sector_offset,
// not wrapped below zero, and not past the volume's current end.
int16_t new_end_ok(const drive_table* t, bool wrapped)
{
    uint32_t data = t->data_sector_offset;
    if (wrapped || new_end_sector <= data) {
        con_printf("ERROR: New end sector would fall at or below the data area (sector 0x%0x):"
                   " the volume cannot shrink that far\n", unsigned(data));
        return 0;
    }
    uint32_t total = t->total_disk_sectors;
    if (uint64_t(new_end_sector) + block_sectors > total) {
        con_printf("ERROR: Final size of 0x%0lx sectors lies past the end of the volume (0x%0lx sectors):"
                   " nothing to trim\n", (unsigned long)(new_end_sector + block_sectors), (unsigned long)total);
        return 0;
    }
    return 1;
}

// A drive table whose sector size, cluster size or compression ratio is 0:
// the size arithmetic cannot be done.
int16_t geometry_refused(const drive_table* t)
{
    con_printf("ERROR: Drive table unusable: bytes per sector %u, cluster size %u,"
               " compression ratio %u\n",
               unsigned(t->bytes_per_sector), unsigned(t->cluster_size), unsigned(t->compression_ratio));
    return 0;
}

}  // namespace

int16_t shrink_volume(const char* path, uint32_t requested_bytes, int16_t debug_level)
{
    const bool debug = (debug_level & 1) != 0;

    // --- 1. checks ----------------------------------------------------------
    flush_dos_buffers();
    if (!change_readonly(path, false)) {
        con_printf("ERROR: Mode failed on %s\n", path);
        return 0;
    }
    int16_t handle = -1;
    if (dos_open(path, DOS_OPEN_READWRITE, &handle) != 0) {
        con_printf("ERROR: Open failed on %s\n", path);
        dos_exit(EXIT_FAILED);
    }
    uint32_t actual_file_size = 0;
    if (dos_seek(handle, 0, DOS_SEEK_END, &actual_file_size) != 0) {
        con_printf("ERROR: Seek to end failed\n");
        dos_exit(EXIT_FAILED);
    }
    dos_close(handle);

    open_stream stream;
    stream.s = stream_open(path, "r+b");
    if (!stream.s) {
        con_printf("ERROR: Open failed on %s\n", path);
        return 0;
    }
    if (debug)
        con_printf("\nCompile Drive Info on %s\n", path);
    drive_table* t = compile_driveinfo(stream.s, debug_level);
    if (!t) {
        // the load names its record in drivetable as soon as it has one
        if (drivetable)
            release_drivetable(drivetable);
        con_printf("ERROR: Compile Driveinfo failed\n");
        return 0;
    }
    drivetable = t;

    const uint32_t bps = t->bytes_per_sector;

    // Size agreement.  The product is taken whole: a total that only matches
    // the file's length modulo 2^32 does not describe the file.
    if (uint64_t(t->total_disk_sectors) * bps != actual_file_size) {
        con_printf("\n\n\tWarning: Files size does not match.");
        if (!ask_safe_amount())
            return 0;
        if (bps == 0)
            return geometry_refused(t);  // the adjustment divides by it
        t->total_disk_sectors = actual_file_size / bps;
    }
    if (bps == 0)
        return geometry_refused(t);

    // --- 2. new end -----------------------------------------------------------
    block_sectors = 65535u / bps + 1u;
    shrink_sectors = requested_bytes / bps + 1u + block_sectors;
    uint32_t total = t->total_disk_sectors;
    new_end_sector = total - shrink_sectors;
    // wrapped below zero, judged without wrap-around
    bool wrapped = uint64_t(requested_bytes / bps) + 1u + block_sectors > total;
    final_file_size = (new_end_sector + block_sectors) * bps;

    if (requested_bytes >= actual_file_size) {
        con_printf("\n\tWARNING: Shrinking this file by %0lu Kbytes will make this ",
                   (unsigned long)(requested_bytes / 1024u));
        con_printf("\n\tfile smaller than the allowable minimum file size.\n");
        return 0;
    }
    if (debug)
        con_printf("\n SS:= %0lx, BS:= %0lx, NES:=%0lx, FFS:= %0lx\n", (unsigned long)shrink_sectors,
                   (unsigned long)block_sectors, (unsigned long)new_end_sector, (unsigned long)final_file_size);

    // FAT limit.  Its arithmetic divides by the compression ratio; the sizes
    // it compares are multiples of the cluster size.
    if (!drive_table_geometry_ok(t))
        return geometry_refused(t);
    const uint32_t ratio = t->compression_ratio;
    const bool fat12 = t->last_cluster <= FAT12_LAST_CLUSTER;
    uint32_t min_clusters = fat12 ? uint32_t(t->data_sector_offset) + 12u : uint32_t(FAT12_LAST_CLUSTER) / ratio;
    uint32_t max_poss_clusters = max_possible_clusters(t);
    uint32_t min_file_size = min_clusters * uint32_t(t->cluster_size);
    uint32_t max_file_size = max_poss_clusters * uint32_t(t->cluster_size);
    if (final_file_size < min_file_size) {
        con_printf("\n\tWARNING: Shrinking by %0lu Kbytes will shrink this ", (unsigned long)(requested_bytes / 1024u));
        con_printf("file below\n\tyour 16 bit FAT! This will cause a loss of data.");
        if (!ask_safe_amount()) {
            con_printf("\n\n\tto a max size of %0lx\n\n", (unsigned long)max_file_size);
            return 0;
        }
        // The file is cut to whole sectors: min_file_size rounded up, so
        // that the drive table describes the cut file exactly and the FAT's
        // minimum is still met.
        uint32_t sectors = uint32_t((uint64_t(min_file_size) + bps - 1u) / bps);
        final_file_size = uint32_t(uint64_t(sectors) * bps);
        new_end_sector = sectors - block_sectors;
        wrapped = sectors < block_sectors || uint64_t(sectors) * bps > 0xFFFFFFFFu;
    }
    if (!new_end_ok(t, wrapped))
        return 0;

    con_printf("\n\n\tShrinking DYMV file %s by %0lu K bytes\n", path, (unsigned long)(requested_bytes / 1024u));
    con_printf("\n\n\tFinal %s file size will be %0lu K bytes\n", path, (unsigned long)(final_file_size / 1024u));
    if (debug) {
        con_printf("\n\n\tFinal %s file size will be 0x%0lx bytes\n", path, (unsigned long)final_file_size);
        con_printf("\nNew end sector %lx,%lu\n", (unsigned long)new_end_sector, (unsigned long)new_end_sector);
        con_printf("\nCompile RBT List\n");
    }

    // --- 3. map -----------------------------------------------------------------
    rbt_buf = compile_rbt_list(t, stream.s, debug_level);
    if (!rbt_buf) {
        con_printf("ERROR: Compile RBT list failed\n");
        return 0;
    }

    // --- 4. lists -----------------------------------------------------------------
    if (debug)
        con_printf("\nCompile Free Frag List\n");
    if (!compile_free_frag_list(t, debug_level)) {
        uint32_t r = ratio + 1u;
        con_printf("Warning: Remove %0lu Kbytes worth of files for a total of %0lu Kbytes free space \n",
                   (unsigned long)((frag_sectors_total - free_sectors_total) * r * bps / 1024u),
                   (unsigned long)(frag_sectors_total * r * bps / 1024u));
        return 0;
    }
    if (sectortbl) {
        // not needed once the free list exists; this makes room for the FAT
        dos_freemem(sectortbl_seg);
        sectortbl = nullptr;
        sectortblend = nullptr;
        sectortbl_seg = 0;
    }
    if (debug)
        con_printf("\nCompile FAT\n");
    owned_heap fat_buf;
    fat_buf.p = compile_fat(t, stream.s, debug_level);
    if (!fat_buf.p) {
        con_printf("ERROR: Compile FAT failed\n");
        return 0;
    }
    if (free_sectors_total <= frag_sectors_total) {
        con_printf("ERROR: Remove %lu worth of Files\n",
                   (unsigned long)((frag_sectors_total - free_sectors_total) * bps));
        return 0;
    }

    // --- 5. move --------------------------------------------------------------------
    if (debug)
        con_printf(frag_tail ? "\nMove frag List\n" : "\nNo Fragments to move in frag list\n");
    if (frag_tail) {
        if (frag_tail->prev) {
            con_printf("Warning: File too Fragmented...Run Defragment\n");
            return 0;
        }
        for (frag_rec* f = frag_tail; f; f = f->prev) {
            if (f->end_sector >= new_end_sector) {
                con_printf(".");
                if (!move_frag(f, stream.s, debug_level)) {
                    con_printf("ERROR: Move frag failed\n");
                    return 0;
                }
            }
        }
        // the copy reaches the disk before the RBT that names it
        if (!commit_or_report(stream.s, path))
            return 0;

        // --- 6. write back --------------------------------------------------------
        if (debug)
            con_printf("\nFlush RBT to Disk\n");
        if (!flush_rbt(rbt_buf, t, stream.s, debug_level)) {
            con_printf("ERROR: FlushRBT failed\n");
            return 0;
        }
    }
    apply_volume_size(t, new_end_sector + block_sectors);
    if (!flush_drivetable(t, stream.s, debug_level)) {
        con_printf("ERROR: Flush drivetable failed\n");
        return 0;
    }
    // the drive table's new size reaches the disk before the FAT: a FAT with
    // its bad marks cleared is never found beside the old size (a disk that
    // reorders unsynced writes could otherwise keep the FAT and lose the
    // table, leaving neither the old volume nor a size disagreement)
    if (!commit_or_report(stream.s, path))
        return 0;
    if (!flush_fat(t, stream.s, fat_buf.p, debug_level)) {
        con_printf("ERROR: Flush FAT failed\n");
        return 0;
    }
    // all metadata reaches the disk before the file is cut
    if (!commit_or_report(stream.s, path))
        return 0;
    stream.close();
    release_drivetable(t);
    t = nullptr;
    if (rbt_buf) {
        dos_freemem(rbt_buf_seg);
        rbt_buf = nullptr;
        rbt_buf_seg = 0;
    }
    fat_buf.release();

    // --- 7. cut -------------------------------------------------------------------------
    if (dos_open(path, DOS_OPEN_READWRITE, &handle) != 0) {
        con_printf("ERROR: Open failed\n");
        return 0;
    }
    if (debug)
        con_printf("\nChange File size to %0lu\n", (unsigned long)final_file_size);
    if (dos_chsize(handle, final_file_size) != 0) {
        con_printf("ERROR:  Update size failed\n");
        dos_close(handle);
        return 0;
    }
    if (debug)
        con_printf("Filesize Updated to %lu\n", (unsigned long)final_file_size);
    dos_close(handle);

    con_printf("\n\n\tDVTRIM completed OK\n\n");
    free_free_list();
    if (!change_readonly(path, true)) {
        con_printf("ERROR: Mode failed on %s\n", path);
        return 0;
    }
    return 1;
}

/*
 * Moves the drive table between the volume file and memory as one raw record, and derives sizes
 * from its fields. Loading reads the whole record, picks the FAT width from last_cluster and
 * passes ownership to the caller; flushing writes the record back to the same place. The size
 * functions touch only the record in memory, so a new size reaches the file only through a later
 * flush.
 */
#include "volume/format/drive_table.h"

#include "platform/console.h"
#include "platform/memory.h"
#include "volume/core/holders.h"

namespace {

// Read the 247 bytes at offset 0 into `table`.  0 after an error line.
int16_t read_drive_table(dos_stream* stream, drive_table* table)
{
    if (stream_seek(stream, 0, DOS_SEEK_SET) != 0) {
        con_printf("ERROR: Seek Drive Struct failed\n");
        return 0;
    }
    uint16_t got = stream_read(stream, table, DRIVE_TABLE_SIZE);
    // A partial record counts as a failure; the end-of-file test only chooses which message is
    // shown.
    if (got < DRIVE_TABLE_SIZE) {
        if (stream_eof(stream))
            con_printf("ERROR: Read Drive Struct EOF found\n");
        else
            con_printf("ERROR: Read Drive Struct read failed %0x\n", unsigned(STREAM_ERROR_FLAG));
        return 0;
    }
    return 1;
}

void print_analysis(const drive_table* table, int16_t fat12_flag)
{
    con_printf("\n\n\tORVANE COMPRESSED DISK STRUCTURE ANALYSIS\n\n");
    con_printf("DRIVE: rbt sector offset .0x%0x \n", unsigned(table->rbt_sector_offset));
    con_printf("DRIVE: fat sector offset .0x%0x \n", unsigned(table->fat_sector_offset));
    con_printf("DRIVE: data sector offset 0x%0x\n", unsigned(table->data_sector_offset));
    con_printf("DRIVE: sct shft count.....0x%0x\n", unsigned(table->sct_shft_count));
    con_printf("DRIVE: cluster size ......0x%0x\n", unsigned(table->cluster_size));
    con_printf("DRIVE: unitspc ...........0x%0x\n", unsigned(table->unitspc));
    con_printf("DRIVE: unith2asctshft ....0x%0x\n", unsigned(table->unith2asctshft));
    con_printf("DRIVE: compression ratio .0x%0x\n", unsigned(table->compression_ratio));
    con_printf("DRIVE: total disk sectors 0x%0lx\n", (unsigned long)table->total_disk_sectors);
    // major and minor each as a signed 8-bit number
    con_printf("DRIVE: DOS OS at format....%0d.%0d\n",
               int(int8_t(table->dos_version_at_format >> 8)),
               int(int8_t(table->dos_version_at_format & 0xFF)));
    con_printf("DRIVE: Orvane Format ....0x%0x\n", unsigned(table->format_version));
    con_printf("DRIVE: Lastcluster is ....0x%0x\n", unsigned(table->last_cluster));
    con_printf("\nFATFLAG: is %s\n", fat12_flag == 1 ? "12 bit fat" : "16 bit fat");
}

}  // namespace

drive_table* compile_driveinfo(dos_stream* stream, int16_t debug_level, int16_t* fat12_flag)
{
    // The holder owns the record until release() at the end, so the return after a failed read
    // needs no explicit free.
    held_drive_table table(static_cast<drive_table*>(heap_alloc(sizeof(drive_table))));
    if (!table) {
        con_printf("ERROR: Malloc failed\n");
        return nullptr;
    }
    if (!read_drive_table(stream, table.get()))
        return nullptr;
    *fat12_flag = table.get()->last_cluster <= FAT12_LAST_CLUSTER ? 1 : 0;
    if (debug_level & 1)
        print_analysis(table.get(), *fat12_flag);
    return table.release();
}

int16_t flush_drivetable(drive_table* table, dos_stream* stream, int16_t debug_level)
{
    if (debug_level & 1)
        con_printf("RBT: Writing drivetable \n");
    // The record belongs at offset 0 and nowhere else: if the stream cannot
    // be positioned there, nothing is written.
    if (stream_seek(stream, 0, DOS_SEEK_SET) != 0) {
        con_printf("ERROR: Write drivetable failed\n");
        return 0;
    }
    // The packed struct is the disk layout itself, so the fields that are not interpreted are
    // written back along with the rest.
    uint16_t done = stream_write(stream, table, DRIVE_TABLE_SIZE);
    if (done != DRIVE_TABLE_SIZE) {
        con_printf("ERROR: Write drivetable failed\n");
        return 0;
    }
    return 1;
}

void release_drivetable(drive_table* table) { heap_free(table); }

uint32_t apply_volume_size(drive_table* table, uint32_t sectors, int16_t* small)
{
    table->total_disk_sectors = sectors;
    uint32_t logical = sectors * uint32_t(table->compression_ratio);
    // At ratio 8, 8,191 sectors give 65,528 logical sectors, which fit the 16-bit field; 8,192
    // give 65,536 and need the 32-bit one.
    if (logical < 65536u) {
        table->total_sectors = uint16_t(logical);
        if (small)
            *small = 1;
    } else {
        // Zero here tells a reader of the BIOS Parameter Block to use total_sectors_large instead.
        table->total_sectors = 0;
        table->total_sectors_large = logical;
        if (small)
            *small = 0;
    }
    return logical;
}

uint32_t compute_rbtsize(const drive_table* table)
{
    // The RBT is taken to fill every sector up to the FAT: offsets 1 and 9 with 512-byte sectors
    // give 4,096 bytes.
    return (uint32_t(table->fat_sector_offset) - uint32_t(table->rbt_sector_offset)) *
           uint32_t(table->bytes_per_sector);
}

uint32_t max_possible_clusters(const drive_table* table)
{
    uint32_t ratio = table->compression_ratio;
    // Each physical cluster takes up ratio entries of 4 bytes, so 32,768 bytes at ratio 8 make
    // 1,024 clusters.
    uint32_t n = compute_rbtsize(table) / (ratio * 4u);
    if (table->last_cluster <= FAT12_LAST_CLUSTER) {
        // Cluster numbers in the FAT are logical, hence the division: at ratio 8 the cap is 510,
        // and the 1,024 clusters above come down to that.
        uint32_t cap = uint32_t(FAT12_LAST_CLUSTER) / ratio;
        if (cap < n)
            n = cap;
    }
    return n;
}

int16_t drive_table_geometry_ok(const drive_table* table)
{
    // A zero compression_ratio would make max_possible_clusters divide by zero, so this check
    // belongs before that call.
    return table->bytes_per_sector != 0 && table->compression_ratio != 0 && table->cluster_size != 0;
}

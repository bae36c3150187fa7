// Drive and file services of the volume library, beside the volume
// operations (no program calls them):
//  - absolute sectors of the host's drives and the analysis of a drive's
//    boot sector (the physical, "PHY", drives);
//  - mounting and dismounting volume files through the resident driver,
//    with the small DOS services that needs (IOCTL control data, canonical
//    names, the starting cluster of an open file) and the machine restart;
//  - copying and comparing host files, and finding a keyword in a line;
//  - saving the current drive and directory and coming back to them.
//
// Drive numbers: 0 = A for the absolute-sector calls and the mount and
// dismount services; DOS's numbering from 1 for `saved_drive`.
//
// What the services remember from one call to the next lives in a
// `dos_services` record that the caller owns and hands to them; two records
// share nothing.
#pragma once
#include <cstdint>
#include <string>

#include "platform/stream.h"
#include "volume/core/holders.h"

// Beside `saved_dir`: the same directory as the host names it (its own case
// and characters, kept whole) and the DOS form it was saved with.  While
// `saved_dir` still holds that form, the restore goes to the host's name by
// exact match.
struct host_dir_place {
    std::string shown;  // the DOS form, as saved in `saved_dir`
    std::string host;   // below the drive's root, as the host names it
};

// The state of the drive and file services, zero and empty when made.  The
// caller owns it for as long as it uses the services; the boot-sector
// buffer goes with it.
struct dos_services {
    // FAT width of the services: 1 = 12-bit, 0 = 16-bit.  Set by
    // read_phy_drive_bpb from a host drive's boot sector (or by the caller,
    // say from a volume's drive table), read by trim_cluster_chain.
    int16_t fat12_flag = 0;
    // The number of clusters trim_cluster_chain keeps; set by the caller.
    uint16_t chain_keep_clusters = 0;
    // The 8,192-byte buffer of the last read_phy_drive_bpb call.
    held_heap_block phy_bpb_buf;
    // The last mount request sent to the driver (see mount_volume).
    uint8_t mount_request[11] = {};
    // The drive (1 = A) and directory restore_current_dir comes back to; a
    // caller that wants to come back hands them to save_current_dir.
    uint16_t saved_drive = 0;
    char saved_dir[93] = {};
    host_dir_place saved_dir_host;
    // The count of logical drives DOS reported at the last drive selection
    // of save_current_dir or restore_current_dir; kept, never read.
    uint16_t logical_drive_count = 0;
};

// ---- physical drives -----------------------------------------------------

// INT 25h / INT 26h of `count` sectors from `first_sector`.  1 on success;
// 0 after "\nERROR: Absolute read \n" ("... write ...").  A first sector
// above 65,535 cannot be named by the 16-bit form: it is refused with the
// same line, never wrapped to another sector.
int16_t absolute_read(uint16_t drive, uint32_t first_sector, uint16_t count, void* buf);
int16_t absolute_write(uint16_t drive, uint32_t first_sector, uint16_t count, const void* buf);

// Read the drive's boot sector into a new 8,192-byte zeroed buffer kept in
// the record's `phy_bpb_buf` (the previous call's buffer is released
// first), print the BPB analysis at debug bit 0 and set the record's
// `fat12_flag` from the cluster estimate total_sectors / sectors_per_cluster
// (12-bit when at most 4,086).  A boot sector with 0 sectors per cluster
// gives no estimate: `fat12_flag` keeps its value and the buffer is
// returned as read.  Null after an error line (`phy_bpb_buf` still holds
// the buffer when only the read failed).
uint8_t* read_phy_drive_bpb(dos_services* services, uint16_t drive, int16_t debug_level);

// `count` sectors of `sector_size` bytes into a new zeroed buffer that the
// caller releases with heap_free.  A buffer of 64 KB or more cannot be had
// ("ERROR: Calloc failed\n").  Null after an error line.
uint8_t* read_phy_sectors(uint16_t drive, uint32_t first_sector, uint16_t count,
                          uint16_t sector_size);

// ---- the resident driver ---------------------------------------------------

// Function 44h (subfunction 4 receive, 5 send) for drive `drive` (0 = A).
// The status: DOS's error code | 0x8000 when DOS refuses the call, else the
// word the driver left at offset 0 of the buffer (0xAA55 when unanswered).
uint16_t drive_ioctl(uint8_t subfunction, void* buf, uint16_t count, uint16_t drive);

// Ask the driver about a drive: the 12-byte answer in `buf`.  1 when the
// driver answered (status bit 15 clear), else 0.
int16_t query_drive_info(uint8_t* buf, uint16_t drive);

// The first drive from C: up to the logical drive count whose information
// record has bit 14 of drive_flags set (its answer left in `buf`), else the
// count of logical drives.
uint16_t find_flagged_drive(uint8_t* buf);

// Function 60h into `dest` (128 bytes).  1 for a usable name, 0 when DOS
// refuses or the name begins with a backslash (a network name).
int16_t canonicalize_path(const char* source, char* dest);

// The open stream's starting cluster on its host drive, read from DOS's
// tables (job file table, system file table): the low 16 bits; 0 when the
// handle has no system file table entry.
uint32_t file_start_cluster(dos_stream* stream);

// Mount the volume file `path` (or "X:" with the file `name` in the root)
// on the drive of `target`'s first letter, through the request kept in the
// record's `mount_request`.  `path` and `target` are turned to upper case
// in place.  A path that cannot be canonicalized, is a network
// name, or with `name` does not fit the 160-byte full-path area is refused
// with an error line before anything is opened; the driver's own limits
// (such as the length of path it takes) are the driver's to enforce, and its
// refusal is reported as "\nERROR: mounting drive status %d\n".  1 when
// mounted; 0 after an error line.
int16_t mount_volume(dos_services* services, char* path, char* target, const char* name,
                     int16_t debug_level);

// Dismount the drive whose letter begins `drive_spec` (at least 79 bytes;
// on return it holds the mounted file's name once the driver has told it).
// 1 when dismounted; 0 after a message line.
int16_t dismount_volume(char* drive_spec, int16_t debug_level);

// Restart the machine through the BIOS reset entry point.  On the emulated
// machine this ends the program with exit status EXIT_FAILED (1): the run
// never reaches a completion line.
[[noreturn]] void reboot_machine(void);

// ---- host files ------------------------------------------------------------

// Copy a file in chunks of at most 65,535 bytes (4,096 when that buffer
// cannot be had).  1 on success; 0 after an error line.  A destination that
// is the source file itself is refused as a destination that cannot be
// opened (it would be emptied before it is read).
int16_t copy_file(const char* source, const char* dest, int16_t debug_level);

// 1 when the two files have the same length and bytes, else 0.  Files of
// different lengths are not read.  The source's buffer is allocated and its
// bytes read before the dest's buffer is allocated and its bytes read; files
// of 64 KB and more are compared so, chunk by chunk, in chunks of at most
// 65,535 bytes.
int16_t compare_files(const char* source, const char* dest, int16_t debug_level);

// The position in `text` just after `keyword` and the blanks following it;
// blanks in the text are skipped before and inside a match.  Null when the
// keyword is not found.
const char* find_keyword(const char* text, const char* keyword);

// ---- current drive and directory ------------------------------------------

// Save the current directory (DOS form, at most 92 characters) in `dir`,
// the host's own name for it in the record's `saved_dir_host`, and the
// current drive (1 = A) in `*drive_place`, then select the drive `*letter`
// (0: stay) and make its root current.  A caller that wants to come back
// passes the record's `saved_drive` and `saved_dir` as the two places.
// 1 on success; 0 after "ERROR: getcwd\n" or "ERROR: chdir\n".
int16_t save_current_dir(dos_services* services, const uint16_t* letter, uint16_t* drive_place,
                         char* dir);

// Select the record's `saved_drive` again and make its `saved_dir` current
// ("ERROR: chdir\n" when it cannot be).  While `saved_dir` holds what the
// last save put there, the directory is found by the host's own name kept
// beside it (see `saved_dir_host`), so the restore comes back to exactly
// that directory whatever the case or the characters of its names.
void restore_current_dir(dos_services* services);

// FAT directory entries and cluster chains in memory images: split a DOS
// path into drive, 8.3 name, extension and directory part, find a file's
// entry by its 8.3 name, list entries, change a file's size, and cut its
// cluster chain.  The caller supplies the directory and FAT images and
// writes them back itself; nothing here touches a disk or allocates.
#pragma once
#include <cstddef>
#include <cstdint>

struct dos_services;

#pragma pack(push, 1)
struct dir_entry {
    char name[8];                 //  0  padded with spaces; first byte 0: unused entry
    char ext[3];                  //  8  padded with spaces
    uint8_t attributes;           // 11  not touched
    uint8_t times_dates[14];      // 12  not touched (reserved, times, dates)
    uint16_t start_cluster;       // 26  first cluster of the chain
    uint32_t file_size;           // 28  bytes
};
#pragma pack(pop)

static_assert(sizeof(dir_entry) == 32, "a FAT directory entry is 32 bytes");
static_assert(offsetof(dir_entry, ext) == 8, "directory entry layout");
static_assert(offsetof(dir_entry, start_cluster) == 26, "directory entry layout");
static_assert(offsetof(dir_entry, file_size) == 28, "directory entry layout");

// A path split by parse_file_path.
struct path_parts {
    char drive;                   // letter as typed, or 0 without a drive prefix
    char name[8];                 // upper case; NUL-terminated when shorter than 8
    char ext[3];                  // upper case; NUL-terminated when shorter than 3
    char dir_path[80];            // between the drive prefix and the name, as typed
    int16_t has_subdir;           // 1 when dir_path is non-empty
};

enum : uint16_t { PATH_SCAN_LIMIT = 91, PATH_DIR_MAX = 79 };

// Split `path` into `parts` (debug bit 0: the "PF: " lines).  1 on success.
// 0 when the path is refused, with `parts` all zero and nothing printed:
// no ".", space or end of string among its first 91 positions (the name's
// end would be unknown), or a directory part longer than 79 characters
// (it would not fit dir_path).
int16_t parse_file_path(const char* path, path_parts* parts, int16_t debug_level);

// The n bytes of an entry field against a wanted name that is NUL-terminated
// (then padded with spaces) or of full length n.  1 when they match.
int16_t match_name(const char* field, const char* wanted, uint16_t n);

// The start_cluster of the first of `count` entries whose name and extension
// match, or 0 when none does (a matching entry with start_cluster 0 also
// gives 0).  Unused and deleted entries are not skipped.
uint16_t find_start_cluster(const dir_entry* dir, const char* name, const char* ext, uint16_t count);

// Store new_size in the first matching entry's file_size (debug bit 0:
// "\nUF: newfilesize is %lu\n").  1 when an entry was changed, else 0.
int16_t update_entry_size(dir_entry* dir, const char* name, const char* ext, uint16_t count,
                          uint32_t new_size, int16_t debug_level);

// One line per entry whose first byte is not 0.
void list_dir_entries(const dir_entry* dir, uint16_t count);

// Entry `index` printed as list_dir_entries prints it; null when the index
// is above last_index (nothing printed) or the entry is unused (first byte
// 0; it is still printed).
dir_entry* show_dir_entry(dir_entry* dir, uint16_t last_index, uint16_t index);

// Results of trim_cluster_chain.  Only TRIM_CHAIN_DONE means the chain was
// cut: a caller must compare with it (a stopped walk is not a success, and
// the directory entry must then not be shortened).
enum : int16_t {
    TRIM_CHAIN_NOT_FOUND = 0,   // no entry matches, or its start cluster is 0
    TRIM_CHAIN_DONE = 1,        // the chain was processed to its end
    TRIM_CHAIN_STOPPED = 2,     // the chain is damaged: the FAT image is unchanged
};

// Keep the first `chain_keep_clusters` clusters of the file's chain (the
// last kept one becomes the chain's end) and free the others, in the FAT
// image of fat_len bytes (both the count and the width, `fat12_flag`, from
// the services record; writes through put_fat_entry with the caller's debug
// level, debug bit 0 traces the chain).  The chain is walked
// once without changes first: a start cluster or a link that is 1, a
// reserved or bad value, a cluster beyond the image or beyond the FAT's
// cluster numbers, a link to 0, or a chain longer than the image has
// entries (it loops) gives TRIM_CHAIN_STOPPED and nothing is written.
// The directory entry itself is not changed (see update_entry_size).
int16_t trim_cluster_chain(const dos_services* services, const dir_entry* dir, const char* name,
                           const char* ext, uint16_t count, uint8_t* fat, uint32_t fat_len,
                           int16_t debug_level);

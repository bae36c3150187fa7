// DOS's own tables in the emulated machine's low memory, and the machine
// reset.
//
// Low memory is the emulated machine's first 64 KB (segments 0x0000 to
// 0x0FFF), below the DOS memory arena of memory.h.  DOS's tables live there
// at fixed places, so far addresses in them are the same on every run:
//
//   0x0100:0x0000  DOS data segment.  The list of lists (function 52h) is at
//                  0x0100:0x0026; its dword at offset 4 is the far address
//                  of the first system file table block.
//   0x0100:0x0100  system file table: three blocks of 5, 15 and 30 entries,
//                  chained by the far address at each block's offset 0
//                  (offset 0xFFFF ends the chain), the entry count at
//                  offset 4, the entries from offset 6.  An entry is 59 bytes
//                  (DOS 4 and later) or 53 bytes (earlier versions, see
//                  dos_tables_set_version).  Entries 0-2 are CON, 3 AUX, 4 PRN.
//   0x0800:0x0000  the process's program segment prefix (function 62h).  Its
//                  dword at 0x34 is the far address of the job file table and
//                  the word at 0x32 its size.
//   0x0810:0x0000  the job file table, 64 entries (function 67h moved it out
//                  of the PSP): the byte at a handle's index is that handle's
//                  system file table index, 0xFF for a free handle.
//   0x0880:0x0000  the resident driver's device header and, from 0x0900:0,
//                  its information records (platform/machine/driver.h).
//
// System file table entries are kept up to date for every file the process
// opens through files.h, from the program's start (dos_files_follow): at
// open the entry gets its reference count, open mode, attribute, device word
// (the drive number, 0 = A), starting cluster, size and FCB-form name; at
// close the entry is freed (count 0) and the handle's job file table byte
// set to 0xFF.
//
// Starting cluster of a host file: FAT has no counterpart on the host, so it
// is derived from the host file's identity: 2 + (inode number modulo
// 65,518), a value from 2 to 0xFFEF that stays the same for the same file on
// every open and every run; 0 for an empty file (as on DOS).
#pragma once
#include <cstdint>

enum : uint16_t {
    DOS_LOWMEM_SEGS = 0x1000,       // low memory: segments 0x0000..0x0FFF
    DOS_DATA_SEG = 0x0100,
    DOS_LIST_OF_LISTS_OFS = 0x0026,
    DOS_SFT_OFS = 0x0100,
    DOS_PSP_SEG = 0x0800,
    DOS_JFT_SEG = 0x0810,
    DOS_JFT_SIZE = 64,
    DOS_DRIVER_SEG = 0x0880,
    DOS_DRIVER_RECORD_SEG = 0x0900, // + 0x10 per drive (drive 1 = A)
};

// A host pointer to `length` bytes at the far address seg:ofs (linear
// seg * 16 + ofs) of the emulated machine's memory: low memory or the DOS
// memory arena.  Null when the range is not wholly inside one of them.
uint8_t* dos_far_ptr(uint16_t seg, uint16_t ofs, uint32_t length);

// Function 30h: the DOS version (major in the low byte, minor in the high
// byte, as AX returns it).  6.22 unless a test sets another.
uint16_t dos_get_version(void);
// Set the emulated DOS version; rebuilds the tables (entries of 59 bytes for
// major 4 and later, else 53) and forgets nothing of the open files.
void dos_tables_set_version(uint8_t major, uint8_t minor);
// Function 62h: the program segment prefix.
uint16_t dos_get_psp(void);
// Function 52h: the list of lists, ES:BX.
void dos_get_list_of_lists(uint16_t* seg, uint16_t* ofs);

// The starting cluster derived for a host file (see above).
uint16_t host_start_cluster(int fd);

// The BIOS reset entry point (FFFF:0000) of the emulated machine: the
// machine restarts, which ends this program with `exit_status` (the next
// program starts on a freshly started machine).  Nothing is flushed: every
// write has already reached the host (streams are write-through).
[[noreturn]] void bios_reset(int exit_status);

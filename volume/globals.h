// The state of the library's drive and file services.
#pragma once
#include <cstdint>
#include <string>

// drive and file services
extern uint16_t chain_keep_clusters;
extern int16_t fat12_flag;            // 1 = 12-bit FAT, 0 = 16-bit FAT
extern uint8_t* phy_bpb_buf;
extern uint8_t mount_request[11];
extern uint16_t saved_drive;
extern char saved_dir[93];
// Beside `saved_dir`: the same directory as the host names it (its own case
// and characters, kept whole) and the DOS form it was saved with.  While
// `saved_dir` still holds that form, the restore goes to the host's name by
// exact match.
struct host_dir_place {
    std::string shown;  // the DOS form, as saved in `saved_dir`
    std::string host;   // below the drive's root, as the host names it
};
extern host_dir_place saved_dir_host;
extern uint16_t logical_drive_count;

// Back to the program-start state (zero and null), without releasing
// anything.  For tests that run several operations in one process.
void volume_globals_reset(void);

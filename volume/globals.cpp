#include "volume/globals.h"

uint16_t chain_keep_clusters;
int16_t fat12_flag;

uint8_t* phy_bpb_buf;
uint8_t mount_request[11];
uint16_t saved_drive;
char saved_dir[93];
host_dir_place saved_dir_host;
uint16_t logical_drive_count;

#include <cstring>

void volume_globals_reset(void)
{
    chain_keep_clusters = 0;
    fat12_flag = 0;
    phy_bpb_buf = nullptr;
    std::memset(mount_request, 0, sizeof mount_request);
    saved_drive = 0;
    std::memset(saved_dir, 0, sizeof saved_dir);
    saved_dir_host = host_dir_place();
    logical_drive_count = 0;
}

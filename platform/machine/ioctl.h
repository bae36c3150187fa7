// DOS IOCTL control data for block devices (INT 21h function 44h,
// subfunction 04h: receive control data from the drive's driver; 05h: send
// control data to it).
//
// The call hands the buffer to the driver of the drive and returns what DOS
// returns: 0 (carry clear, *transferred = count), or a DOS error code:
//   DOS_E_INVALID_FUNCTION (1)  another subfunction, or a drive whose driver
//                               takes no IOCTL control data (a directory or
//                               image drive)
//   DOS_E_INVALID_DRIVE (15)    a drive that does not exist
// Drives of kind DRIVE_IOCTL_DYMARC go to the resident driver
// (platform/machine/driver.h); drives of kind DRIVE_IOCTL_SILENT take the data and
// leave the buffer as it was.
#pragma once
#include <cstdint>

enum : uint8_t { IOCTL_RECEIVE_CONTROL = 0x04, IOCTL_SEND_CONTROL = 0x05 };

// drive: 0 = current, 1 = A.
int16_t dos_ioctl_block(uint8_t subfunction, uint16_t drive, void* buf, uint16_t count,
                        uint16_t* transferred);

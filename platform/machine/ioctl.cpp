/*
 * Routes a control data call to the driver behind the drive, resolving drive 0 to the current one
 * first.
 */
#include "platform/machine/ioctl.h"

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/machine/driver.h"

int16_t dos_ioctl_block(uint8_t subfunction, uint16_t drive, void* buf, uint16_t count,
                        uint16_t* transferred)
{
    // Cleared up front so that each error return reports nothing transferred.
    if (transferred)
        *transferred = 0;
    if (subfunction != IOCTL_RECEIVE_CONTROL && subfunction != IOCTL_SEND_CONTROL)
        return DOS_E_INVALID_FUNCTION;
    uint16_t d = drive == 0 ? dos_get_current_drive() : drive;
    if (!drive_exists(d))
        return DOS_E_INVALID_DRIVE;
    switch (drive_ioctl_kind(d)) {
    case DRIVE_IOCTL_DYMARC:
        // A refusal by the driver shows only in the buffer's status word; the call itself still
        // succeeds with the full count.
        driver_request(d, subfunction, static_cast<uint8_t*>(buf), count);
        break;
    case DRIVE_IOCTL_SILENT:
        break;
    default:
        return DOS_E_INVALID_FUNCTION;
    }
    if (transferred)
        *transferred = count;
    return DOS_E_OK;
}

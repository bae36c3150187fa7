// The standard handles as devices on Windows: a console is a character
// device whose console mode can be read (NUL and COM ports are character
// devices too, but not consoles).
#include "platform/device.h"

#include "platform/win32/host.h"

int16_t dos_is_console(int16_t handle)
{
    static const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    if (handle < 0 || handle > 2)
        return 0;
    HANDLE h = GetStdHandle(ids[handle]);
    DWORD mode = 0;
    return h && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode) ? 1 : 0;
}

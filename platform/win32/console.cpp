// The console on Windows: standard output and error through WriteFile on
// their handles, the bytes as they are (UTF-8; LF stays LF), except that a
// console is handed the text as UTF-16 (WriteConsoleW), so that it shows
// what was written whatever its code page; the keystroke from CONIN$,
// Ctrl-C through a console control handler.
#include "platform/console.h"

#include <csignal>

#include "platform/console_host.h"
#include "platform/win32/host.h"

namespace {

bool write_bytes(HANDLE out, const char* p, size_t n)
{
    while (n > 0) {
        DWORD w = 0;
        if (!WriteFile(out, p, DWORD(n), &w, nullptr) || w == 0)
            return false;  // a reader that went away: the work goes on
        p += w;
        n -= w;
    }
    return true;
}

// UTF-8 to the console in pieces of whole characters, without allocating
// (the Ctrl-C handler writes too)
bool write_console(HANDLE out, const char* p, size_t n)
{
    wchar_t units[512];
    while (n > 0) {
        size_t used = 0;
        size_t k = win_utf16_units(p, n, units, sizeof units / sizeof units[0], &used);
        p += used;
        n -= used;
        const wchar_t* at = units;
        while (k > 0) {
            DWORD w = 0;
            if (!WriteConsoleW(out, at, DWORD(k), &w, nullptr) || w == 0)
                return false;
            at += w;
            k -= w;
        }
    }
    return true;
}

}  // namespace

bool host_console_write(console_stream stream, const char* p, size_t n)
{
    HANDLE out = GetStdHandle(stream == CONSOLE_OUT ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (out == INVALID_HANDLE_VALUE || out == nullptr)
        return true;  // no stream at all: nothing is lost that could be shown
    DWORD mode = 0;
    if (GetFileType(out) == FILE_TYPE_CHAR && GetConsoleMode(out, &mode))
        return write_console(out, p, n);
    return write_bytes(out, p, n);
}

// a few milliseconds' resolution is enough for 50 ms
int64_t host_console_ms(void) { return int64_t(GetTickCount64()); }

size_t host_console_read(char* buf, size_t size)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD n = 0;
    if (in == INVALID_HANDLE_VALUE || in == nullptr || !ReadFile(in, buf, DWORD(size), &n, nullptr))
        return 0;
    size_t len = n;
    if (len > 0 && GetFileType(in) == FILE_TYPE_CHAR) {
        // a line typed at the console ends in CR LF; the program reads LF
        size_t k = 0;
        for (size_t i = 0; i < len; i++)
            if (!(buf[i] == '\r' && i + 1 < len && buf[i + 1] == '\n'))
                buf[k++] = buf[i];
        len = k;
    }
    return len;
}

namespace {

// The console's keyboard: CONIN$ is opened once and kept, so that the Ctrl-C
// handler reads its key without opening anything (the program's thread,
// held still meanwhile, may hold the heap's lock).
HANDLE key_in = INVALID_HANDLE_VALUE;
bool key_opened = false;
DWORD key_saved_mode;

HANDLE keyboard()
{
    if (!key_opened) {
        key_opened = true;
        key_in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
        DWORD mode;
        if (key_in != INVALID_HANDLE_VALUE && !GetConsoleMode(key_in, &mode)) {
            CloseHandle(key_in);
            key_in = INVALID_HANDLE_VALUE;
        }
    }
    return key_in;
}

}  // namespace

bool host_keyboard_raw(void)
{
    HANDLE h = keyboard();
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &key_saved_mode))
        return false;
    SetConsoleMode(h, key_saved_mode & ~DWORD(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT));
    return true;
}

void host_keyboard_restore(void) { SetConsoleMode(key_in, key_saved_mode); }

int16_t host_keyboard_key(void)
{
    for (;;) {
        INPUT_RECORD rec;
        DWORD n = 0;
        if (!ReadConsoleInputA(key_in, &rec, 1, &n) || n == 0)
            return -1;
        if (rec.EventType == KEY_EVENT && rec.Event.KeyEvent.bKeyDown && rec.Event.KeyEvent.uChar.AsciiChar)
            return int16_t(static_cast<unsigned char>(rec.Event.KeyEvent.uChar.AsciiChar));
    }
}

namespace {

// Windows runs a console control handler on a thread of its own.  The
// program's thread is held still while the handler runs, as a signal holds
// it on DOS and POSIX, so the quit prompt never races the work.
void (*int_handler)(int);
volatile LONG int_ignored;
HANDLE main_thread;

BOOL WINAPI on_control(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    if (int_ignored || !int_handler)
        return TRUE;
    bool held = main_thread && SuspendThread(main_thread) != DWORD(-1);
    int_handler(SIGINT);
    if (held)
        ResumeThread(main_thread);
    return TRUE;
}

}  // namespace

int16_t sig_install_int(void (*handler)(int))
{
    if (!main_thread &&
        !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread,
                         THREAD_SUSPEND_RESUME, FALSE, 0))
        main_thread = nullptr;
    keyboard();  // opened now, not in the handler
    int_handler = handler;
    int_ignored = 0;
    return SetConsoleCtrlHandler(on_control, TRUE) ? 1 : 0;
}

void sig_ignore_int(void) { InterlockedExchange(&int_ignored, 1); }

void host_exit(int status)
{
    // as _exit: nothing of ours is buffered, and no exit handler runs while
    // the program's thread may be held mid-call
    TerminateProcess(GetCurrentProcess(), UINT(status));
    ExitProcess(UINT(status));
}

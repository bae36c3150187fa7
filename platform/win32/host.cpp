/*
 * Carries text, paths, errors and file identity between the programs' UTF-8 and DOS conventions
 * and Win32. Decoding rests on win_utf16_units, which fills a caller's buffer; win_wide calls it
 * in a loop, and win_path turns that result into a name the wide calls accept, asking
 * win_full_path when length may matter. win_open_info goes through win_path in turn. The one state
 * kept between calls is the cached answer of long_paths_enabled.
 */
#include "platform/win32/host.h"

#include <cstring>
#include <cwchar>

#include "platform/files.h"
#include "platform/utf8.h"

namespace {

constexpr uint32_t replacement = 0xFFFD;

// Appends one code point as one to four bytes, without checking for surrogates: win_utf8 replaces
// unpaired ones first. U+20AC takes the three-byte branch and gives E2 82 AC.
void put_utf8(uint32_t cp, std::string* out)
{
    if (cp < 0x80) {
        *out += char(cp);
    } else if (cp < 0x800) {
        *out += char(0xC0 | (cp >> 6));
        *out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += char(0xE0 | (cp >> 12));
        *out += char(0x80 | ((cp >> 6) & 0x3F));
        *out += char(0x80 | (cp & 0x3F));
    } else {
        *out += char(0xF0 | (cp >> 18));
        *out += char(0x80 | ((cp >> 12) & 0x3F));
        *out += char(0x80 | ((cp >> 6) & 0x3F));
        *out += char(0x80 | (cp & 0x3F));
    }
}

bool is_sep(wchar_t c) { return c == L'\\' || c == L'/'; }

bool has_prefix(const std::wstring& w, const wchar_t* prefix) { return w.compare(0, wcslen(prefix), prefix) == 0; }

// Whether Windows itself lets this process use paths past MAX_PATH: the
// system's LongPathsEnabled setting with the manifest's longPathAware
// (Windows 10 1607 and later; older systems, and wine, lack the call).
bool long_paths_enabled()
{
    // -1 means not asked yet; the first answer then holds for the whole run.
    static int enabled = -1;
    if (enabled < 0) {
        typedef BOOLEAN(WINAPI * query_fn)(void);
        HMODULE nt = GetModuleHandleW(L"ntdll.dll");
        // Looked up at run time, because a direct import would keep the program from loading where
        // ntdll lacks the call. A missing call counts as "no".
        void* found = nt ? reinterpret_cast<void*>(GetProcAddress(nt, "RtlAreLongPathsEnabled")) : nullptr;
        query_fn query = reinterpret_cast<query_fn>(found);
        enabled = query && query() ? 1 : 0;
    }
    return enabled == 1;
}

}  // namespace

size_t win_utf16_units(const char* p, size_t n, wchar_t* out, size_t cap, size_t* used)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
    size_t i = 0, k = 0;
    while (i < n) {
        uint32_t cp = s[i];
        size_t len = 1;
        // ASCII, a zero byte included, never reaches utf8_char, so a 0 from that call can only
        // mean a malformed sequence.
        if (cp >= 0x80) {
            cp = utf8_char(s + i, n - i, &len);
            if (cp == 0) {
                cp = replacement;
                // Only the offending byte is skipped, so the byte after it is tried as the start
                // of a character.
                len = 1;
            }
        }
        size_t units = cp >= 0x10000 ? 2 : 1;
        // Tested before anything is written or `i` moves, so the next call starts again at this
        // same character. With room for two units the first character fits, which is what lets
        // win_wide's loop make progress.
        if (k + units > cap)
            break;
        if (units == 2) {
            // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its lower
            // ten, 0x200, give DE00.
            out[k++] = wchar_t(0xD800 + ((cp - 0x10000) >> 10));
            out[k++] = wchar_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out[k++] = wchar_t(cp);
        }
        i += len;
    }
    *used = i;
    return k;
}

std::wstring win_wide(const char* text)
{
    std::wstring w;
    size_t n = std::strlen(text);
    wchar_t units[256];
    while (n > 0) {
        size_t used = 0;
        w.append(units, win_utf16_units(text, n, units, 256, &used));
        text += used;
        n -= used;
    }
    return w;
}

std::string win_utf8(const wchar_t* text, size_t n)
{
    std::string out;
    // A starting size only: text beyond ASCII takes more bytes than units, and the string grows.
    out.reserve(n);
    for (size_t i = 0; i < n; i++) {
        uint32_t cp = uint16_t(text[i]);
        // The last unit is paired with 0, which is no low surrogate, so a high surrogate at the
        // end becomes U+FFFD.
        uint32_t next = i + 1 < n ? uint16_t(text[i + 1]) : 0;
        if (cp >= 0xD800 && cp <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of `i` keeps the
            // low half from being read again as an unpaired one.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
            i++;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = replacement;  // a surrogate without its other half names no character
        }
        put_utf8(cp, &out);
    }
    return out;
}

std::wstring win_full_path(const wchar_t* path)
{
    // With no buffer the call returns the size including the final NUL; once the text fits it
    // returns the length without it. For "C:\a" that is 5, then 4, so a result below `need` means
    // success and a larger one is the new size to try.
    DWORD need = GetFullPathNameW(path, 0, nullptr, nullptr);
    while (need > 0) {
        std::wstring full(size_t(need), L'\0');
        DWORD n = GetFullPathNameW(path, need, &full[0], nullptr);
        if (n == 0)
            break;
        if (n < need) {
            full.resize(n);
            return full;
        }
        need = n;  // the current directory grew meanwhile
    }
    return std::wstring();
}

std::wstring win_path(const char* host_path)
{
    std::wstring w = win_wide(host_path);
    if (has_prefix(w, L"\\\\?\\") || has_prefix(w, L"\\\\.\\") || long_paths_enabled())
        return w;
    // "C:name" does not count as absolute, since it depends on the current directory of that
    // drive.
    bool absolute = (w.size() >= 3 && w[1] == L':' && is_sep(w[2])) || (w.size() >= 2 && is_sep(w[0]) && is_sep(w[1]));
    // MAX_PATH counts the final NUL and size() does not, so 259 characters still pass.
    if (absolute && w.size() < MAX_PATH)
        return w;
    // a relative path reaches MAX_PATH with the current directory in front
    std::wstring full = win_full_path(w.c_str());
    if (full.size() < MAX_PATH)  // empty too: the call itself says why the path is wrong
        return w;
    // A path spelled with forward slashes, such as "//?/C:/x", misses the first test and shows its
    // prefix only in the full form.
    if (has_prefix(full, L"\\\\?\\") || has_prefix(full, L"\\\\.\\"))
        return full;
    // `full` has at least MAX_PATH characters here, so both indexes exist. \\server\share\x loses
    // its two leading backslashes and becomes \\?\UNC\server\share\x.
    if (is_sep(full[0]) && is_sep(full[1]))
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

int16_t win_dos_error(DWORD err)
{
    // Several Win32 codes share one DOS error, so a caller that must tell them apart has to look
    // at `err` itself.
    switch (err) {
    case ERROR_FILE_NOT_FOUND: return DOS_E_FILE_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE: return DOS_E_PATH_NOT_FOUND;
    case ERROR_TOO_MANY_OPEN_FILES: return DOS_E_TOO_MANY_OPEN;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_NOT_READY: return DOS_E_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE: return DOS_E_INVALID_HANDLE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return DOS_E_NO_MEMORY;
    case ERROR_LOCK_VIOLATION: return DOS_E_LOCK_VIOLATION;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
    case ERROR_NOT_ENOUGH_QUOTA: return DOS_E_DISK_FULL;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED: return DOS_E_INVALID_FUNCTION;
    default: return DOS_E_GENERAL_FAILURE;
    }
}

uint64_t win_file_identity(const BY_HANDLE_FILE_INFORMATION& info)
{
    uint64_t index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    // Multiplying by an odd constant maps different serial numbers to different 64-bit values, so
    // equal file indexes on two volumes still give different results.
    return index ^ (uint64_t(info.dwVolumeSerialNumber) * 0x9E3779B97F4A7C15ull);
}

HANDLE win_open_info(const char* host_path)
{
    // Access 0 asks for neither reading nor writing of the data, and FILE_FLAG_BACKUP_SEMANTICS is
    // what lets the call open a directory too. The caller closes the handle.
    return CreateFileW(win_path(host_path).c_str(), 0,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

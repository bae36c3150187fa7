// The Windows host's text and paths (platform/win32/host.h): the UTF-16
// handed to the console and to the file calls, the UTF-8 the programs get
// from the wide command line, and the long form of a path.  Built only on
// Windows.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "platform/win32/host.h"

namespace {

// The console's text: what win_utf16_units gives for every byte.
std::wstring console_text(const std::string& utf8, size_t cap = 512)
{
    std::wstring all;
    std::vector<wchar_t> units(cap);
    size_t at = 0;
    while (at < utf8.size()) {
        size_t used = 0;
        // The return value counts UTF-16 units written, `used` counts UTF-8 bytes taken; the two
        // differ for all but ASCII, so each advances its own side.
        size_t k = win_utf16_units(utf8.data() + at, utf8.size() - at, units.data(), cap, &used);
        EXPECT_GT(used, 0u) << "no progress at byte " << at;
        // EXPECT_GT does not leave the function, so without this break a call that takes nothing
        // would loop forever.
        if (used == 0)
            break;
        all.append(units.data(), k);
        at += used;
    }
    return all;
}

TEST(HostText, TheConsoleIsHandedTheCharactersWritten)
{
    struct row {
        const char* what;
        std::string utf8;
        std::wstring shown;
    };
    // Malformed input gives one U+FFFD for each byte, not one for each sequence: the three bytes
    // of an encoded surrogate give three. Literals such as "\xFF" "b" are split because a hex
    // escape takes in every hex digit that follows it.
    const std::vector<row> rows = {
        {"ASCII, LF kept", "DVTRIM completed OK\n\t.", L"DVTRIM completed OK\n\t."},
        {"two bytes", "vol_\xC3\xA9.dsk", L"vol_\u00E9.dsk"},
        {"three bytes", "vol_\xE6\x97\xA5\xE6\x9C\xAC.dsk", L"vol_\u65E5\u672C.dsk"},
        {"four bytes: a surrogate pair", "\xF0\x9F\x98\x80", L"\xD83D\xDE00"},
        {"the highest character", "\xF4\x8F\xBF\xBF", L"\xDBFF\xDFFF"},
        {"a byte of no sequence", "a\xFF" "b", L"a\xFFFD" L"b"},
        {"a continuation byte alone", "\x80\xBF", L"\xFFFD\xFFFD"},
        {"an overlong form, byte by byte", "\xC0\xAF", L"\xFFFD\xFFFD"},
        {"an encoded surrogate", "\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},
        {"a sequence cut short at the end", "x\xE6\x97", L"x\xFFFD\xFFFD"},
        {"a sequence cut short by ASCII", "\xE6\x97" "A", L"\xFFFD\xFFFD" L"A"},
    };
    for (const row& r : rows)
        EXPECT_EQ(console_text(r.utf8), r.shown) << r.what;
}

// The console is written in pieces of a fixed buffer: a piece ends before
// a character that does not fit, never inside a surrogate pair.
TEST(HostText, PiecesEndBetweenCharacters)
{
    const std::string text = "a\xF0\x9F\x98\x80" "b\xC3\xA9\xF0\x9F\x98\x80";
    wchar_t units[2];
    size_t used = 0;
    // Two units hold 'a' and leave room for one, but the next character needs two: one unit and
    // one byte come back, and the second unit stays unused.
    ASSERT_EQ(win_utf16_units(text.data(), text.size(), units, 2, &used), 1u);
    EXPECT_EQ(used, 1u) << "the pair that does not fit is left for the next piece";
    // Two is the smallest capacity that can hold a surrogate pair. Whatever the capacity, the
    // pieces must join to the same text.
    for (size_t cap : {2u, 3u, 4u, 512u})
        EXPECT_EQ(console_text(text, cap), L"a\xD83D\xDE00" L"b\u00E9\xD83D\xDE00") << "cap " << cap;
}

TEST(HostText, TheWideCommandLineArrivesInUtf8)
{
    struct row {
        const char* what;
        std::wstring wide;
        std::string utf8;
    };
    // A surrogate without its partner becomes U+FFFD (EF BF BD) and the text around it is kept. Of
    // D800 D800 DC00 only the first is replaced; the other two make U+10000.
    const std::vector<row> rows = {
        {"ASCII", L"vol.dsk", "vol.dsk"},
        {"outside every ANSI code page", L"vol_\u65E5\u672C.dsk", "vol_\xE6\x97\xA5\xE6\x9C\xAC.dsk"},
        {"Latin", L"vol_\u00E9.dsk", "vol_\xC3\xA9.dsk"},
        {"a surrogate pair", L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {"a high surrogate alone", L"vol_\xD800.dsk", "vol_\xEF\xBF\xBD.dsk"},
        {"a low surrogate alone", L"\xDC00x", "\xEF\xBF\xBDx"},
        {"a high surrogate at the end", L"x\xDBFF", "x\xEF\xBF\xBD"},
        {"two high surrogates", L"\xD800\xD800\xDC00", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(win_utf8(r.wide.c_str(), r.wide.size()), r.utf8) << r.what;
        // The way back is tried only where nothing was replaced: U+FFFD no longer tells which
        // surrogate stood there.
        if (r.utf8.find("\xEF\xBF\xBD") == std::string::npos) {
            EXPECT_EQ(win_wide(r.utf8.c_str()), r.wide) << r.what << ", back again";
        }
    }
}

// Asked at run time by name, so a Windows whose ntdll has no such function still runs the test; a
// function not found counts as "no".
bool system_allows_long_paths()
{
    typedef BOOLEAN(WINAPI * query_fn)(void);
    HMODULE nt = GetModuleHandleW(L"ntdll.dll");
    void* found = nt ? reinterpret_cast<void*>(GetProcAddress(nt, "RtlAreLongPathsEnabled")) : nullptr;
    query_fn query = reinterpret_cast<query_fn>(found);
    return query && query();
}

std::wstring cwd()
{
    std::wstring d(32768, L'\0');
    // The buffer is first sized for the longest path Windows allows. On success the call returns
    // the length without the closing null, which is what the string is cut to.
    d.resize(GetCurrentDirectoryW(DWORD(d.size()), &d[0]));
    return d;
}

TEST(HostText, AFullPathFromMaxPathOnIsGivenBehindThePrefix)
{
    // With long paths switched on the expected prefixes would not appear, so the rows hold only on
    // a system that has them off.
    if (system_allows_long_paths())
        GTEST_SKIP() << "SKIP: this system takes long paths itself (LongPathsEnabled): they pass as they are";
    const std::string name(120, 'd');
    const std::string deep = name + "/" + name + "\\" + name + "\\vol.dsk";  // 370 characters
    const std::wstring wdeep = win_wide(deep.c_str());
    std::wstring here = cwd();
    // A drive's root already ends in a backslash, and a second one would spoil the expected text.
    // The separators are all backslashes here, though `deep` mixes in a '/'.
    std::wstring full_deep = here + (here.back() == L'\\' ? L"" : L"\\") + win_wide(name.c_str()) + L"\\" +
                             win_wide(name.c_str()) + L"\\" + win_wide(name.c_str()) + L"\\vol.dsk";
    struct row {
        const char* what;
        std::string path;
        std::wstring given;
    };
    const std::vector<row> rows = {
        {"a short path", "C:\\vols\\vol.dsk", L"C:\\vols\\vol.dsk"},
        {"a short relative path", "vol.dsk", L"vol.dsk"},
        {"a device", "\\\\.\\NUL", L"\\\\.\\NUL"},
        {"prefixed already", "\\\\?\\C:\\" + deep, L"\\\\?\\C:\\" + wdeep},
        {"long and relative: made full first", deep, L"\\\\?\\" + full_deep},
        {"long and absolute, with '/' and '..'", "C:\\" + name + "/x/../" + name + "\\" + name + "\\vol.dsk",
         L"\\\\?\\C:\\" + win_wide(name.c_str()) + L"\\" + win_wide(name.c_str()) + L"\\" +
             win_wide(name.c_str()) + L"\\vol.dsk"},
        {"long on a network name", "\\\\server\\share\\" + deep,
         L"\\\\?\\UNC\\server\\share\\" + win_wide(name.c_str()) + L"\\" + win_wide(name.c_str()) + L"\\" +
             win_wide(name.c_str()) + L"\\vol.dsk"},
    };
    for (const row& r : rows)
        EXPECT_EQ(win_path(r.path.c_str()), r.given) << r.what;
}

}  // namespace

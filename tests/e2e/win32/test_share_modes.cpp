// Another process holding the volume with a share mode of its own (this
// test, on a handle opened as another program would): what dvinfo promises
// is what DVTRIM and DVGROW then do.  A holder that does not share writing
// keeps every program that changes the file out ("Open failed"), so dvinfo
// reports no limit, as for a user without the right to change the file; one
// that shares reading and writing keeps no one out, and the limits stand.
// Built only on Windows.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"

namespace {

std::string limits_of(const std::string& json)
{
    size_t at = json.find("\n  \"trim_max_kb\": ");
    return at == std::string::npos ? "(no limits in the report)\n" + json : json.substr(at);
}

const std::string none = "\n  \"trim_max_kb\": null,\n  \"trim_max_kb_packed\": null,\n  \"grow_max_kb\": null,\n"
                         "  \"limits_reason\": \"held by another program\"\n}\n";
const std::string all = "\n  \"trim_max_kb\": 1767,\n  \"trim_max_kb_packed\": 1767,\n  \"grow_max_kb\": 6143,\n"
                        "  \"limits_reason\": null\n}\n";

// The volume written afresh and held by this process as the row says.
HANDLE put_and_hold(const std::string& path, const std::vector<uint8_t>& bytes, bool read_only, DWORD access,
                    DWORD share)
{
    e2e::set_read_only(path, false);
    if (!vb::write_file(path, bytes))
        return INVALID_HANDLE_VALUE;
    e2e::set_read_only(path, read_only);
    return CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(ShareModesWin32, LimitsAreNoneWhileAnotherProcessHoldsTheFileWithoutSharingWrites)
{
    const vb::volume_image v = vb::chained_sample();
    struct row {
        const char* holder;
        DWORD access, share;
        bool read_only;
        bool programs_open;  // DVTRIM and DVGROW can open the file meanwhile
    };
    struct program {
        const char* bin;
        const char* kb;  // the limit dvinfo names when nothing keeps the program out
        std::string banner, done;
    };
    const program programs[] = {{DVTRIM_BIN, "1767", "\nDVTRIM v1.0\n", "\n\n\tDVTRIM completed OK\n\n"},
                                {DVGROW_BIN, "6143", "\nDVGROW v1.0\n", "\n\n\tDVGROW completed OK to 8388096\n\n"}};
    const std::string path = e2e::scratch_dir() + "\\vol.dsk";
    for (const row& c : {row{"a reader sharing reading only", GENERIC_READ, FILE_SHARE_READ, false, false},
                         row{"a writer sharing reading only", GENERIC_WRITE, FILE_SHARE_READ, false, false},
                         row{"a reader sharing reading only, the file read-only", GENERIC_READ, FILE_SHARE_READ, true,
                             false},
                         row{"a reader sharing reading and writing", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             false, true}}) {
        SCOPED_TRACE(c.holder);
        for (const program& p : programs) {
            SCOPED_TRACE(p.bin);
            HANDLE held = put_and_hold(path, v.bytes, c.read_only, c.access, c.share);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
            e2e::run_result info = e2e::run({DVINFO_BIN, "--json", path});
            EXPECT_EQ(info.status, 0) << info.err;
            EXPECT_EQ(limits_of(info.out), c.programs_open ? all : none);
            e2e::run_result r = e2e::run({p.bin, path, p.kb});
            if (c.programs_open) {
                EXPECT_EQ(r.status, 0) << r.out;
                EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), p.done.size())), p.done) << r.out;
            } else {
                EXPECT_EQ(r.out, p.banner + "ERROR: Open failed on " + path + "\n");
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(vb::read_file(path), v.bytes);
            }
            CloseHandle(held);
        }
    }
    // let go, the limits are back
    e2e::set_read_only(path, false);
    ASSERT_TRUE(vb::write_file(path, v.bytes));
    EXPECT_EQ(limits_of(e2e::run({DVINFO_BIN, "--json", path}).out), all);
}

}  // namespace

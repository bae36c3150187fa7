// The commits of platform/files.h: the folder commit and the disk reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/files.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"

namespace {

std::vector<io_event> seen;
void note(const io_event& ev, const void*) { seen.push_back(ev); }

// The folder of a file is committed; a folder that is not there, or a
// failing host, is an error.  The commit is one commit call for the test
// controls.
TEST(Files, FolderCommit)
{
    fault_reset();
    std::string dir = e2e::scratch_dir();
    std::string file = dir + "/vol.dsk";
    ASSERT_TRUE(vb::write_file(file, std::vector<uint8_t>(512, 0)));
    EXPECT_EQ(dos_commit_dir(file.c_str()), 0);
    EXPECT_EQ(dos_commit_dir("vol.dsk"), 0);  // a name without a folder: the current one
    EXPECT_NE(dos_commit_dir((dir + "/no such folder/vol.dsk").c_str()), 0);
    fault_arm(FAULT_COMMIT, 4);
    EXPECT_EQ(dos_commit_dir(file.c_str()), DOS_E_WRITE_FAULT);
    EXPECT_EQ(fault_calls(FAULT_COMMIT), 4u);
    fault_reset();
}

// The disk reset writes nothing and waits for nothing: no event at all.
TEST(Files, DiskResetHasNothingToDo)
{
    seen.clear();
    io_observe(note);
    dos_disk_reset();
    io_observe(nullptr);
    EXPECT_TRUE(seen.empty());
}

}  // namespace

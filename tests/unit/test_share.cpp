// The run's lock (share.h): what conflicts, what goes together, and that the
// lock never gets in the way of the program's own reads and writes.  Locks
// taken twice in one process conflict as two programs' locks do (a lock
// belongs to its own open file on both hosts).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/share.h"
#include "tests/builder/volume_builder.h"
#include "tests/e2e/harness.h"

namespace {

class Share : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = e2e::scratch_dir() + "/vol.dsk";
        ASSERT_TRUE(vb::write_file(path_, std::vector<uint8_t>(4096, 0x5A)));
    }
    void TearDown() override { dos_unlock_all(); }
    std::string path_;
};

TEST_F(Share, WhatGoesTogether)
{
    struct row {
        int16_t first, second, expect;
    };
    for (row r : {row{DOS_SHARE_READ, DOS_SHARE_READ, DOS_E_OK},
                  row{DOS_SHARE_READ, DOS_SHARE_EXCLUSIVE, DOS_E_LOCK_VIOLATION},
                  row{DOS_SHARE_EXCLUSIVE, DOS_SHARE_READ, DOS_E_LOCK_VIOLATION},
                  row{DOS_SHARE_EXCLUSIVE, DOS_SHARE_EXCLUSIVE, DOS_E_LOCK_VIOLATION}}) {
        ASSERT_EQ(dos_lock_file(path_.c_str(), r.first), DOS_E_OK);
        EXPECT_EQ(dos_lock_file(path_.c_str(), r.second), r.expect) << r.first << " then " << r.second;
        dos_unlock_all();
        // released: the file is free again
        EXPECT_EQ(dos_lock_file(path_.c_str(), DOS_SHARE_EXCLUSIVE), DOS_E_OK);
        dos_unlock_all();
    }
}

TEST_F(Share, TheHolderReadsWritesAndCutsFreely)
{
    ASSERT_EQ(dos_lock_file(path_.c_str(), DOS_SHARE_EXCLUSIVE), DOS_E_OK);
    int16_t h = -1;
    ASSERT_EQ(dos_open(path_.c_str(), DOS_OPEN_READWRITE, &h), DOS_E_OK);
    uint8_t buf[16];
    uint16_t n = 0;
    uint32_t pos = 0;
    ASSERT_EQ(dos_seek(h, 4090, DOS_SEEK_SET, &pos), DOS_E_OK);
    EXPECT_EQ(dos_read(h, buf, sizeof buf, &n), DOS_E_OK);
    EXPECT_EQ(n, 6);
    ASSERT_EQ(dos_seek(h, 0, DOS_SEEK_END, &pos), DOS_E_OK);
    EXPECT_EQ(dos_write(h, "tail", 4, &n), DOS_E_OK);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(dos_chsize(h, 8192), DOS_E_OK);
    EXPECT_EQ(dos_commit(h), DOS_E_OK);
    EXPECT_EQ(dos_chsize(h, 100), DOS_E_OK);
    EXPECT_EQ(dos_close(h), DOS_E_OK);
    EXPECT_EQ(e2e::file_size(path_), 100u);
    // still held after the program's own close
    EXPECT_EQ(dos_lock_file(path_.c_str(), DOS_SHARE_READ), DOS_E_LOCK_VIOLATION);
}

TEST_F(Share, AReadOnlyFileIsLockedAndAMissingOneIsNamed)
{
    e2e::set_read_only(path_, true);
    EXPECT_EQ(dos_lock_file(path_.c_str(), DOS_SHARE_EXCLUSIVE), DOS_E_OK);
    dos_unlock_all();
    e2e::set_read_only(path_, false);
    EXPECT_EQ(dos_lock_file((path_ + ".none").c_str(), DOS_SHARE_READ), DOS_E_FILE_NOT_FOUND);
}

}  // namespace

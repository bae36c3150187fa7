// The files of an end-to-end case (tests/e2e/cases/README.md describes
// them): the recipe that builds the volume with the builder, the expected
// file stated as the original with fields and ranges changed, and a
// description of two volume files' differences in the volume's own terms.
// The case runner reads them from a folder, mkvol --recipe builds a case's
// volume by hand; the C++ tests that cannot be data (terminal sessions)
// state their volumes and results in the same words.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace cases {

typedef std::vector<uint8_t> bytes;

// The statements of a recipe, result or options text: words split on
// blanks, a word in double quotes may hold blanks and the escapes \n, \t,
// \\ and \"; '#' starts a comment; empty lines are dropped.
std::vector<std::vector<std::string>> statements(const std::string& text);
// A 32-bit number, decimal or 0x hexadecimal (throws on anything else).
uint32_t number(const std::string& word);
std::string join(const std::vector<std::string>& words);

struct volume {
    bool exists = false;     // a file (or directory) is made
    bool directory = false;
    bool read_only = false;
    std::string name = "vol.dsk";
    bytes data;
};

// The volume a recipe builds (throws std::runtime_error on a bad recipe).
volume build_volume(const std::string& recipe);

struct expected_file {
    bytes data;
    int read_only = -1;  // -1: not stated
    std::string check;   // "trimmed", "grown" or ""
};

// The original with the stated changes (throws on a bad statement).
expected_file expected_from(const bytes& original, const std::string& changes);

// Where two volume files differ: drive table fields by name, RBT entries
// by index, FAT bytes, data sectors (the first few).
std::string differences(const bytes& got, const bytes& want);

}  // namespace cases

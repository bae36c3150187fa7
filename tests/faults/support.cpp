/*
 * Runs a program in a child through the harness and judges, byte by byte, what its volume file
 * holds afterwards. Recorded writes can be replayed onto a base image to build the file a power
 * cut would leave, and a file can be checked against the old and new images under one state
 * specification. Both comparison functions stop at the first mismatch and return it as text. The
 * scratch directory's path is the only state kept between calls: it is set on first use and
 * cleared away at exit.
 */
#include "tests/faults/support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace ft {

const char* kind_name(int kind)
{
    switch (kind) {
    case FAULT_OPEN: return "open";
    case FAULT_READ: return "read";
    case FAULT_WRITE: return "write";
    case FAULT_SEEK: return "seek";
    case FAULT_SETLEN: return "set length";
    case FAULT_ATTR: return "attribute";
    case FAULT_MEMBLOCK: return "memory block";
    case FAULT_HEAP: return "heap";
    case FAULT_DISKFREE: return "free space";
    case FAULT_COMMIT: return "commit";
    default: return "none";
    }
}

namespace {

std::string scratch_path;
void remove_scratch()
{
    std::error_code ec;
    // Each entry gets its mode before the iterator steps on, so a subdirectory is made accessible
    // before it is entered. The error_code forms keep a failure from throwing inside an exit
    // handler.
    for (auto it = std::filesystem::recursive_directory_iterator(scratch_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        chmod(it->path().string().c_str(), 0755);
    std::filesystem::remove_all(scratch_path, ec);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Formats may use only unsigned long conversions, three at most; unused arguments are ignored, and
// text past 255 characters is cut.
std::string fmt(const char* f, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}
#pragma GCC diagnostic pop

}  // namespace

std::string scratch()
{
    if (scratch_path.empty()) {
        // a memory file system keeps the many short runs fast (on Windows
        // the temporary folder)
#ifdef _WIN32
        std::error_code ec;
        std::string base = std::filesystem::temp_directory_path(ec).string();
        while (!base.empty() && (base.back() == '\\' || base.back() == '/'))
            base.pop_back();
#else
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
#endif
        std::string t = base + "/dvfaults-XXXXXX";
        std::vector<char> tmpl(t.begin(), t.end());
        tmpl.push_back('\0');
        // mkdtemp fills in the X's in place, hence the writable, terminated copy. On failure
        // scratch_path stays empty, so the next call tries again and /tmp itself is never
        // registered for removal.
        if (!mkdtemp(tmpl.data()))
            return "/tmp";
        scratch_path = tmpl.data();
        std::atexit(remove_scratch);
    }
    return scratch_path;
}

run_result run_main(program_main m, const std::vector<std::string>& argv, const std::string& input,
                    const std::vector<fault_spec>& faults, bool record, unsigned timeout_s)
{
    e2e::child_spec c;
    c.main = m;
    c.argv = argv;
    c.input = input;
    c.faults = faults;
    c.record = record;
    c.timeout_s = timeout_s;
    return e2e::run_child(c);
}

bytes replay(const bytes& base, const std::vector<io_record>& events, size_t count, const std::vector<bool>& dropped)
{
    bytes f = base;
    for (size_t i = 0; i < count && i < events.size(); i++) {
        if (i < dropped.size() && dropped[i])
            continue;
        const io_record& e = events[i];
        if (e.kind == io_event::WRITE) {
            // A write past the end fills the gap with zeros: 4 bytes at offset 10 of an 8-byte
            // file make it 14 long, with bytes 8 and 9 zero.
            size_t end = size_t(e.offset) + e.data.size();
            if (f.size() < end)
                f.resize(end, 0);
            std::memcpy(&f[e.offset], e.data.data(), e.data.size());
        } else if (e.kind == io_event::SETLEN) {
            // For a length change, offset carries the new length.
            f.resize(e.offset, 0);
        }
    }
    return f;
}

std::string diff(const bytes& a, const bytes& b)
{
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return fmt("first difference at offset %lu (0x%lx)", i, i);
    if (a.size() != b.size())
        return fmt("lengths differ: %lu vs %lu", a.size(), b.size());
    return "identical";
}

}  // namespace ft

#include "tests/faults/states.h"

namespace ft {

std::string check_state(const bytes& file, const bytes& before, const bytes& after, const state_spec& s)
{
    size_t lo = before.size() < after.size() ? before.size() : after.size();
    size_t hi = before.size() < after.size() ? after.size() : before.size();
    switch (s.length) {
    case LEN_OLD:
        if (file.size() != before.size())
            return fmt("length %lu, want the old %lu", file.size(), before.size());
        break;
    case LEN_NEW:
        if (file.size() != after.size())
            return fmt("length %lu, want the new %lu", file.size(), after.size());
        break;
    case LEN_BETWEEN:
        if (file.size() < lo || file.size() > hi)
            return fmt("length %lu, want %lu to %lu", file.size(), lo, hi);
        break;
    }
    // The regions come from the old image, so a half-written drive table in the file cannot shift
    // them.
    layout l = layout_of(before);
    for (size_t i = 0; i < file.size(); i++) {
        uint8_t o = i < before.size() ? before[i] : 0;
        // Past the new end the old byte counts as new: shrinking 1000 bytes to 800, byte 900 must
        // still be before[900]. Growing 800 to 1000, its old value is 0.
        uint8_t n = i < after.size() ? after[i] : o;
        region_state r = i < 247                                     ? s.table
                         : i >= l.rbt_off && i < l.rbt_off + l.rbt_len ? s.rbt
                         : i >= l.fat_off && i < l.fat_off + l.fat_len ? s.fat
                                                                       : s.rest;
        uint8_t b = file[i];
        // A mixture is decided per byte: with old 10 and new 20, either passes and 30 fails.
        bool ok = r == OLD ? b == o : r == NEW ? b == n : (b == o || b == n);
        if (!ok)
            return fmt("byte %lu is %02lx (old %02lx)", i, b, o) + fmt(", new %02lx", n);
    }
    return "";
}

}  // namespace ft

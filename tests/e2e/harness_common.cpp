// The harness's helpers that are the same on every host: transcript
// filters, diffs, the reservation probe, the children's record of events.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/e2e/harness.h"

namespace e2e {

namespace {
// Fills in a child_spec for the two shorthands that hand over to run_child, and turns text, bytes
// and events into forms a test can compare. encode_event writes an event as bytes and
// decode_events rebuilds it, so both must keep the same layout. These three variables are the
// state shared between calls: signal_at_commit sets them before the run, and signal_at_the_commit
// counts against them.
int commit_signal = 0, commit_signalled = 0, commits_noted = 0;
}  // namespace

void signal_at_commit(int sig, int n)
{
    commit_signal = sig;
    commit_signalled = n;
    commits_noted = 0;
}

void signal_at_the_commit(const io_event& ev, const void*)
{
    // The count moves only on commits, and equality makes the signal fire once: with n = 2 the
    // second commit raises it and the third does not. With n = 0 nothing is raised, as the first
    // commit already counts 1.
    if (ev.kind == io_event::COMMIT && ++commits_noted == commit_signalled)
        raise(commit_signal);
}

std::string windows_arg(const std::string& a, const char* specials)
{
    if (!a.empty() && a.find_first_of(specials) == std::string::npos)
        return a;
    std::string q = "\"";
    size_t slashes = 0;
    for (char c : a) {
        if (c == '\\') {
            slashes++;
            continue;
        }
        // Backslashes are held back until the next character shows their meaning: before a quote,
        // one becomes three (a doubled one, plus one escaping the quote); before anything else
        // they stay as they are.
        q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        q += c;
    }
    return q + std::string(slashes * 2, '\\') + "\"";
}

run_result run(const std::vector<std::string>& argv, const std::string& input, const run_options& opt)
{
    child_spec s;
    s.argv = argv;
    s.input = input;
    s.cwd = opt.cwd;
    s.fsize_limit_bytes = opt.fsize_limit_bytes;
    s.no_stdin = opt.no_stdin;
    return run_child(s);
}

run_result run_pty(const std::vector<std::string>& argv, const std::vector<pty_step>& steps, int timeout_ms)
{
    child_spec s;
    s.argv = argv;
    s.pty = true;
    s.steps = steps;
    // Rounded up to whole seconds, so 1500 ms gives 2 and a short positive limit does not become
    // 0.
    s.timeout_s = unsigned((timeout_ms + 999) / 1000);
    return run_child(s);
}

std::string mask_lines(const std::string& t, const std::string& prefix)
{
    std::string out;
    size_t pos = 0;
    // Text ending in a newline leaves an empty last piece, so the newline is kept and none is
    // added.
    while (pos <= t.size()) {
        size_t nl = t.find('\n', pos);
        std::string line = t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.compare(0, prefix.size(), prefix) == 0)
            line = prefix + "<...>";
        out += line;
        if (nl == std::string::npos)
            break;
        out += '\n';
        pos = nl + 1;
    }
    return out;
}

std::string first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    std::ostringstream os;
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; i++) {
        if (a[i] != b[i]) {
            char line[128];
            std::snprintf(line, sizeof line, "first difference at offset %zu (0x%zx): %02x vs %02x", i, i,
                          a[i], b[i]);
            os << line;
            return os.str();
        }
    }
    // Reached only when the shorter input is a prefix of the longer.
    if (a.size() != b.size())
        os << "lengths differ: " << a.size() << " vs " << b.size();
    else
        os << "identical";
    return os.str();
}

void encode_event(const io_event& ev, const void* data, std::string* out)
{
    uint8_t head[11];
    head[0] = uint8_t(ev.kind);
    std::memcpy(head + 1, &ev.handle, 2);
    std::memcpy(head + 3, &ev.offset, 4);
    // Other kinds store length 0, so no data bytes follow and `data` is not read.
    uint32_t len = ev.kind == io_event::WRITE ? ev.length : 0;
    std::memcpy(head + 7, &len, 4);
    out->append(reinterpret_cast<const char*>(head), sizeof head);
    if (len)
        out->append(static_cast<const char*>(data), len);
}

std::vector<io_record> decode_events(const std::string& raw)
{
    std::vector<io_record> events;
    size_t at = 0;
    while (at + 11 <= raw.size()) {
        io_record e;
        e.kind = io_event::kind_t(uint8_t(raw[at]));
        std::memcpy(&e.handle, &raw[at + 1], 2);
        std::memcpy(&e.offset, &raw[at + 3], 4);
        uint32_t len;
        std::memcpy(&len, &raw[at + 7], 4);
        at += 11;
        // A record cut short ends the decoding; the whole ones before it are kept.
        if (at + len > raw.size())
            break;
        e.data.assign(raw.begin() + long(at), raw.begin() + long(at + len));
        at += len;
        events.push_back(std::move(e));
    }
    return events;
}

bool host_can_reserve()
{
    std::string path = scratch_dir() + "/probe";
    int16_t h = -1;
    if (dos_creat(path.c_str(), &h) != 0)
        return false;
    int16_t err = dos_reserve(h, 0, 4096);
    dos_close(h);
    return err == 0;
}

}  // namespace e2e

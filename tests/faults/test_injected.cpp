// Every failure the host can produce, injected: for a full DVTRIM run (one
// cluster to move; 12- and 16-bit FAT) and a full DVGROW run, the Nth call
// of every kind of platform service fails (reads and writes also as a
// one-byte short transfer), for every N the clean run makes.  Each run must
// print its clean transcript up to the failing operation's own line, then
// exactly that operation's line and its callers' lines, end with the
// failure status, and leave the volume file in a state the failure tables
// allow for that step (or a better one); never a crash, a hang or a
// sanitizer report (the tools never write to standard error, so anything
// there is one).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "programs/dvgrow/dvgrow.h"
#include "programs/dvtrim/dvtrim.h"
#include "tests/faults/fixtures.h"
#include "tests/faults/generator.h"
#include "tests/faults/states.h"
#include "tests/faults/support.h"

namespace {

using ft::bytes;

// A chain: the failing operation's own line and its callers' lines, as the
// whole end of the transcript ("%s" is the path, "%n" a decimal number),
// with the states the file may then be in.
struct chain {
    std::string text;
    std::vector<const ft::state_spec*> states;
};

// Where `pattern` matches the end of `out`, or npos.
size_t match_tail(const std::string& out, const std::string& pattern, const std::string& path)
{
    std::vector<std::string> pieces;  // "\x01" stands for a number
    std::string lit;
    for (size_t i = 0; i < pattern.size(); i++) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'n')) {
            if (pattern[i + 1] == 's') {
                lit += path;
            } else {
                pieces.push_back(lit);
                pieces.push_back("\x01");
                lit.clear();
            }
            i++;
        } else {
            lit += pattern[i];
        }
    }
    pieces.push_back(lit);
    size_t end = out.size();
    for (size_t k = pieces.size(); k-- > 0;) {
        const std::string& p = pieces[k];
        if (p == "\x01") {
            size_t s = end;
            while (s > 0 && out[s - 1] >= '0' && out[s - 1] <= '9')
                s--;
            if (s == end)
                return std::string::npos;
            end = s;
        } else {
            if (end < p.size() || out.compare(end - p.size(), p.size(), p) != 0)
                return std::string::npos;
            end -= p.size();
        }
    }
    return end;
}

const std::string SF = "ERROR: Shrink failed on %s\n";
const ft::state_spec* const U = &ft::TRIM_UNCHANGED;

const std::vector<chain> trim_chains = {
    {"ERROR: Mode failed on %s\n" + SF, {U, &ft::TRIM_DONE}},
    {"ERROR: Open failed on %s\n", {U}},
    {"ERROR: Open failed on %s\n" + SF, {U}},
    {"ERROR: Seek to end failed\n", {U}},
    {"ERROR: Malloc failed\nERROR: Compile Driveinfo failed\n" + SF, {U}},
    {"ERROR: Seek Drive Struct failed\nERROR: Compile Driveinfo failed\n" + SF, {U}},
    {"ERROR: Read Drive Struct read failed 20\nERROR: Compile Driveinfo failed\n" + SF, {U}},
    {"ERROR: Read Drive Struct EOF found\nERROR: Compile Driveinfo failed\n" + SF, {U}},
    {"ERROR: dos_allocmem failed\nERROR: Compile RBT list failed\n" + SF, {U}},
    {"ERROR: Read RBT failed\nERROR: Compile RBT list failed\n" + SF, {U}},
    {"ERROR: Read 2nd RBT failed\nERROR: Compile RBT list failed\n" + SF, {U}},
    {"ERROR: Frag Malloc failed\nERROR: ALLOC FRAG failed\nERROR: Compile RBT list failed\n" + SF, {U}},
    {"ERROR: free Malloc failed\n\nERROR: Allocating fre frag list \n"
     "Warning: Remove %n Kbytes worth of files for a total of %n Kbytes free space \n" + SF,
     {U}},
    {"ERROR: Malloc failed\nERROR: Compile FAT failed\n" + SF, {U}},
    {"ERROR: Read FAT failed\nERROR: Compile FAT failed\n" + SF, {U}},
    {"ERROR: free Malloc failed\n\nERROR: Allocating fre frag list \n"
     "\nWarning File too fragmented run Defragment\nERROR: Move frag failed\n" + SF,
     {&ft::TRIM_MOVE}},
    {"ERROR: tmpbuffer Malloc failed\n\nERROR: Could not move sectors\nERROR: Move frag failed\n" + SF,
     {&ft::TRIM_MOVE}},
    {"ERROR: Read RBT failed\n\nERROR: Could not move sectors\nERROR: Move frag failed\n" + SF, {&ft::TRIM_MOVE}},
    // after the move, the drive table, the FAT, or the cut
    {"ERROR: Commit failed on %s\n" + SF, {&ft::TRIM_MOVE, &ft::TRIM_FAT, &ft::TRIM_CUT, &ft::TRIM_DONE}},
    {"ERROR: Write RBT failed\nERROR: FlushRBT failed\n" + SF, {&ft::TRIM_RBT}},
    {"ERROR: Write drivetable failed\nERROR: Flush drivetable failed\n" + SF, {&ft::TRIM_TABLE}},
    {"ERROR: Write FAT failed\nERROR: Flush FAT failed\n" + SF, {&ft::TRIM_FAT}},
    {"ERROR: Open failed\n" + SF, {&ft::TRIM_CUT}},
    {"ERROR:  Update size failed\n" + SF, {&ft::TRIM_CUT}},
};

const std::string UF = "ERROR:  Update size failed\n";
const ft::state_spec* const GU = &ft::GROW_UNCHANGED;
const ft::state_spec* const GR = &ft::GROW_RESIZE;

const std::vector<chain> grow_chains = {
    {"ERROR: Open failed on %s\n", {GU}},
    {"ERROR: Seek to end failed\n", {GU}},
    {"ERROR: Malloc failed\nERROR: Compile Driveinfo failed\n", {GU}},
    {"ERROR: Seek Drive Struct failed\nERROR: Compile Driveinfo failed\n", {GU}},
    {"ERROR: Read Drive Struct read failed 20\nERROR: Compile Driveinfo failed\n", {GU}},
    {"ERROR: Read Drive Struct EOF found\nERROR: Compile Driveinfo failed\n", {GU}},
    // the room check before the drive table is written, or the one of the fill
    {"ERROR: _dos_getdiskfree\n", {GU, GR}},
    {"ERROR: Trying to expand past disk end\n", {GU, GR}},
    {"ERROR: Write drivetable failed\nERROR: Flush drivetable failed\n", {&ft::GROW_TABLE}},
    {"ERROR: Open failed on %s\n" + UF, {GR}},
    {"ERROR: Seek to end failed\n" + UF, {GR}},
    {"ERROR: Frag Calloc failed\n" + UF, {GR}},
    {"ERROR: Write tmpbuffer failed\n" + UF, {GR}},
    {UF, {GR}},
    // the commit of the drive table (the length still the old one), or of
    // the fill or the cut with the folder (the new length)
    {"ERROR: Commit failed on %s\n", {GR}},
    // check 2's look at the clusters in use before the cut
    {"ERROR: dos_allocmem failed\nERROR: Check of the clusters in use failed\n", {GU}},
    {"ERROR: Read RBT failed\nERROR: Check of the clusters in use failed\n", {GU}},
    {"ERROR: Read 2nd RBT failed\nERROR: Check of the clusters in use failed\n", {GU}},
    {"ERROR: Check of the clusters in use failed\n", {GU}},
};

struct program_case {
    const char* name;
    ft::program_main main;
    std::string size_kb;
    bytes before;
    const std::vector<chain>* chains;
    const ft::state_spec* done;
    bool trim;
    std::string input = "";                // the answers
    std::vector<ft::fault_spec> base = {};  // armed in every run, the clean one too
};

struct counts {
    unsigned injected = 0, states = 0;
};

bool is_prefix(const std::string& p, const std::string& s) { return s.compare(0, p.size(), p) == 0; }

// The verdict on one injected run: "" or what is wrong.
std::string judge(const program_case& pc, const std::string& path, const ft::run_result& clean,
                  const bytes& after, const ft::run_result& r, int kind)
{
    if (r.status >= 128)
        return "ended by signal " + std::to_string(r.status - 128) + " (crash or hang)";
    if (!r.err.empty())
        return "wrote to standard error (a sanitizer report?):\n" + r.err;
    bytes file = vb::read_file(path);
    struct stat st;
    bool ro = stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
    if (r.status == 0) {
        if (r.out != clean.out)
            return "status 0 but the transcript differs from the clean run's";
        if (!ro && kind != FAULT_ATTR)
            return "status 0 but the file is not read-only";
        return ft::check_state(file, pc.before, after, *pc.done);
    }
    if (r.status != 1)
        return "exit status " + std::to_string(r.status) + ", want 1";
    const chain* best = nullptr;
    size_t best_at = std::string::npos;
    for (const chain& c : *pc.chains) {
        size_t at = match_tail(r.out, c.text, path);
        if (at != std::string::npos && is_prefix(r.out.substr(0, at), clean.out) &&
            (!best || at < best_at)) {
            best = &c;
            best_at = at;
        }
    }
    if (!best)
        return "the transcript does not end with a failing operation's line and its callers' lines";
    std::string why;
    for (const ft::state_spec* s : best->states) {
        std::string e = ft::check_state(file, pc.before, after, *s);
        if (e.empty())
            return "";
        why += std::string("\n  not ") + s->name + ": " + e;
    }
    return "file state after the failure:" + why;
}

// Totals over every sweep this process ran, printed when it ends.
counts grand_total;
struct print_totals : ::testing::Environment {
    void TearDown() override
    {
        if (grand_total.injected)
            std::printf("all sweeps: %u failures injected, %u states checked\n", grand_total.injected,
                        grand_total.states);
    }
};
::testing::Environment* const totals_env = ::testing::AddGlobalTestEnvironment(new print_totals);

void sweep(const program_case& pc, counts& total)
{
    std::string path = ft::scratch() + "/" + pc.name + ".dsk";
    auto prepare = [&] {
        chmod(path.c_str(), 0644);
        ASSERT_TRUE(vb::write_file(path, pc.before));
        chmod(path.c_str(), 0444);  // the run must clear it
    };
    std::vector<std::string> argv = {pc.name, path, pc.size_kb};
    prepare();
    ft::run_result clean = ft::run_main(pc.main, argv, pc.input, pc.base);
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    ASSERT_TRUE(clean.returned);
    bytes after = vb::read_file(path);
    struct stat st;
    bool ro = stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
    std::string e = pc.trim ? integrity::check_trimmed(pc.before, after, ro) : integrity::check_grown(pc.before, after, ro);
    ASSERT_EQ(e, "") << "the clean run's result breaks the integrity rules\n" << clean.out;
    counts here;
    for (int kind = 0; kind < FAULT_KIND_COUNT; kind++) {
        bool taken = false;
        for (const ft::fault_spec& b : pc.base)
            taken = taken || b.kind == kind;
        for (uint32_t n = 1; n <= clean.calls[kind] && !taken; n++) {
            std::vector<int32_t> shorts = {-1};
            if (kind == FAULT_READ || kind == FAULT_WRITE)
                shorts.push_back(1);
            for (int32_t sc : shorts) {
                prepare();
                ft::fault_spec f;
                f.kind = kind;
                f.nth = n;
                f.short_count = sc;
                std::vector<ft::fault_spec> faults = pc.base;
                faults.push_back(f);
                ft::run_result r = ft::run_main(pc.main, argv, pc.input, faults, false, 30);
                here.injected++;
                std::string why = judge(pc, path, clean, after, r, kind);
                if (why.empty())
                    here.states++;
                EXPECT_EQ(why, "") << pc.name << ": " << ft::kind_name(kind) << " call " << n << " of "
                                   << clean.calls[kind] << (sc >= 0 ? " (short, 1 byte)" : "")
                                   << "\n--- transcript:\n" << r.out << "\n--- clean transcript:\n" << clean.out;
            }
        }
    }
    std::printf("%s: %u failures injected, %u states checked\n", pc.name, here.injected, here.states);
    total.injected += here.injected;
    total.states += here.states;
    grand_total.injected += here.injected;
    grand_total.states += here.states;
}

program_case make_case(int which)
{
    switch (which) {
    case 0:
        return {"dvtrim-fat12", dvtrim_main, fx::trim_kb(false), fx::trim_volume(false).bytes, &trim_chains,
                &ft::TRIM_DONE, true};
    case 1:
        return {"dvtrim-fat16", dvtrim_main, fx::trim_kb(true), fx::trim_volume(true).bytes, &trim_chains,
                &ft::TRIM_DONE, true};
    case 2:
        return {"dvgrow", dvgrow_main, fx::grow_kb(), fx::grow_volume().bytes, &grow_chains, &ft::GROW_DONE, false};
    case 3: {
        // the host cannot reserve: the fill writes its chunks
        program_case pc = {"dvgrow-chunks", dvgrow_main, fx::grow_kb(), fx::grow_volume().bytes, &grow_chains,
                           &ft::GROW_DONE, false};
        ft::fault_spec no_reserve;
        no_reserve.kind = FAULT_SETLEN;
        no_reserve.nth = 1;
        pc.base.push_back(no_reserve);
        return pc;
    }
    case 6: {
        // the file is longer than its drive table says: the size
        // disagreement answered Y, then the trim from the file's length
        program_case pc = {"dvtrim-adjusted", dvtrim_main, fx::trim_kb(false), fx::trim_volume(false).bytes,
                           &trim_chains, &ft::TRIM_DONE, true};
        pc.before.resize(pc.before.size() + 3 * 512, 0x5A);
        pc.input = "y\n";
        return pc;
    }
    case 5:
        return {"dvtrim-large-tables", dvtrim_main, "100", fx::large_table_volume().bytes, &trim_chains,
                &ft::TRIM_DONE, true};
    default: {
        program_case pc = {"dvgrow-cut", dvgrow_main, "10", fx::oversized_volume().bytes, &grow_chains,
                           &ft::GROW_DONE, false};
        pc.input = "y\n";
        return pc;
    }
    }
}

class InjectedFailures : public ::testing::TestWithParam<int> {};

TEST_P(InjectedFailures, EveryCallOfEveryKind)
{
    counts total;
    sweep(make_case(GetParam()), total);
    EXPECT_GT(total.injected, 0u);
}

std::string run_name(const ::testing::TestParamInfo<int>& i)
{
    static const char* const names[] = {"Dvtrim12BitFat", "Dvtrim16BitFat", "Dvgrow", "DvgrowChunkedFill",
                                        "DvgrowCheck2Cut", "DvtrimLargeTables", "DvtrimSizeDisagreementAnsweredY"};
    return names[i.param];
}

INSTANTIATE_TEST_SUITE_P(Runs, InjectedFailures, ::testing::Values(0, 1, 2, 3, 4, 5, 6), run_name);

// The same sweep on generated volumes (random geometry, fragmentation and
// FAT width) whose clean trim moves a cluster: the first two such volumes
// of each of four ranges of seeds.
class InjectedOnRandomVolumes : public ::testing::TestWithParam<uint32_t> {};

TEST_P(InjectedOnRandomVolumes, EveryCallOfEveryKind)
{
    counts total;
    unsigned swept = 0;
    std::string probe = ft::scratch() + "/probe-" + std::to_string(GetParam()) + ".dsk";
    for (uint32_t seed = 1001 + GetParam() * 100; seed <= 1100 + GetParam() * 100 && swept < 2; seed++) {
        gen::generated c = gen::make_case(seed);
        chmod(probe.c_str(), 0644);
        ASSERT_TRUE(vb::write_file(probe, c.file));
        ft::run_result r = ft::run_main(dvtrim_main, {"dvtrim", probe, c.size_kb}, c.answers);
        bytes after = vb::read_file(probe);
        ft::layout l = ft::layout_of(c.file);
        if (r.status != 0 ||
            std::equal(c.file.begin() + l.rbt_off, c.file.begin() + l.rbt_off + l.rbt_len, after.begin() + l.rbt_off))
            continue;  // a refusal, or nothing moved
        std::string name = "dvtrim-seed-" + std::to_string(seed);
        program_case pc = {name.c_str(), dvtrim_main, c.size_kb, c.file, &trim_chains, &ft::TRIM_DONE, true};
        pc.input = c.answers;
        SCOPED_TRACE(c.summary);
        sweep(pc, total);
        swept++;
    }
    EXPECT_EQ(swept, 2u) << "too few generated volumes whose trim moves a cluster";
}

INSTANTIATE_TEST_SUITE_P(Seeds, InjectedOnRandomVolumes, ::testing::Range(0u, 4u));

}  // namespace

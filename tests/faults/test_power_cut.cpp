// Power cuts: the writes, commits and length changes that reach the host
// during a DVTRIM run that moves a cluster (12- and 16-bit FAT) and during
// DVGROW runs (a fill, and check 2's cut) are recorded; every prefix of
// that sequence is replayed onto a copy of the original file, a power cut
// after each step.  What the disk
// holds then depends on which of the changes since the last commit it had
// written: every subset of them is tried (all kept, all dropped, and every
// mixture, as a disk that reorders its writes may leave).  Every resulting
// file must be
//   - the original (a volume with the same drive table, FAT and length, an
//     RBT that is the old or the new one, and free sectors possibly
//     overwritten by the copy), or
//   - the finished result, or
//   - a file on which the next run reports the size disagreement;
// and in every case every live cluster's data must be readable, byte for
// byte, where its RBT entry names it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "programs/dvgrow/dvgrow.h"
#include "programs/dvtrim/dvtrim.h"
#include "tests/faults/fixtures.h"
#include "tests/faults/generator.h"
#include "tests/faults/support.h"

namespace {

using ft::bytes;

bool same_range(const bytes& a, const bytes& b, size_t lo, size_t hi)
{
    return a.size() >= hi && b.size() >= hi && std::memcmp(&a[lo], &b[lo], hi - lo) == 0;
}

// The original volume, as far as its contents go.
bool original_volume(const bytes& f, const bytes& before, const bytes& after)
{
    if (f.size() != before.size())
        return false;
    ft::layout l = ft::layout_of(before);
    if (!same_range(f, before, 0, 247) || !same_range(f, before, l.fat_off, l.fat_off + l.fat_len))
        return false;
    bool rbt_old = same_range(f, before, l.rbt_off, l.rbt_off + l.rbt_len);
    bool rbt_new = after.size() >= l.rbt_off + l.rbt_len && same_range(f, after, l.rbt_off, l.rbt_off + l.rbt_len);
    return rbt_old || rbt_new;
}

struct power_case {
    const char* name;
    ft::program_main main;
    std::string size_kb;
    bytes before;
    const char* disagreement;  // the next run's warning
    std::string input = "";    // the answers of the recorded run
};

struct tally {
    unsigned prefixes = 0, files = 0;
    std::map<std::string, unsigned> kinds;
};

void power_cuts(const power_case& pc, tally& total)
{
    std::string path = ft::scratch() + "/" + pc.name + ".dsk";
    chmod(path.c_str(), 0644);
    ASSERT_TRUE(vb::write_file(path, pc.before));
    ft::run_result r = ft::run_main(pc.main, {pc.name, path, pc.size_kb}, pc.input, {}, true);
    ASSERT_EQ(r.status, 0) << r.out;
    bytes after = vb::read_file(path);
    ASSERT_FALSE(r.events.empty());
    ASSERT_EQ(ft::replay(pc.before, r.events, r.events.size(), {}), after)
        << "the recorded sequence does not rebuild the result";

    std::string probe = ft::scratch() + "/" + pc.name + "-next.dsk";
    tally here;
    for (size_t k = 0; k <= r.events.size(); k++) {
        here.prefixes++;
        // the changes since the last commit
        std::vector<size_t> loose;
        for (size_t i = 0; i < k; i++) {
            if (r.events[i].kind == io_event::COMMIT)
                loose.clear();
            else
                loose.push_back(i);
        }
        ASSERT_LE(loose.size(), 12u) << "too many unsynced changes to try every subset";
        for (uint32_t mask = 0; mask < (1u << loose.size()); mask++) {
            std::vector<bool> dropped(k, false);
            for (size_t j = 0; j < loose.size(); j++)
                if (mask & (1u << j))
                    dropped[loose[j]] = true;
            bytes f = ft::replay(pc.before, r.events, k, dropped);
            here.files++;
            std::string where = std::string(pc.name) + ": cut after " + std::to_string(k) + " of " +
                                std::to_string(r.events.size()) + " steps, unsynced dropped mask " +
                                std::to_string(mask);
            EXPECT_EQ(integrity::clusters_intact(f), "") << where;
            std::string kind;
            if (f == pc.before)
                kind = "original";
            else if (f == after)
                kind = "finished";
            else if (original_volume(f, pc.before, after))
                kind = "original (copy in free sectors or RBT naming it)";
            else {
                chmod(probe.c_str(), 0644);
                ASSERT_TRUE(vb::write_file(probe, f));
                ft::run_result next = ft::run_main(pc.main, {pc.name, probe, "0"}, "n");
                if (next.out.find(pc.disagreement) != std::string::npos)
                    kind = "size disagreement";
                else
                    ADD_FAILURE() << where << ": neither the original, nor finished, nor a size disagreement"
                                  << "\n--- next run:\n" << next.out << "\n" << ft::diff(f, pc.before);
            }
            here.kinds[kind]++;
        }
    }
    std::printf("%s: %u prefixes checked, %u files (", pc.name, here.prefixes, here.files);
    for (const auto& kv : here.kinds)
        std::printf(" %s: %u;", kv.first.c_str(), kv.second);
    std::printf(" )\n");
    total.prefixes += here.prefixes;
    total.files += here.files;
}

TEST(PowerCuts, EveryPrefixOfTheWriteSequence)
{
    tally total;
    std::vector<power_case> cases = {
        {"dvtrim-fat12", dvtrim_main, fx::trim_kb(false), fx::trim_volume(false).bytes,
         "\n\n\tWarning: Files size does not match."},
        {"dvtrim-fat16", dvtrim_main, fx::trim_kb(true), fx::trim_volume(true).bytes,
         "\n\n\tWarning: Files size does not match."},
        {"dvtrim-large-tables", dvtrim_main, "100", fx::large_table_volume().bytes,
         "\n\n\tWarning: Files size does not match."},
        {"dvgrow", dvgrow_main, fx::grow_kb(), fx::grow_volume().bytes,
         "\n\n\tWarning: Files size does not match ADJUST ???[Y/N]"},
        // check 2's cut: the smaller drive table committed before the cut
        {"dvgrow-cut", dvgrow_main, "10", fx::oversized_volume().bytes,
         "\n\n\tWarning: Files size does not match ADJUST ???[Y/N]", "y\n"},
    };
    for (const power_case& pc : cases)
        power_cuts(pc, total);
    std::printf("%u prefixes checked (%u files)\n", total.prefixes, total.files);
}

// The same on generated volumes whose trim moves a cluster (the first ten
// of seeds 2001 on).
TEST(PowerCuts, GeneratedVolumesThatMoveACluster)
{
    tally total;
    unsigned done = 0;
    std::string probe = ft::scratch() + "/power-probe.dsk";
    for (uint32_t seed = 2001; seed < 2400 && done < 10; seed++) {
        gen::generated c = gen::make_case(seed);
        chmod(probe.c_str(), 0644);
        ASSERT_TRUE(vb::write_file(probe, c.file));
        ft::run_result r = ft::run_main(dvtrim_main, {"dvtrim", probe, c.size_kb}, c.answers);
        bytes after = vb::read_file(probe);
        ft::layout l = ft::layout_of(c.file);
        if (r.status != 0 ||
            std::equal(c.file.begin() + l.rbt_off, c.file.begin() + l.rbt_off + l.rbt_len, after.begin() + l.rbt_off))
            continue;
        std::string name = "dvtrim-seed-" + std::to_string(seed);
        power_case pc = {name.c_str(), dvtrim_main, c.size_kb, c.file, "\n\n\tWarning: Files size does not match.",
                         c.answers};
        SCOPED_TRACE(c.summary);
        power_cuts(pc, total);
        done++;
    }
    EXPECT_EQ(done, 10u);
    std::printf("%u prefixes checked (%u files)\n", total.prefixes, total.files);
}

}  // namespace

// The use of space: the live data's sectors, then the free runs between
// them, in one pass where the live list lies in sector order.
#include "volume/inspect/space.h"

#include <algorithm>

namespace {

// No start sector reaches past this: 20 bits of start, 63 sectors of count.
constexpr uint32_t addressable_sectors = RBT_START_MASK + 1u + RBT_COUNT_MASK;

// A bit per sector 0 .. mapped - 1 set where live data lies, by 64-bit
// words; bit `mapped` is set as well and the bits after it stay clear, so
// that the scans for a set and for a clear bit each end without a bound.
struct sector_bits {
    std::vector<uint64_t> words;
    uint32_t mapped = 0;
};

// Set bits from .. to - 1, fewer than 64 of them (a count has 6 bits):
// within one word or across two.
static_assert(RBT_COUNT_MASK < 64, "an entry's sectors lie in at most two words");
inline void set_bits(uint64_t* words, uint32_t from, uint32_t to)
{
    uint32_t bit = from % 64u, n = to - from;
    uint64_t ones = (uint64_t(1) << n) - 1u;
    words[from / 64u] |= ones << bit;
    if (bit + n > 64u)
        words[from / 64u + 1u] |= ones >> (64u - bit);
}

// The first bit at or after `from` (at most `mapped`) that is set, or
// (FLIP all ones) clear.
template <uint64_t FLIP>
inline uint32_t next_bit(const uint64_t* words, uint32_t from)
{
    uint32_t w = from / 64u;
    uint64_t x = (words[w] ^ FLIP) & (~uint64_t(0) << (from % 64u));
    while (!x)
        x = words[++w] ^ FLIP;
    return w * 64u + uint32_t(__builtin_ctzll(x));
}

// The sectors that live data covers, below `mapped`.
void mark_live(const volume_record& rec, uint32_t mapped, sector_bits* used)
{
    used->mapped = mapped;
    used->words.assign(mapped / 64u + 2u, 0);
    uint64_t* const words = used->words.data();
    for (const live_extent& x : rec.live) {
        uint32_t to = std::min<uint32_t>(x.start_sector + x.sector_count, mapped);
        if (x.start_sector < to)
            set_bits(words, x.start_sector, to);
    }
    set_bits(words, mapped, mapped + 1u);
}

// The free runs as they are found, and the histogram's buckets: bucket k
// holds runs of 2^k .. 2^(k+1) - 1 sectors.
struct run_tally {
    uint32_t runs = 0, sectors = 0, largest = 0, first = 0;
    uint32_t above_first = 0;  // sectors of live data starting past the first run
    uint32_t bucket_runs[32] = {};
    uint64_t bucket_sectors[32] = {};
};

inline void note_run(run_tally* t, uint32_t start, uint32_t n)
{
    if (t->runs == 0)
        t->first = start;
    t->runs++;
    t->sectors += n;
    t->largest = std::max(t->largest, n);
    uint32_t k = 31u - uint32_t(__builtin_clz(n));
    t->bucket_runs[k]++;
    t->bucket_sectors[k] += n;
}

// The free runs of data .. total - 1 (data below `used.mapped`): those
// sectors of it that no live data covers; past `mapped` all are free.
void find_runs(const sector_bits& used, uint32_t data, uint32_t total, run_tally* t)
{
    const uint64_t* const words = used.words.data();
    const uint32_t mapped = used.mapped;
    uint32_t s = data;
    while ((s = next_bit<~uint64_t(0)>(words, s)) < mapped) {
        uint32_t e = next_bit<0>(words, s);
        if (e == mapped) {
            note_run(t, s, total - s);
            return;
        }
        note_run(t, s, e - s);
        s = e;
    }
    if (mapped < total)
        note_run(t, mapped, total - mapped);
}

// The same when the entries with data lie in sector order, as an RBT mostly
// is: the runs lie between them, found in one pass, and the live data past
// the first run is that of the entries after it.
// 0, and nothing noted, when they do not.
bool runs_in_order(const volume_record& rec, uint32_t data, uint32_t total, run_tally* t)
{
    uint32_t covered = data;  // the sectors from data up to it are in use or noted
    uint32_t prev_start = 0;
    for (const live_extent& x : rec.live) {
        if (!x.sector_count)
            continue;
        if (x.start_sector < prev_start) {
            *t = run_tally{};
            return false;
        }
        prev_start = x.start_sector;
        if (x.start_sector > covered && covered < total)
            note_run(t, covered, std::min(x.start_sector, total) - covered);
        if (t->runs)
            t->above_first += x.sector_count;
        covered = std::max<uint32_t>(covered, x.start_sector + x.sector_count);
    }
    if (covered < total)
        note_run(t, covered, total - covered);
    return true;
}

}  // namespace

void measure_space(const volume_record& rec, space_use* use)
{
    *use = space_use{};
    const drive_table& t = rec.table;
    const uint32_t data = t.data_sector_offset;
    const uint32_t total = t.total_disk_sectors;
    use->data_end = total;
    use->live_clusters = uint32_t(rec.live.size());
    use->deleted_clusters = rec.deleted_entries;
    if (total <= data)
        return;
    run_tally tally;
    if (!runs_in_order(rec, data, total, &tally)) {
        // No live data reaches past the sectors a start sector can address.
        sector_bits used;
        mark_live(rec, std::min<uint32_t>(total, addressable_sectors), &used);
        find_runs(used, data, total, &tally);
        if (tally.runs)
            for (const live_extent& x : rec.live)
                if (x.start_sector > tally.first)
                    tally.above_first += x.sector_count;
    }
    use->free_runs = tally.runs;
    use->free_sectors = tally.sectors;
    use->largest_free_run = tally.largest;
    use->first_free_sector = tally.first;
    use->sectors_in_use = total - data - tally.sectors;
    for (uint32_t k = 0; k < 32; k++) {
        if (tally.bucket_runs[k])
            use->histogram.push_back(free_run_bucket{1u << k, k == 31 ? 0xFFFFFFFFu : (2u << k) - 1u,
                                                     tally.bucket_runs[k], tally.bucket_sectors[k]});
    }
    use->live_sectors_above_first_free = tally.above_first;
}

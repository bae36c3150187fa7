// The sector set and the free-run index: what is done once a run or once a
// batch (the per-move work is inline in the header).
#include "volume/pack/bitset.h"

void sector_bits::size_for(uint32_t sectors) { words.assign(sectors / 64u + 2u, 0); }

void sector_bits::mark(uint32_t start, uint32_t count, bool on)
{
    // to a word's end, whole words, the rest
    const uint32_t head = std::min<uint32_t>(count, (64u - (start & 63u)) & 63u);
    if (head) {
        mark_short(start, head, on);
        start += head;
        count -= head;
    }
    for (; count >= 64u; start += 64u, count -= 64u)
        words[start >> 6] = on ? ~uint64_t(0) : 0;
    if (count)
        mark_short(start, count, on);
}

void free_space::load(uint32_t data_start, uint32_t tracked, uint32_t line_at, uint32_t write_end)
{
    free.size_for(tracked);
    given.size_for(tracked);
    writable = std::min(tracked, write_end);
    if (writable > data_start)
        free.mark(data_start, writable - data_start, true);
    limit = std::min<uint32_t>(writable, RBT_SECTOR_LIMIT);
    line = line_at;
}

void free_space::new_batch()
{
    if (lowest_given == PACK_NOWHERE)
        return;
    for (uint32_t w = lowest_given >> 6; w <= last_given_word; w++) {
        free.words[w] |= given.words[w];
        given.words[w] = 0;
    }
    last_given_word = 0;
    lower_marks(lowest_given);
    lowest_given = PACK_NOWHERE;
}

void free_space::lower_marks(uint32_t sector)
{
    const uint32_t low = sector > PACK_MOST_SECTORS ? sector - PACK_MOST_SECTORS : 0;
    for (auto& per_from : mark)
        for (uint32_t& m : per_from)
            m = std::min(m, low);
}

uint32_t free_space::run_end_after(uint32_t from, uint64_t n, uint32_t end) const
{
    // the word that holds the n-th free sector, by the free sectors of each
    const std::vector<uint64_t>& words = free.words;
    uint32_t w = from >> 6;
    uint64_t bits = words[w] & (~uint64_t(0) << (from & 63u));
    for (;;) {
        const uint32_t in_word = uint32_t(__builtin_popcountll(bits));
        if (in_word >= n)
            break;
        n -= in_word;
        if (++w * 64u >= end)
            return end;
        bits = words[w];
    }
    while (--n > 0)
        bits &= bits - 1u;
    const uint32_t sector = w * 64u + uint32_t(__builtin_ctzll(bits));
    if (sector >= end)
        return end;
    // the first sector past it that is not free
    uint64_t taken = ~words[w] & (~uint64_t(0) << (sector & 63u));
    while (taken == 0) {
        if (++w * 64u >= end)
            return end;
        taken = ~words[w];
    }
    return std::min(end, w * 64u + uint32_t(__builtin_ctzll(taken)));
}

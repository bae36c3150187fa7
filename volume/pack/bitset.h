// Sectors a bit each (sector_bits), and the planner's index of the free
// runs over them (free_space): the lowest run of a size found from a mark
// per size, sectors taken from it as moves are planned and given back to it
// batch by batch.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "volume/format/rbt.h"

enum : uint32_t {
    PACK_NOWHERE = 0xFFFFFFFFu,          // no sector, no position
    PACK_MOST_SECTORS = RBT_COUNT_MASK,  // the most sectors a cluster holds
};

// A set of sectors, one bit each, in 64-bit words; one word past the last
// always 0, so that a stretch of up to 64 sectors is read from two words.
struct sector_bits {
    std::vector<uint64_t> words;

    // Room for sectors 0 .. sectors - 1, none in the set.
    void size_for(uint32_t sectors);
    void put(uint32_t s) { words[s >> 6] |= uint64_t(1) << (s & 63u); }
    void drop(uint32_t s) { words[s >> 6] &= ~(uint64_t(1) << (s & 63u)); }

    // Set (or clear) the sectors [start, start + count).
    void mark(uint32_t start, uint32_t count, bool on);
    // The same of at most 63 sectors: two words at the most.
    void mark_short(uint32_t start, uint32_t count, bool on)
    {
        const uint32_t w = start >> 6, bit = start & 63u;
        const uint64_t m = (uint64_t(1) << count) - 1u;
        const uint64_t low = m << bit;
        if (on)
            words[w] |= low;
        else
            words[w] &= ~low;
        if (bit + count > 64u) {
            const uint64_t high = m >> (64u - bit);
            if (on)
                words[w + 1] |= high;
            else
                words[w + 1] &= ~high;
        }
    }

    // 1 when any of the sectors [start, start + count) is in the set.
    bool any(uint32_t start, uint32_t count) const
    {
        while (count > 0) {
            uint32_t bit = start & 63u, n = std::min<uint32_t>(count, 64u - bit);
            uint64_t mask = (n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1u) << bit;
            if (words[start >> 6] & mask)
                return true;
            start += n;
            count -= n;
        }
        return false;
    }

    // The 64 sectors from `s` on, the lowest in bit 0.
    uint64_t from(uint32_t s) const
    {
        uint32_t w = s >> 6, bit = s & 63u;
        return words[w] >> bit | (words[w + 1] << 1) << (63u - bit);
    }

    // The lowest sector of the set at or above `s`, or PACK_NOWHERE.
    uint32_t next(uint32_t s) const
    {
        uint32_t w = s >> 6;
        if (w >= words.size())
            return PACK_NOWHERE;
        uint64_t m = words[w] & (~uint64_t(0) << (s & 63u));
        while (m == 0) {
            if (++w == words.size())
                return PACK_NOWHERE;
            m = words[w];
        }
        return w * 64u + uint32_t(__builtin_ctzll(m));
    }

    // The highest sector of the set below `s` (at most the end of the
    // words), or PACK_NOWHERE.
    uint32_t before(uint32_t s) const
    {
        if (s == 0)
            return PACK_NOWHERE;
        uint32_t w = (s - 1u) >> 6;
        uint64_t m = words[w] & (~uint64_t(0) >> (63u - ((s - 1u) & 63u)));
        while (m == 0) {
            if (w == 0)
                return PACK_NOWHERE;
            m = words[--w];
        }
        return w * 64u + 63u - uint32_t(__builtin_clzll(m));
    }
};

// The free sectors of the data area, a bit each; a run is a stretch of free
// sectors as long as it goes.  The sectors tracked end at the volume's end
// or 64 past RBT_SECTOR_LIMIT, whichever comes first: no run that starts at
// or past that limit is handed out (no RBT entry can name its start), and a
// run that starts below it and reaches the end tracked is longer than any
// cluster either way.
//
// The lowest run of at least n sectors that starts at or above 0, and at or
// above the pack line, is looked for from a mark per n below which no such
// run starts: taking sectors only shortens runs, so a mark holds for the
// rest of a batch (and once the run found at a mark is taken from its head,
// the mark moves past the sectors taken); the sectors a batch gives back
// lower every mark to 63 below the lowest of them (a run that starts
// further below was already long enough).  Those sectors are gathered in a
// set of their own as the batch's moves are planned and join the free ones
// when the batch closes.
struct free_space {
    sector_bits free;
    sector_bits given;                          // given back by the batch being planned
    uint32_t last_given_word = 0;               // the last word of `given` with a sector in it
    uint32_t limit = 0;                         // runs start below it
    uint32_t writable = 0;                      // no sector at or past it is free (the file-size limit)
    uint32_t line = 0;                          // the second `from` with marks of its own
    uint32_t mark[2][PACK_MOST_SECTORS + 1]{};  // [from 0, from line][n]
    uint32_t lowest_given = PACK_NOWHERE;

    // Every sector from data_start up to `tracked` free, but for those at
    // or past `write_end`, where no write may go; `line_at`: the pack line.
    void load(uint32_t data_start, uint32_t tracked, uint32_t line_at, uint32_t write_end);

    uint32_t& mark_of(uint32_t count, uint32_t from) { return mark[from == 0 ? 0 : 1][count]; }

    // Where runs start among the 64 sectors of word `w`.
    uint64_t run_starts(uint32_t w) const
    {
        uint64_t f = free.words[w], below = w ? free.words[w - 1] >> 63 : 0;
        return f & ~(f << 1 | below);
    }

    // The lowest run of at least `count` sectors (1 .. 63) that starts at or
    // above `from` (0 or the line); PACK_NOWHERE when none.
    uint32_t lowest(uint32_t count, uint32_t from)
    {
        uint32_t& m = mark_of(count, from);
        const uint32_t at = std::max(from, m);
        if (at >= limit) {
            m = at;
            return PACK_NOWHERE;
        }
        const uint64_t need = (uint64_t(1) << count) - 1u;
        // most often a run long enough starts right at the mark
        if ((free.from(at) & need) == need && (at == 0 || !(free.words[(at - 1u) >> 6] >> ((at - 1u) & 63u) & 1u)))
            return m = at;
        uint32_t found = PACK_NOWHERE;
        uint32_t w = at >> 6;
        const uint32_t last = (limit - 1u) >> 6;
        uint64_t starts = run_starts(w) & (~uint64_t(0) << (at & 63u));
        for (;;) {
            for (; starts; starts &= starts - 1u) {
                const uint32_t bit = uint32_t(__builtin_ctzll(starts)), s = w * 64u + bit;
                // within the word, or over into the next
                const uint64_t run = bit + count <= 64u ? free.words[w] >> bit : free.from(s);
                if ((run & need) == need) {
                    found = s;
                    break;
                }
            }
            if (found != PACK_NOWHERE || w >= last)
                break;
            starts = run_starts(++w);
        }
        if (found >= limit)
            found = PACK_NOWHERE;
        m = found == PACK_NOWHERE ? std::max(at, limit) : found;
        return found;
    }

    // Take `count` sectors from the head of the run that lowest(count, from)
    // has just found at `start`.
    void take_found(uint32_t start, uint32_t count, uint32_t from)
    {
        free.mark_short(start, count, false);
        mark_of(count, from) = start + count;
    }
    void take(uint32_t start, uint32_t count) { free.mark_short(start, count, false); }
    // The sectors [start, start + count) (1 .. 63 of them) are free from the
    // next batch on, those below `writable`.
    void give(uint32_t start, uint32_t count)
    {
        if (start + count > writable) {
            if (start >= writable)
                return;
            count = writable - start;
        }
        given.mark_short(start, count, true);
        lowest_given = std::min(lowest_given, start);
        last_given_word = std::max(last_given_word, (start + count - 1u) >> 6);
    }
    // The sectors given back since the last call are free for the next batch.
    void new_batch();

    // Undoing a move planned: the sectors [start, start + count) (1 .. 63 of
    // them) free at once, those below `writable` (where a destination or a
    // source of a closed batch was), or given back by this batch no longer.
    // The marks lowered after sectors are freed so.
    void release(uint32_t start, uint32_t count)
    {
        if (start < writable)
            free.mark_short(start, std::min(count, writable - start), true);
    }
    void ungive(uint32_t start, uint32_t count)
    {
        if (start < writable)
            given.mark_short(start, std::min(count, writable - start), false);
    }
    // Every mark at most 63 below `sector`, from which on sectors have been
    // freed (a run that starts further below was long enough before).
    void lower_marks(uint32_t sector);

    // Where the run that holds the n-th free sector (n >= 1) at or above
    // `from` ends -- the first sector past it that is not free -- or `end`
    // when that sector, or the run's end, is not below `end` (at most the
    // sectors tracked).
    uint32_t run_end_after(uint32_t from, uint64_t n, uint32_t end) const;

    // The first free sector, or PACK_NOWHERE.
    uint32_t first() { return lowest(1, 0); }
};

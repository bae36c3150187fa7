// Asking a program's decision from outside, without running the program:
// the console muted for the probe (its lines not shown, every question
// reading the end of input, so answered N), what the host lets the user do
// with the file, and the search for the largest size a decision takes.
#pragma once
#include <algorithm>
#include <cstdint>

#include "platform/console.h"
#include "volume/core/console.h"  // MAX_SIZE_KB, the largest size argument

// Every question answered N.
inline int16_t answer_no(void) { return 0; }

// The console muted for the length of one probe (or one search).
struct muted_console {
    int16_t was = con_mute(1);
    ~muted_console() { con_mute(was); }
    muted_console() = default;
    muted_console(const muted_console&) = delete;
    muted_console& operator=(const muted_console&) = delete;
};

// What the host lets the user do with the file at `path` (DOS_MAY_*; 0 when
// it cannot say).
uint16_t file_rights(const char* path);

// A limit in K bytes, or none (null in the JSON).
struct kb_limit {
    int16_t known = 0;
    uint32_t kb = 0;
    int16_t undecided = 0;  // the host ran out of memory during the search: no answer
};

inline const int64_t top_kb = MAX_SIZE_KB;

// The largest K in 0 .. MAX_SIZE_KB for which ok(K), none when not ok(0).
// Success being monotone, the answer is the K with ok(K) and not ok(K + 1)
// (or K = MAX_SIZE_KB), and the search ends when it has seen both.
//
// Where it probes: `first`; after a guess that succeeds, one K above it
// (the guess was the answer); after a refusal, `after_refusal(lo)` (lo: the
// largest K seen to succeed, -1 for none), when it lies between what is
// known, else one K below a guess that failed (the guess was one above the
// answer).  Otherwise steps that double away from the last probe until the
// answer is bounded on both sides, then halves.  Every guess only decides
// where to look: the answer is the one the probes bound.
// `known_ok`: a K already seen to succeed (-1: none); the search then
// looks only above it.
template <class Ok, class AfterRefusal>
kb_limit largest_kb(Ok ok, int64_t first, AfterRefusal after_refusal, int64_t known_ok = -1)
{
    int64_t lo = known_ok, hi = top_kb + 1;  // ok(lo) seen (-1: none yet); hi refused or past the range
    int64_t p = std::clamp<int64_t>(first, std::min(lo + 1, top_kb), top_kb);
    bool guessed = p == first;  // p is a guess
    int64_t step = 1;     // the next doubling step
    int16_t guided = 0;   // probes led by refusals' figures (a few at most: then halving bounds it)
    int16_t last = -1;    // the last probe's outcome while stepping (-1: none)
    while (hi - lo > 1) {
        const int16_t good = ok(uint32_t(p)) ? 1 : 0;
        if (good)
            lo = p;
        else
            hi = p;
        if (hi - lo <= 1)
            break;
        const bool bounded = lo >= 0 && hi <= top_kb;
        const bool was_guess = guessed;
        guessed = false;
        step = good == last ? step * 2 : 1;
        last = good;
        if (!good && guided < 4) {
            const int64_t next = after_refusal(lo);
            if (next > lo && next < hi) {
                guided++;
                guessed = true;
                last = -1;
                p = next;
                continue;
            }
        }
        if (was_guess)
            p = good ? lo + 1 : hi - 1;
        else if (bounded)
            p = lo + (hi - lo) / 2;
        else
            p = good ? std::min(lo + step, hi - 1) : std::max(hi - step, lo + 1);
    }
    kb_limit l;
    if (lo >= 0) {
        l.known = 1;
        l.kb = uint32_t(lo);
    }
    return l;
}

// The largest K in 0 .. MAX_SIZE_KB for which reaches(K), -1 when none:
// halving, for a predicate that holds up to some K and not above it.
template <class Reaches>
int64_t largest_reaching(Reaches reaches)
{
    if (!reaches(0))
        return -1;
    int64_t lo = 0, hi = top_kb + 1;
    while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        if (reaches(uint32_t(mid)))
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

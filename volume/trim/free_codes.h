// How the free list keeps the starts of a group's runs (lists.h): as codes
// in chunks of FREE_CHUNK_BYTES cut from the list's pool, for lists.cpp
// alone.
//
// A chunk is chunk_codes bytes of codes, then the number of the group's
// next chunk (0 until it has one; a chunk's number is its place in the
// pool, from 1).  A run's code is the distance from the start before it in
// the group (0 before the first) less size + 2, modulo FREE_RUN_LIMIT, in
// bytes of 7 bits from the low end, each but the last with its high bit
// set; a code may run on from one chunk into the next.  Two stretches of
// the scan of one size lie at least size + 2 sectors apart (size + 1 free,
// then one in use), so a run the scan lists is coded in one byte when fewer
// than 129 sectors lie between it and the one before it of its size, in
// use or in runs of other sizes; a remainder that lies below its group's
// last start takes three.
#pragma once
#include <cstdint>
#include <cstring>

#include "volume/trim/lists.h"

namespace free_codes {

constexpr uint32_t chunk_codes = FREE_CHUNK_BYTES - 4u;  // then the next chunk's number
constexpr uint32_t start_mask = FREE_RUN_LIMIT - 1u;
static_assert(heap_pool_span / FREE_CHUNK_BYTES < 0xFFFFFFFFu, "a chunk's number fits its link");

inline uint8_t* chunk_at(const free_list* list, uint32_t number)
{
    return list->pool.first + size_t(number - 1u) * FREE_CHUNK_BYTES;
}
inline uint32_t chunk_number(const free_list* list, const uint8_t* chunk)
{
    return uint32_t(size_t(chunk - list->pool.first) / FREE_CHUNK_BYTES) + 1u;
}
// The link after a chunk's codes.
inline uint32_t chunk_link(const uint8_t* codes_end)
{
    uint32_t n;
    std::memcpy(&n, codes_end, sizeof n);
    return n;
}

// A new chunk with no next, or null when the pool has no more (a failed
// request of the heap, but no heap call of its own).
uint8_t* new_chunk(free_list* list);
// A chunk linked after the one whose codes end at codes_end, where none is
// linked yet.  False when the pool has no more.
bool link_chunk(free_list* list, uint8_t* codes_end);

// The code of a run at `start` after one at `prev` in a group of `size`,
// and the bytes it takes.
inline uint32_t start_code(uint32_t start, uint32_t prev, uint32_t size) { return (start - prev - size - 2u) & start_mask; }
inline uint32_t code_bytes(uint32_t code) { return code < 0x80u ? 1u : code < 0x4000u ? 2u : 3u; }

// Where codes go: a group's put and put_end, held apart from the group
// while bytes are written (a byte written through a pointer could be the
// group's, so the group's own fields would be read again after each).
struct code_writer {
    uint8_t* at;
    uint8_t* end;
};

// One code byte, on into the next chunk where the writer's is full
// (make_room or link_chunk has linked it).
inline void put_code_byte(const free_list* list, code_writer* w, uint8_t byte)
{
    if (w->at == w->end) {
        w->at = chunk_at(list, chunk_link(w->end));
        w->end = w->at + chunk_codes;
    }
    *w->at++ = byte;
}

inline void put_code(const free_list* list, code_writer* w, uint32_t code)
{
    for (; code >= 0x80u; code >>= 7)
        put_code_byte(list, w, uint8_t(code | 0x80u));
    put_code_byte(list, w, uint8_t(code));
}

// `n` code bytes at w, on into the next chunk where w's is full (link_chunk
// has linked it).  The writer after them.
code_writer put_code_bytes(const free_list* list, code_writer w, const uint8_t* bytes, uint32_t n);

// Room at w for `bytes` more code bytes (at most chunk_codes): the rest of
// w's chunk, and where that has less the chunk linked after it.  False when
// the pool has no more.
inline bool make_room(free_list* list, code_writer w, uint32_t bytes)
{
    return uint32_t(w.end - w.at) >= bytes || link_chunk(list, w.end);
}

// The codes of runs of a group with `gap` (its size + 2) at base + the
// places of the bits of `starts`, after the run at *last (the group's last,
// which then becomes the last of them), from p on, where they all fit: one
// byte each but the first, which takes more where it begins 129 or more
// sectors after the run before it (the others begin fewer than 64 sectors
// after theirs).  Where they end; *count has the runs added.
inline uint8_t* put_word_codes(uint8_t* p, uint32_t gap, uint32_t base, uint64_t starts, uint32_t* last,
                               uint32_t* count)
{
    if (!starts)
        return p;
    uint8_t* const from = p;
    uint32_t at = uint32_t(__builtin_ctzll(starts));
    uint32_t code = base + at - *last - gap, more = 0;  // (one below *last + gap wraps, to be cut)
    if (code >= 0x80u) {
        for (code &= start_mask; code >= 0x80u; code >>= 7, more++)  // more: the bytes after the first
            *p++ = uint8_t(code | 0x80u);
    }
    *p++ = uint8_t(code);
    for (starts &= starts - 1u; starts; starts &= starts - 1u) {
        const uint32_t least = at + gap;  // where the next could begin at the earliest
        at = uint32_t(__builtin_ctzll(starts));
        *p++ = uint8_t(at - least);
    }
    *last = base + at;
    *count += uint32_t(p - from) - more;
    return p;
}

// The start of the run after one at `prev` in a group of `size`, from the
// code at *at (*at_end: the end of its chunk's codes), *at then past it.
uint32_t read_start(const free_list* list, const uint8_t** at, const uint8_t** at_end, uint32_t prev, uint32_t size);

}  // namespace free_codes

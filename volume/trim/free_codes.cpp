// The free list's chunks and codes (see free_codes.h).
#include "volume/trim/free_codes.h"

#include "platform/memory.h"

namespace free_codes {

namespace {

inline void set_chunk_link(uint8_t* codes_end, uint32_t n) { std::memcpy(codes_end, &n, sizeof n); }

}  // namespace

uint8_t* new_chunk(free_list* list)
{
    uint8_t* chunk = static_cast<uint8_t*>(heap_pool_cut(&list->pool));
    // The zero link marks the chunk as last in its group; link_chunk relies on it to tell whether
    // a successor exists.
    if (chunk)
        set_chunk_link(chunk + chunk_codes, 0);
    return chunk;
}

bool link_chunk(free_list* list, uint8_t* codes_end)
{
    // A chunk linked earlier is kept, so repeated calls for the same end cut only one chunk.
    if (chunk_link(codes_end) != 0)
        return true;
    uint8_t* chunk = new_chunk(list);
    if (!chunk)
        return false;
    set_chunk_link(codes_end, chunk_number(list, chunk));
    return true;
}

code_writer put_code_bytes(const free_list* list, code_writer w, const uint8_t* bytes, uint32_t n)
{
    const uint32_t room = uint32_t(w.end - w.at);
    // An exact fit stays at the chunk's end without reading the link, which may still be 0. Only
    // one hop is made, so the bytes past room must fit in a single chunk.
    if (n > room) {
        std::memcpy(w.at, bytes, room);
        w.at = chunk_at(list, chunk_link(w.end));
        w.end = w.at + chunk_codes;
        bytes += room;
        n -= room;
    }
    std::memcpy(w.at, bytes, n);
    w.at += n;
    return w;
}

uint32_t read_start(const free_list* list, const uint8_t** at, const uint8_t** at_end, uint32_t prev, uint32_t size)
{
    uint32_t code = 0;
    for (uint32_t shift = 0;; shift += 7) {
        if (*at == *at_end) {
            *at = chunk_at(list, chunk_link(*at_end));
            *at_end = *at + chunk_codes;
        }
        const uint8_t byte = *(*at)++;
        code |= uint32_t(byte & 0x7Fu) << shift;
        // With prev 100 and size 3, bytes 0x85 0x01 give code 5 + 128 = 133 and start 238. The
        // mask undoes the wrap of a start below prev.
        if (byte < 0x80u)
            return (prev + size + 2u + code) & start_mask;
    }
}

}  // namespace free_codes

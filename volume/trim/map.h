// The map phase of a trim: the RBT loaded into the volume's record, the
// sector table of every sector that live data uses, and the frag list of
// every cluster that reaches the new end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

struct volume_state;
struct frag_list;

// compile_rbt_list: load the RBT into vol->rbt_buf (vol->rbtsize bytes),
// build the sector table (vol->sectortbl) and list in `frags` every cluster
// that reaches `new_end_sector`.  The image, or null after an error line:
// then both blocks are back with DOS; frag records made so far stay listed.
// The sector table line (debug level exactly 1) and the out-of-range
// messages show the table's DOS segment and linear addresses
// (segment * 16 + offset), the same on every run.
// On a record whose maps are loaded (vol->sectortbl_complete), nothing is
// read or marked: the frags are listed from the image, quietly.
uint8_t* compile_rbt_list(volume_state* vol, uint32_t new_end_sector, frag_list* frags, int16_t debug_level);

// The maps of a record that serves many decisions, loaded once: the RBT
// image and the complete sector table, and the volume FAT with its bad
// marks cleared (left unloaded when it cannot be read, so that each
// decision refuses as a fresh one would).  The drive table must be loaded.
// 1, or 0 after compile_rbt_list's lines (nothing is then kept).
int16_t load_volume_maps(volume_state* vol, int16_t debug_level);

// sector_in_use: 1 when the sector is marked in use or lies outside the
// table ("\nERROR: Reading sector ..." first).  On a volume larger than
// 2^20 sectors (vol->sectortbl_stops_at_limit) a sector at or past 2^20
// counts as in use quietly.
int16_t sector_in_use(const volume_state* vol, uint32_t sector);
// mark_sector_used: mark a sector; 0 when it lies outside the table ("\nERROR:
// Writing sector ..." first).  On a volume larger than 2^20 sectors a sector
// at or past 2^20 is left unmarked, quietly, and gives 1.
int16_t mark_sector_used(volume_state* vol, uint32_t sector);
// The scans by 64-bit words, which print nothing: the sectors the table's
// whole words cover (0 .. sectortbl_word_sectors() - 1), and the first
// sector in [from, limit) marked in use; limit when there is none.
// `limit` must not exceed sectortbl_word_sectors().
uint32_t sectortbl_word_sectors(const volume_state* vol);
uint32_t next_sector_in_use(const volume_state* vol, uint32_t from, uint32_t limit);
// Word `index` of the table's whole words: bit k is sector index * 64 + k,
// set when in use.
uint64_t sectortbl_word(const volume_state* vol, uint32_t index);
// The same on the table's bytes (vol->sectortbl.get()), for the scans that
// read it word after word, and the store of a word.
inline uint64_t sectortbl_word_at(const uint8_t* table, uint32_t index)
{
    uint64_t w;
    std::memcpy(&w, table + size_t(index) * 8u, sizeof w);
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}
inline void sectortbl_put_word_at(uint8_t* table, uint32_t index, uint64_t w)
{
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    std::memcpy(table + size_t(index) * 8u, &w, sizeof w);
}

// Holders: the one owner of a record, which releases it when the holder goes
// (at the end of its scope, or with the record that contains it).
//
// Every record the library opens or allocates for the length of one
// operation lives in a holder of this one style: the record is released on
// every path, a failure's included, and exactly once.  reset() releases it
// now; release() hands it over to a new owner without releasing it.
#pragma once
#include <cstdint>

#include "platform/stream.h"

template <class T, T Empty, void (*Release)(T)>
struct holder {
    T value = Empty;

    holder() = default;
    explicit holder(T v) : value(v) {}
    holder(const holder&) = delete;
    holder& operator=(const holder&) = delete;
    // A move hands the record over: the moved-from holder is left empty.
    holder(holder&& other) : value(other.release()) {}
    holder& operator=(holder&& other)
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~holder() { reset(); }

    T get() const { return value; }
    explicit operator bool() const { return value != Empty; }
    // Release the record held (if any) and hold `v` instead.
    void reset(T v = Empty)
    {
        if (value != Empty)
            Release(value);
        value = v;
    }
    // Give up the record without releasing it.
    T release()
    {
        T v = value;
        value = Empty;
        return v;
    }
};

struct drive_table;

// The release procedures of the records below.
void close_stream(dos_stream* stream);       // stream_close, its outcome not used
void close_handle(int16_t handle);           // dos_close, its outcome not used
void free_heap_block(uint8_t* block);        // heap_free
void free_dos_block(uint16_t segment);       // dos_freemem of a block by its segment
void free_drive_table(drive_table* table);   // release_drivetable

typedef holder<dos_stream*, nullptr, close_stream> held_stream;
typedef holder<int16_t, int16_t(-1), close_handle> held_handle;
typedef holder<uint8_t*, nullptr, free_heap_block> held_heap_block;
typedef holder<uint16_t, uint16_t(0), free_dos_block> held_dos_block;  // no block has segment 0
typedef holder<drive_table*, nullptr, free_drive_table> held_drive_table;

// A DOS memory block (the RBT image, the sector table): its segment, given
// back to DOS when the holder goes, and its first byte.
struct held_dos_memory {
    held_dos_block segment;
    uint8_t* bytes = nullptr;

    explicit operator bool() const { return bytes != nullptr; }
    uint8_t* get() const { return bytes; }
    // Give the block back now (if one is held).
    void reset()
    {
        segment.reset();
        bytes = nullptr;
    }
    // Obtain a block of `paragraphs` paragraphs in place of the one held:
    // 1, or 0 when DOS refuses (the holder then empty).
    int16_t allocate(uint32_t paragraphs);
};

// Test controls of the platform layer: make the Nth call of a kind of
// service fail, optionally as a short transfer, and count the calls.  Only
// tests call these; no program option reaches them.
#pragma once
#include <cstdint>

enum fault_kind : int {
    FAULT_OPEN,      // dos_open, dos_creat, stream_open
    FAULT_READ,      // dos_read, stream_read
    FAULT_WRITE,     // dos_write, stream_write
    FAULT_SEEK,      // dos_seek, stream_seek
    FAULT_SETLEN,    // dos_chsize, dos_reserve
    FAULT_ATTR,      // dos_getfileattr, dos_setfileattr
    FAULT_MEMBLOCK,  // dos_allocmem
    FAULT_HEAP,      // heap_alloc, heap_calloc
    FAULT_DISKFREE,  // dos_getdiskfree
    FAULT_COMMIT,    // dos_commit, stream_commit, dos_commit_dir (the host's fsync fails)
    FAULT_KIND_COUNT
};

// Arm: call number `nth` (1-based, counted from the last fault_reset) of
// `kind` fails.  For reads and writes, `short_count` >= 0 makes it move that
// many bytes (fewer than asked) instead of failing outright.
void fault_arm(fault_kind kind, uint32_t nth, int32_t short_count = -1);
// Disarm everything and zero the counters.
void fault_reset(void);
// Calls of a kind made since the last reset.
uint32_t fault_calls(fault_kind kind);
// Faults that fired since the last reset.
uint32_t fault_fired(void);

// Used by the platform itself: count a call of `kind`; 1 when it must fail.
// *short_count receives the armed short count (or -1).
int fault_hit(fault_kind kind, int32_t* short_count = nullptr);

// The same for a call that is never short, inline for the heap's pools,
// whose records cost a few instructions each.
namespace fault_detail {
extern uint32_t calls[FAULT_KIND_COUNT];
extern uint32_t armed_nth[FAULT_KIND_COUNT];
int fire(void);  // counts the fault; 1
}  // namespace fault_detail
inline int fault_hit_whole(fault_kind kind)
{
    const uint32_t n = ++fault_detail::calls[kind];
    return n == fault_detail::armed_nth[kind] && n != 0 ? fault_detail::fire() : 0;
}
// For a batch of `count` such calls at once: whether one of them is armed
// to fail (the caller then makes them one at a time), and else counting
// them all.
inline bool fault_armed_within(fault_kind kind, uint32_t count)
{
    const uint32_t armed = fault_detail::armed_nth[kind];
    return armed != 0 && armed - fault_detail::calls[kind] - 1u < count;
}
inline void fault_count_whole(fault_kind kind, uint32_t count) { fault_detail::calls[kind] += count; }

// Record of what reaches the host disk, for power-cut tests: each write,
// commit and length change made through handles, in order.
struct io_event {
    enum kind_t : uint8_t { WRITE, COMMIT, SETLEN } kind;
    int16_t handle;
    uint32_t offset;   // WRITE: file position; SETLEN: new length
    uint32_t length;   // WRITE: byte count
};
typedef void (*io_observer)(const io_event& ev, const void* data);
// Install (or with null remove) an observer called for every such event.
void io_observe(io_observer obs);
// Used by the platform itself.
void io_note(const io_event& ev, const void* data);

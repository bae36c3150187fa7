// The memory of platform/memory.h: the DOS blocks of the emulated arena,
// out of bounds outside the live blocks under the address sanitizer; the C
// heap, small blocks cut from pieces, counted and failed like every other
// heap call.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "platform/faults.h"
#include "platform/memory.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
void poke(uint8_t* p) { *static_cast<volatile uint8_t*>(p) = 0x5A; }
#endif

// The arena is one host allocation, its blocks one after the other: under
// the address sanitizer a write one byte past a block (past the arena's
// last block, or into a block freed since) is reported, as is one into a
// freed block, while every byte of a block's paragraphs is the caller's,
// those past the bytes it needed too.  Segments are as they always were.
TEST(DosMemory, AWriteOutsideTheLiveBlocksIsReported)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "built without the address sanitizer, which reports the writes";
#else
    fault_reset();
    const uint32_t in_use = dos_mem_in_use();
    uint16_t a = 0, b = 0, c = 0;
    ASSERT_EQ(dos_allocmem(100 / 16 + 1, &a), 0);  // 100 bytes: 7 paragraphs
    uint8_t* pa = dos_mem_ptr(a);
    ASSERT_NE(pa, nullptr);
    std::memset(pa, 0xA5, 7 * 16);  // the whole block
    EXPECT_DEATH(poke(pa + 7 * 16), "use-after-poison");  // the arena past its last block
    EXPECT_DEATH(std::memset(pa, 0, 7 * 16 + 4096), "use-after-poison");

    ASSERT_EQ(dos_allocmem(2, &b), 0);
    ASSERT_EQ(dos_allocmem(1, &c), 0);
    ASSERT_EQ(b, a + 7);  // first fit: nothing between them
    ASSERT_EQ(c, b + 2);
    poke(pa + 7 * 16);  // b's first byte
    poke(dos_mem_ptr(c) + 15);
    ASSERT_EQ(dos_freemem(b), 0);
    EXPECT_DEATH(poke(pa + 7 * 16), "use-after-poison");  // a's end, into the freed b
    EXPECT_DEATH(poke(dos_mem_ptr(c) - 1), "use-after-poison");
    EXPECT_EQ(pa[7 * 16 - 1], 0xA5);  // a kept its bytes, c is still the caller's
    poke(dos_mem_ptr(c));
    // b's place again: its bytes are the caller's once more
    uint16_t again = 0;
    ASSERT_EQ(dos_allocmem(2, &again), 0);
    EXPECT_EQ(again, b);
    poke(dos_mem_ptr(again) + 31);
    EXPECT_EQ(dos_freemem(again), 0);
    EXPECT_EQ(dos_freemem(c), 0);
    EXPECT_EQ(dos_freemem(a), 0);
    EXPECT_DEATH(poke(pa), "use-after-poison");
    EXPECT_EQ(dos_mem_in_use(), in_use);
#endif
}

// Many blocks of every small size and a few large ones, freed in an order
// other than their allocation and allocated again: every block is 16-byte
// aligned, none overlaps another, and each keeps its bytes until freed.
TEST(Heap, SmallBlocksKeepTheirBytesAndAreReused)
{
    fault_reset();
    struct block {
        uint8_t* p;
        size_t size;
        uint8_t fill;
    };
    std::vector<block> live;
    auto add = [&](size_t size) {
        uint8_t* p = static_cast<uint8_t*>(heap_alloc(size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
        uint8_t fill = uint8_t(live.size() * 7 + 1);
        std::memset(p, fill, size);
        live.push_back({p, size, fill});
    };
    auto check = [&] {
        std::set<uintptr_t> starts;
        for (const block& b : live) {
            for (size_t k = 0; k < b.size; k++)
                ASSERT_EQ(b.p[k], b.fill) << b.size;
            starts.insert(reinterpret_cast<uintptr_t>(b.p));
        }
        EXPECT_EQ(starts.size(), live.size());
    };
    for (size_t i = 0; i < 30000; i++)
        add(i % 7 == 0 ? 100 + i % 50 : i % 65);
    check();
    for (size_t i = 0; i < live.size(); i += 2)
        heap_free(live[i].p);
    std::vector<block> kept;
    for (size_t i = 1; i < live.size(); i += 2)
        kept.push_back(live[i]);
    live = kept;
    for (size_t i = 0; i < 20000; i++)
        add(1 + i % 64);
    check();
    for (size_t i = live.size(); i-- > 0;)
        heap_free(live[i].p);
    // and afresh once everything went back
    void* again = heap_alloc(24);
    ASSERT_NE(again, nullptr);
    heap_free(again);
    heap_free(nullptr);
    EXPECT_EQ(fault_calls(FAULT_HEAP), 30000u + 20000u + 1u);
}

// A small block is one heap call for the test controls, as a large one is,
// and heap_calloc clears a reused block.
TEST(Heap, SmallBlocksFailAndClearLikeAnyOther)
{
    fault_reset();
    fault_arm(FAULT_HEAP, 3);
    void* a = heap_alloc(32);
    void* b = heap_alloc(5000);
    EXPECT_EQ(heap_alloc(32), nullptr);
    EXPECT_EQ(fault_calls(FAULT_HEAP), 3u);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::memset(a, 0xFF, 32);
    heap_free(a);
    uint8_t* c = static_cast<uint8_t*>(heap_calloc(1, 32));
    ASSERT_NE(c, nullptr);
    for (int k = 0; k < 32; k++)
        EXPECT_EQ(c[k], 0) << k;
    heap_free(c);
    heap_free(b);
    fault_reset();
}

// A pool's records lie one after the other in the order cut, each one heap
// call for the test controls, whether cut one at a time or as a run; a run
// that would take the armed call is refused whole, counting nothing, and
// the call then fails on its own.  A release gives everything back and the
// pool starts again at its first record.
TEST(HeapPool, RecordsFollowEachOtherAndCountAsHeapCalls)
{
    fault_reset();
    heap_pool pool{12, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
    uint8_t* first = static_cast<uint8_t*>(heap_pool_alloc(&pool));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pool.first, first);
    // past several windows of pages, one at a time and in runs
    uint32_t cut = 1;
    for (; cut < 30000; cut++) {
        uint8_t* p = static_cast<uint8_t*>(heap_pool_alloc(&pool));
        ASSERT_EQ(p, first + size_t(cut) * 12) << cut;
        std::memset(p, 0xA5, 12);
    }
    for (int k = 0; k < 500; k++) {
        uint8_t* p = static_cast<uint8_t*>(heap_pool_alloc_run(&pool, 7));
        if (!p) {  // fewer ready: one at a time makes more ready
            p = static_cast<uint8_t*>(heap_pool_alloc(&pool));
            ASSERT_EQ(p, first + size_t(cut) * 12);
            cut++;
            continue;
        }
        ASSERT_EQ(p, first + size_t(cut) * 12) << k;
        std::memset(p, 0x5A, 7 * 12);
        cut += 7;
    }
    EXPECT_EQ(fault_calls(FAULT_HEAP), cut);

    // the armed call inside a run: the run is refused, the call fails alone
    fault_arm(FAULT_HEAP, cut + 3);
    EXPECT_EQ(heap_pool_alloc_run(&pool, 5), nullptr);
    EXPECT_EQ(fault_calls(FAULT_HEAP), cut);
    for (int k = 0; k < 2; k++)
        ASSERT_NE(heap_pool_alloc(&pool), nullptr);
    const uint32_t before = mem_host_failures();
    EXPECT_EQ(heap_pool_alloc(&pool), nullptr);
    EXPECT_EQ(mem_host_failures(), before + 1);
    EXPECT_EQ(fault_calls(FAULT_HEAP), cut + 3);
    EXPECT_EQ(fault_fired(), 1u);
    // a record given back is cut again from the same place
    uint8_t* last = static_cast<uint8_t*>(heap_pool_alloc(&pool));
    ASSERT_NE(last, nullptr);
    heap_pool_unalloc(&pool, last);
    EXPECT_EQ(heap_pool_alloc(&pool), last);

    heap_pool_release(&pool);
    EXPECT_EQ(pool.record_bytes, 12u);
    EXPECT_EQ(pool.first, nullptr);
    uint8_t* again = static_cast<uint8_t*>(heap_pool_alloc(&pool));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(pool.first, again);
    heap_pool_release(&pool);
    fault_reset();
}

// A list that keeps several items in one of a pool's records counts a heap
// call per item: one at a time, the armed call fails as a failed request;
// in a batch, the calls before the armed one are all that can be made at
// once, and none is armed past it.
TEST(HeapPool, ItemsOfARecordCountAsHeapCalls)
{
    fault_reset();
    EXPECT_EQ(heap_calls_before_failure(), heap_calls_unlimited);
    EXPECT_TRUE(heap_call());
    heap_calls_made(5);
    EXPECT_EQ(fault_calls(FAULT_HEAP), 6u);
    fault_arm(FAULT_HEAP, 10);
    EXPECT_EQ(heap_calls_before_failure(), 3u);  // calls 7, 8 and 9
    heap_calls_made(3);
    EXPECT_EQ(heap_calls_before_failure(), 0u);
    const uint32_t before = mem_host_failures();
    EXPECT_FALSE(heap_call());  // the 10th
    EXPECT_EQ(mem_host_failures(), before + 1);
    EXPECT_EQ(fault_fired(), 1u);
    EXPECT_EQ(heap_calls_before_failure(), heap_calls_unlimited);
    EXPECT_TRUE(heap_call());
    EXPECT_EQ(fault_calls(FAULT_HEAP), 11u);
    fault_reset();
}

// A released span serves the next pool (two pools at once each have their
// own), and its records come cleared, as those of a new span.
// A released span is kept for the next pool, as it was (a record is
// written whole when it is cut, so nothing clears it): the next pool cuts
// its records from the same span, and a second release gives it up.
TEST(HeapPool, AReleasedSpanIsKeptForTheNextPool)
{
    fault_reset();
    heap_pool a{8, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
    heap_pool b{8, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
    const uint32_t records = 70000;  // past several windows of pages
    for (uint32_t i = 0; i < records; i++) {
        uint8_t* p = static_cast<uint8_t*>(heap_pool_alloc(&a));
        ASSERT_NE(p, nullptr);
        std::memset(p, 0xA5, 8);
        ASSERT_NE(heap_pool_alloc(&b), nullptr);
    }
    uint8_t* span_a = a.first;
    heap_pool_release(&a);
    heap_pool_release(&b);
    for (int round = 0; round < 2; round++) {
        heap_pool c{8, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
        for (uint32_t i = 0; i < records; i++) {
            uint8_t* p = static_cast<uint8_t*>(heap_pool_alloc(&c));
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(p, c.first + 8u * i) << "record " << i << ", round " << round;
            std::memset(p, 0x5A, 8);
        }
        if (round == 0) {
            EXPECT_EQ(c.first, span_a);  // the span kept is the first released
        }
        heap_pool_release(&c);
    }
    fault_reset();
}

}  // namespace

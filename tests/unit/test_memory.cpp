// The C heap of platform/memory.h: small blocks cut from pieces, counted
// and failed like every other heap call.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "platform/faults.h"
#include "platform/memory.h"

namespace {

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

}  // namespace

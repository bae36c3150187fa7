// An ordered map whose nodes come from the library's heap like every other
// block, so that they count towards it (and its test controls) and a failed
// allocation shows as std::bad_alloc.
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <new>

#include "platform/memory.h"

template <class T>
struct heap_allocator {
    typedef T value_type;
    heap_allocator() = default;
    template <class U>
    heap_allocator(const heap_allocator<U>&) {}
    T* allocate(size_t n)
    {
        void* p = heap_alloc(n * sizeof(T));
        if (!p)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { heap_free(p); }
    template <class U>
    bool operator==(const heap_allocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const heap_allocator<U>&) const { return false; }
};

template <class K, class V>
using heap_map = std::map<K, V, std::less<K>, heap_allocator<std::pair<const K, V>>>;

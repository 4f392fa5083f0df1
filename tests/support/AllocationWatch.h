#pragma once

// What the thread that asks allocates while it asks: the largest block and
// the bytes of all blocks together, a measure of work that takes no clock.
// It replaces the global operator new and delete, so exactly one file of a
// test program includes it.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace allocation_watch {

inline thread_local bool Watching = false;
inline thread_local size_t Largest = 0;
inline thread_local size_t Total = 0;

inline void* Allocate(size_t size) noexcept {
    if (Watching) {
        Largest = std::max(Largest, size);
        Total += size;
    }
    return std::malloc(size ? size : 1);
}

// Counts what f allocates on this thread, from zero.
template <typename F> void Watch(F&& f) {
    Largest = 0;
    Total = 0;
    Watching = true;
    f();
    Watching = false;
}

} // namespace allocation_watch

// The replacements pair malloc with free; inlined into callers they look
// mismatched to the compiler.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
    if (void* p = allocation_watch::Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    if (void* p = allocation_watch::Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocation_watch::Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return allocation_watch::Allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

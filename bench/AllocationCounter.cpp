/*
 * Replaces the plain global operator new and delete with malloc and free, counting requests in an
 * atomic that Allocations reads.
 */
#include "AllocationCounter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> gAllocations{0};
}

namespace Tovra::Bridge::Bench {
std::size_t Allocations() noexcept { return gAllocations.load(std::memory_order_relaxed); }
} // namespace Tovra::Bridge::Bench

void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would end in bad_alloc, so size 0 asks for 1 byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

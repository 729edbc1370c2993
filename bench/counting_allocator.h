// Replaces the global operator new/delete of one benchmark binary with a version that counts heap
// allocations, so a benchmark can show what it allocates. Include it in exactly one source file of
// the binary.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// g++ pairs the inlined malloc of the replaced operator new with the free below and warns about a
// mismatch that is not one: both replaced operators use malloc and free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kel_bench {
inline std::atomic<std::uint64_t> g_allocations{0};

// Heap allocations made by this process so far.
inline std::uint64_t allocation_count() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace kel_bench

void* operator new(std::size_t n) {
  kel_bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

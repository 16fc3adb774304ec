/*
 * Replaces the global new and delete with malloc and free, so that each call to new raises a
 * per-thread count; two readings on one thread differ by the allocations made between them.
 */
#include "support/allocation_counter.h"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define KORVEX_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVEX_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef KORVEX_COUNT_ALLOCATIONS
#define KORVEX_COUNT_ALLOCATIONS 1
#endif

namespace KorvexLib {
namespace {
// Per thread, so other threads' allocations don't disturb a reading.
thread_local std::size_t t_allocations = 0;
}

std::size_t AllocationCountForTesting() {
  return KORVEX_COUNT_ALLOCATIONS ? t_allocations : kAllocationCountingUnavailable;
}

#if KORVEX_COUNT_ALLOCATIONS
void CountAllocation() { ++t_allocations; }
#endif

}  // namespace KorvexLib

#if KORVEX_COUNT_ALLOCATIONS
void* operator new(std::size_t size) {
  KorvexLib::CountAllocation();
  // malloc(0) may return null, which would throw here, so size 0 asks for 1 byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Counts once, through the single-object form.
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

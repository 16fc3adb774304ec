// Storage for received bytes: every array the library receives into or hands out as
// received data starts on a cache line, and on a page once it is a page or larger. The
// kernel copies into a destination that starts part-way into a cache line several times
// more slowly (1 GiB over loopback on one CPU: about 400 ms of CPU against 70-140 ms), so
// the start of a receive array decides the speed of a whole stream. Usable on any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <vector>

namespace KorvexLib {

inline constexpr std::size_t kCacheLineBytes = 64;
// The smallest page of the machines the library runs on; larger pages are multiples.
inline constexpr std::size_t kPageBytes = 4096;

// Where storage of `size` bytes starts: on a page from one page up, else on a cache line.
constexpr std::size_t AlignmentForBytes(std::size_t size) {
  return size >= kPageBytes ? kPageBytes : kCacheLineBytes;
}

// Storage of at least `size` bytes (0 allowed) starting as AlignmentForBytes(size) says,
// its bytes uninitialised; null when memory is short. FreeAlignedBytes gives it back (and
// takes null); so does std::free, as the storage comes from the C allocator.
[[nodiscard]] void* AllocateAlignedBytes(std::size_t size) noexcept;
void FreeAlignedBytes(void* bytes) noexcept;

// An allocator over that storage, so that a std::vector of bytes starts aligned too.
// Elements made without a value (resize(n), not resize(n, v)) are left uninitialised, for
// code that writes every byte at once; a value given is stored as usual.
template <typename T>
class AlignedAllocator {
 public:
  using value_type = T;

  AlignedAllocator() noexcept = default;
  template <typename U>
  AlignedAllocator(const AlignedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* storage = AllocateAlignedBytes(n * sizeof(T));
    if (!storage) throw std::bad_alloc();
    return static_cast<T*>(storage);
  }
  void deallocate(T* p, std::size_t) noexcept { FreeAlignedBytes(p); }

  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
  }

  friend bool operator==(const AlignedAllocator&, const AlignedAllocator&) noexcept { return true; }
};

using AlignedBytes = std::vector<std::byte, AlignedAllocator<std::byte>>;

}  // namespace KorvexLib

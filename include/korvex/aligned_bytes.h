// Storage for received bytes: every array the library receives into or hands out as
// received data starts on a cache line, and on a page once it is a page or larger. The
// kernel copies into a destination that starts part-way into a cache line several times
// more slowly (1 GiB over loopback on one CPU: about 400 ms of CPU against 70-140 ms), so
// the start of a receive array decides the speed of a whole stream. Plain values, owned by
// whoever holds them; usable on any thread.
#pragma once

#include <cstddef>

namespace KorvexLib {

/// The alignment of every receive array: one cache line.
inline constexpr std::size_t kCacheLineBytes = 64;
/// The smallest page of the machines the library runs on; larger pages are multiples.
inline constexpr std::size_t kPageBytes = 4096;

/// Where storage of `size` bytes starts: on a page from one page up, else on a cache line.
constexpr std::size_t AlignmentForBytes(std::size_t size) {
  return size >= kPageBytes ? kPageBytes : kCacheLineBytes;
}

/// Storage of at least `size` bytes (0 allowed) starting as AlignmentForBytes(size) says,
/// its bytes unwritten; null when memory is short. FreeAlignedBytes gives it back (and
/// takes null); it comes from the C allocator, so std::realloc and std::free apply too.
[[nodiscard]] void* AllocateAlignedBytes(std::size_t size) noexcept;
/// Gives storage from AllocateAlignedBytes back; null is allowed.
void FreeAlignedBytes(void* bytes) noexcept;

/// A run of bytes in that storage, grown like a vector (appending is amortised O(1)). It
/// can take over storage from AllocateAlignedBytes, so received bytes change hands
/// without a copy. Growth that cannot get memory throws std::bad_alloc.
class AlignedBytes {
 public:
  /// Empty, with no storage.
  AlignedBytes() noexcept = default;
  /// Takes over `storage` (from AllocateAlignedBytes, room for `capacity` bytes, aligned
  /// for that capacity), whose first `size` bytes are in use.
  static AlignedBytes Adopt(std::byte* storage, std::size_t size, std::size_t capacity) noexcept;

  /// A copy in storage of its own.
  AlignedBytes(const AlignedBytes& other);
  /// Takes `other`'s storage over; `other` is left empty.
  AlignedBytes(AlignedBytes&& other) noexcept;
  /// Becomes a copy of `other`.
  AlignedBytes& operator=(const AlignedBytes& other);
  /// Takes `other`'s storage over; `other` is left empty.
  AlignedBytes& operator=(AlignedBytes&& other) noexcept;
  /// Gives the storage back.
  ~AlignedBytes();

  ///@{
  /// The first byte; null without storage.
  std::byte* data() noexcept { return data_; }
  const std::byte* data() const noexcept { return data_; }
  ///@}
  ///@{
  /// The bytes in use, as a range.
  std::byte* begin() noexcept { return data_; }
  std::byte* end() noexcept { return data_ + size_; }
  const std::byte* begin() const noexcept { return data_; }
  const std::byte* end() const noexcept { return data_ + size_; }
  ///@}
  /// Bytes in use.
  std::size_t size() const noexcept { return size_; }
  /// Bytes the storage has room for.
  std::size_t capacity() const noexcept { return capacity_; }
  /// Whether no byte is in use.
  bool empty() const noexcept { return size_ == 0; }

  /// New size; bytes added are `value`. Shrinking keeps the storage.
  void resize(std::size_t size, std::byte value);
  /// New size; bytes added are left unwritten, for a caller that writes them at once (a
  /// receive, a copy). Shrinking keeps the storage.
  void resize_for_overwrite(std::size_t size);
  /// `size` bytes of `value`.
  void assign(std::size_t size, std::byte value);
  /// A copy of the bytes from `first` to `last`.
  void assign(const std::byte* first, const std::byte* last);
  /// Empty, with no storage left.
  void reset() noexcept;
  /// Exchanges the storage of the two.
  void swap(AlignedBytes& other) noexcept;

 private:
  // Storage for at least `size` bytes, keeping the bytes in use.
  void Reserve(std::size_t size);

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace KorvexLib

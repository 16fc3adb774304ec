#include <korvex/aligned_bytes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace KorvexLib {

void* AllocateAlignedBytes(std::size_t size) noexcept {
  const std::size_t alignment = AlignmentForBytes(size);
  // aligned_alloc wants a whole number of alignments; a size that close to the top of the
  // address range cannot be had anyway.
  if (size > std::numeric_limits<std::size_t>::max() - alignment) return nullptr;
  const std::size_t rounded =
      size == 0 ? alignment : (size + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded);
}

void FreeAlignedBytes(void* bytes) noexcept { std::free(bytes); }

AlignedBytes AlignedBytes::Adopt(std::byte* storage, std::size_t size,
                                 std::size_t capacity) noexcept {
  AlignedBytes bytes;
  bytes.data_ = storage;
  bytes.size_ = size;
  bytes.capacity_ = capacity;
  return bytes;
}

AlignedBytes::AlignedBytes(const AlignedBytes& other) { assign(other.begin(), other.end()); }

AlignedBytes::AlignedBytes(AlignedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

AlignedBytes& AlignedBytes::operator=(const AlignedBytes& other) {
  if (this != &other) assign(other.begin(), other.end());
  return *this;
}

AlignedBytes& AlignedBytes::operator=(AlignedBytes&& other) noexcept {
  if (this != &other) {
    reset();
    swap(other);
  }
  return *this;
}

AlignedBytes::~AlignedBytes() { FreeAlignedBytes(data_); }

void AlignedBytes::Reserve(std::size_t size) {
  if (size <= capacity_) return;
  // Twice what is held, as a vector grows, so that growing byte by byte stays linear.
  const std::size_t capacity = std::max(size, 2 * size_);
  auto* fresh = static_cast<std::byte*>(AllocateAlignedBytes(capacity));
  if (!fresh) throw std::bad_alloc();
  if (size_ > 0) std::memcpy(fresh, data_, size_);
  FreeAlignedBytes(data_);
  data_ = fresh;
  capacity_ = capacity;
}

void AlignedBytes::resize(std::size_t size, std::byte value) {
  Reserve(size);
  if (size > size_) std::memset(data_ + size_, static_cast<int>(value), size - size_);
  size_ = size;
}

void AlignedBytes::resize_for_overwrite(std::size_t size) {
  Reserve(size);
  size_ = size;
}

void AlignedBytes::assign(std::size_t size, std::byte value) {
  size_ = 0;
  resize(size, value);
}

void AlignedBytes::assign(const std::byte* first, const std::byte* last) {
  const auto size = static_cast<std::size_t>(last - first);
  size_ = 0;
  Reserve(size);
  if (size > 0) std::memcpy(data_, first, size);
  size_ = size;
}

void AlignedBytes::reset() noexcept {
  FreeAlignedBytes(std::exchange(data_, nullptr));
  size_ = 0;
  capacity_ = 0;
}

void AlignedBytes::swap(AlignedBytes& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

}  // namespace KorvexLib

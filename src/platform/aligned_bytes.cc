#include <korvex/aligned_bytes.h>

#include <cstdlib>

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

}  // namespace KorvexLib

/*
 * Forwards client calls to the calling thread's block table and adds bounds-checked copying. Reads
 * and writes hold a lock only around the memcpy, while LockMemoryBlock leaves its lock held until
 * the caller passes the handle to UnlockMemoryBlock.
 */
#include <korvex/memory_block.h>

#include <cstring>

#include "platform/memory.h"

namespace KorvexLib {
namespace {

// Whether [offset, offset + length) lies inside the live block, written so that no sum
// can wrap.
bool RangeFits(uint32_t handle, std::size_t offset, std::size_t length) {
  if (!MemIsLive(handle)) return false;
  const std::size_t size = MemSize(handle);
  // With size 10 and offset 8, length 3 is refused because only 2 bytes remain; testing offset
  // first keeps the subtraction from wrapping.
  return offset <= size && length <= size - offset;
}

}  // namespace

uint32_t CreateMemoryBlock(std::size_t size) { return MemAlloc(size); }

uint32_t CreateMemoryBlock(std::span<const std::byte> bytes) {
  const MemHandle handle = MemAlloc(bytes.size());
  // A size-0 block cannot be locked, so without this return a valid empty block would be freed as
  // a failure.
  if (handle == 0 || bytes.empty()) return handle;
  std::byte* data = MemLock(handle);
  if (!data) {
    MemFree(handle);
    return 0;
  }
  std::memcpy(data, bytes.data(), bytes.size());
  MemUnlock(handle);
  return handle;
}

bool ResizeMemoryBlock(uint32_t handle, std::size_t new_size) {
  return MemReAlloc(handle, new_size);
}

bool WriteMemoryBlock(uint32_t handle, std::size_t offset, std::span<const std::byte> bytes) {
  if (!RangeFits(handle, offset, bytes.size())) return false;
  // Succeeds even on a size-0 block, where MemLock would return null.
  if (bytes.empty()) return true;
  std::byte* data = MemLock(handle);
  if (!data) return false;
  std::memcpy(data + offset, bytes.data(), bytes.size());
  MemUnlock(handle);
  return true;
}

bool ReadMemoryBlock(uint32_t handle, std::size_t offset, std::span<std::byte> out) {
  if (!RangeFits(handle, offset, out.size())) return false;
  if (out.empty()) return true;
  std::byte* data = MemLock(handle);
  if (!data) return false;
  std::memcpy(out.data(), data + offset, out.size());
  MemUnlock(handle);
  return true;
}

std::span<std::byte> LockMemoryBlock(uint32_t handle) {
  std::byte* data = MemLock(handle);
  // An empty span means no lock was taken, so there is nothing to unlock.
  if (!data) return {};
  return {data, MemSize(handle)};
}

bool UnlockMemoryBlock(uint32_t handle) { return MemUnlock(handle); }

uint32_t MemoryBlockSize(uint32_t handle) { return MemSize(handle); }

bool FreeMemoryBlock(uint32_t handle) { return MemFree(handle); }

}  // namespace KorvexLib

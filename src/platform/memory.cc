#include "platform/memory.h"

#include <korvex/aligned_bytes.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "platform/fault_injection.h"

namespace KorvexLib {
namespace {

// Small blocks may keep this much spare room beyond the twice-the-size bound; shrinking
// a few dozen bytes is not worth a copy.
constexpr std::size_t kSpareSlack = 64;

struct FreeStorage {
  void operator()(std::byte* bytes) const { FreeAlignedBytes(bytes); }
};
// Aligned receive storage (<korvex/aligned_bytes.h>): the receive buffer's blocks are
// received data too, and a block's bytes start where its storage does until an erase
// moves its offset.
using Storage = std::unique_ptr<std::byte, FreeStorage>;

bool IsAlignedFor(const void* bytes, std::size_t capacity) {
  return reinterpret_cast<std::uintptr_t>(bytes) % AlignmentForBytes(capacity) == 0;
}

// What the C allocator is asked for to hold `capacity` bytes: whole alignments, as
// AllocateAlignedBytes asks, so a block resized in place stays a valid aligned block.
std::size_t StorageBytes(std::size_t capacity) {
  const std::size_t alignment = AlignmentForBytes(capacity);
  return (capacity + alignment - 1) / alignment * alignment;
}

// Resizes the storage keeping its first `keep` bytes. The C allocator resizes in place
// when it can (it always can when shrinking, and grows large blocks by remapping their
// pages), which keeps the start aligned; where it moved the bytes to a start that is not,
// they go once more into fresh aligned storage. Null, with the old storage intact, when
// memory is short.
std::byte* ResizeStorage(std::byte* bytes, std::size_t keep, std::size_t capacity) {
  void* resized = std::realloc(bytes, StorageBytes(capacity));
  if (!resized) return nullptr;
  if (IsAlignedFor(resized, capacity)) return static_cast<std::byte*>(resized);
  void* aligned = AllocateAlignedBytes(capacity);
  if (!aligned) {
    // Still correct, only not aligned; it is given back like any other storage.
    return static_cast<std::byte*>(resized);
  }
  std::memcpy(aligned, resized, keep);
  std::free(resized);
  return static_cast<std::byte*>(aligned);
}

// The live bytes are storage[offset, offset + size). Erasing from the front moves the
// offset instead of the bytes; growth and shrinking bring the bytes back to offset 0.
struct Block {
  Storage storage;
  std::size_t capacity = 0;
  std::size_t offset = 0;
  uint32_t size = 0;
  uint32_t lock_count = 0;
};

struct MemTable {
  std::unordered_map<MemHandle, Block> blocks;
  MemHandle next_handle = 1;
  uint64_t bytes_moved = 0;
};

// The table is reached through a plain pointer so that a client's own thread_local
// object that frees a block while the thread ends finds "no such block" instead of a
// destroyed table, and an allocation then fails instead of building a table nobody frees.
thread_local MemTable* t_table = nullptr;
thread_local bool t_table_gone = false;

struct TableOwner {
  std::unique_ptr<MemTable> table;
  ~TableOwner() {
    t_table = nullptr;
    t_table_gone = true;
  }
};
thread_local TableOwner t_owner;

MemTable* TableForAlloc() {
  if (!t_table && !t_table_gone) {
    t_owner.table = std::make_unique<MemTable>();
    t_table = t_owner.table.get();
  }
  return t_table;
}

Block* Find(MemHandle handle) {
  if (!t_table || handle == 0) return nullptr;
  auto it = t_table->blocks.find(handle);
  return it == t_table->blocks.end() ? nullptr : &it->second;
}

// Room for `size` bytes plus half again, so the next copy happens only after the block
// has grown by a third: each byte is copied a bounded number of times.
std::size_t GrowCapacity(std::size_t size) {
  return std::max(size, std::min(size + size / 2, kMaxMemBlockSize));
}

bool HasTooMuchSpare(const Block& block) {
  return block.capacity > 2 * static_cast<std::size_t>(block.size) + kSpareSlack;
}

// Moves the live bytes to storage of `capacity` bytes at offset 0: the same storage,
// resized, when it shrinks or the bytes already start at 0, else fresh storage. The old
// storage stays in place when the new one cannot be had.
bool Relocate(MemTable& table, Block& block, std::size_t capacity) {
  if (capacity == 0) {
    block.storage.reset();
  } else if (block.offset == 0) {
    std::byte* grown = ResizeStorage(block.storage.get(), block.size, capacity);
    if (!grown) return false;
    (void)block.storage.release();
    block.storage.reset(grown);
  } else if (capacity <= block.capacity) {
    // Shrinking: slide the bytes to the front of the storage they are in, then let the
    // allocator trim it. A fresh allocation here would be new pages, each faulted in on
    // first touch (blocks above the allocator's mmap threshold always are).
    std::memmove(block.storage.get(), block.storage.get() + block.offset, block.size);
    block.offset = 0;
    if (std::byte* trimmed = ResizeStorage(block.storage.get(), block.size, capacity)) {
      (void)block.storage.release();
      block.storage.reset(trimmed);
    } else {
      capacity = block.capacity;  // still correct, only larger than wanted
    }
  } else {
    Storage fresh(static_cast<std::byte*>(AllocateAlignedBytes(capacity)));
    if (!fresh) return false;
    std::memcpy(fresh.get(), block.storage.get() + block.offset, block.size);
    block.storage = std::move(fresh);
  }
  table.bytes_moved += block.size;
  block.capacity = capacity;
  block.offset = 0;
  return true;
}

// After a block got smaller: give memory back once it holds more than about twice its
// size, and all of it once it is empty (an idle buffer holds nothing). Keeping the old
// storage when the smaller one cannot be had is still correct.
void TrimSpare(MemTable& table, Block& block) {
  if (block.size == 0) {
    (void)Relocate(table, block, 0);
  } else if (HasTooMuchSpare(block)) {
    (void)Relocate(table, block, GrowCapacity(block.size));
  }
}

MemHandle AllocBlock(std::size_t size, bool zero_filled) {
  MemTable* table = TableForAlloc();
  if (!table) return 0;
  if (InjectedFailure(FaultPoint::kMemAlloc) != 0) return 0;
  if (size > kMaxMemBlockSize) return 0;
  if (table->blocks.size() >= kMaxMemHandle) return 0;

  Block block;
  if (size > 0) {
    block.storage.reset(static_cast<std::byte*>(AllocateAlignedBytes(size)));
    if (!block.storage) return 0;
    if (zero_filled) std::memset(block.storage.get(), 0, size);
  }
  block.capacity = size;
  block.size = static_cast<uint32_t>(size);

  MemHandle handle = table->next_handle;
  while (table->blocks.count(handle)) handle = handle == kMaxMemHandle ? 1 : handle + 1;
  table->next_handle = handle == kMaxMemHandle ? 1 : handle + 1;
  try {
    table->blocks.emplace(handle, std::move(block));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return handle;
}

bool ReAllocBlock(MemHandle handle, std::size_t new_size, bool zero_filled) {
  Block* block = Find(handle);
  if (!block || block->lock_count > 0) return false;
  MemTable& table = *t_table;
  if (InjectedFailure(FaultPoint::kMemAlloc) != 0) return false;
  if (new_size > kMaxMemBlockSize) return false;

  const std::size_t old_size = block->size;
  if (new_size <= old_size) {
    block->size = static_cast<uint32_t>(new_size);
    if (new_size == 0) block->offset = 0;
    TrimSpare(table, *block);
    return true;
  }

  if (block->offset + new_size > block->capacity) {
    // Sliding the bytes to the front costs their size; doing it only when the erased
    // front is at least half of that charges the copy to bytes already taken out.
    if (new_size <= block->capacity && block->offset >= old_size / 2) {
      std::memmove(block->storage.get(), block->storage.get() + block->offset, old_size);
      table.bytes_moved += old_size;
      block->offset = 0;
    } else if (!Relocate(table, *block, GrowCapacity(new_size))) {
      return false;
    }
  }
  // Spare room may hold bytes of an earlier, larger size or erased ones: a grown block
  // shows zeros, never stale content, unless its caller overwrites them at once.
  if (zero_filled) {
    std::memset(block->storage.get() + block->offset + old_size, 0, new_size - old_size);
  }
  block->size = static_cast<uint32_t>(new_size);
  return true;
}

}  // namespace

MemHandle MemAlloc(std::size_t size) { return AllocBlock(size, true); }

MemHandle MemAllocForOverwrite(std::size_t size) { return AllocBlock(size, false); }

bool MemReAlloc(MemHandle handle, std::size_t new_size) {
  return ReAllocBlock(handle, new_size, true);
}

bool MemReAllocForOverwrite(MemHandle handle, std::size_t new_size) {
  return ReAllocBlock(handle, new_size, false);
}

bool MemEraseFront(MemHandle handle, std::size_t count) {
  Block* block = Find(handle);
  if (!block || block->lock_count > 0 || count > block->size) return false;
  block->size -= static_cast<uint32_t>(count);
  block->offset = block->size == 0 ? 0 : block->offset + count;
  TrimSpare(*t_table, *block);
  return true;
}

std::byte* MemLock(MemHandle handle) {
  Block* block = Find(handle);
  if (!block) return nullptr;
  if (InjectedFailure(FaultPoint::kMemLock) != 0) return nullptr;
  if (block->size == 0) return nullptr;
  ++block->lock_count;
  return block->storage.get() + block->offset;
}

bool MemUnlock(MemHandle handle) {
  Block* block = Find(handle);
  if (!block || block->lock_count == 0) return false;
  --block->lock_count;
  return true;
}

uint32_t MemSize(MemHandle handle) {
  const Block* block = Find(handle);
  return block ? block->size : 0;
}

bool MemIsLive(MemHandle handle) { return Find(handle) != nullptr; }

bool MemFree(MemHandle handle) {
  const Block* block = Find(handle);
  if (!block || block->lock_count > 0) return false;
  t_table->blocks.erase(handle);
  return true;
}

bool MemTakeBytes(MemHandle handle, AlignedBytes& out) {
  Block* block = Find(handle);
  if (!block || block->lock_count > 0) return false;
  if (block->storage && !IsAlignedFor(block->storage.get(), block->capacity)) return false;
  if (block->offset > 0) {
    std::memmove(block->storage.get(), block->storage.get() + block->offset, block->size);
    t_table->bytes_moved += block->size;
  }
  out = AlignedBytes::Adopt(block->storage.release(), block->size, block->capacity);
  t_table->blocks.erase(handle);
  return true;
}

std::size_t MemLiveBlockCountForTesting() { return t_table ? t_table->blocks.size() : 0; }

void FailNextMemAllocForTesting(int nth) { FailCallForTesting(FaultPoint::kMemAlloc, nth, ENOMEM); }

void FailNextMemLockForTesting(int nth) { FailCallForTesting(FaultPoint::kMemLock, nth, EINVAL); }

std::size_t MemCapacityForTesting(MemHandle handle) {
  const Block* block = Find(handle);
  return block ? block->capacity : 0;
}

uint64_t MemBytesMovedForTesting() { return t_table ? t_table->bytes_moved : 0; }

void SetNextMemHandleForTesting(MemHandle next) {
  if (MemTable* table = TableForAlloc()) {
    table->next_handle = next == 0 || next > kMaxMemHandle ? 1 : next;
  }
}

}  // namespace KorvexLib

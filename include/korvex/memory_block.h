/// @file
/// Movable memory blocks for clients: a block is named by a 32-bit handle, filled here and
/// handed to kxSocket::wsSendEx, which sends its whole size and leaves it to the caller.
/// Blocks belong to the thread that created them, and a handle names a block only on that
/// thread. A handle that is 0, freed or never issued makes every call fail without
/// touching anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace KorvexLib {

/// A zero-filled block of `size` bytes (0 is allowed), or 0 when memory is short or
/// `size` exceeds 2^31-1.
[[nodiscard]] uint32_t CreateMemoryBlock(std::size_t size);
/// A block holding a copy of `bytes`, or 0 as above.
[[nodiscard]] uint32_t CreateMemoryBlock(std::span<const std::byte> bytes);

/// Changes the size, keeping the handle and the first min(old, new) bytes; added bytes are
/// zero. False, with the block unchanged, for a bad handle, a locked block or a size the
/// allocation cannot give.
[[nodiscard]] bool ResizeMemoryBlock(uint32_t handle, std::size_t new_size);

/// Copies `bytes` into the block at `offset`. False, with nothing written, for a bad
/// handle or when the bytes would not fit inside the block's size.
[[nodiscard]] bool WriteMemoryBlock(uint32_t handle, std::size_t offset,
                                    std::span<const std::byte> bytes);
/// Copies out.size() bytes from `offset` into `out`. False, with `out` untouched, for a
/// bad handle or a range beyond the block's size.
[[nodiscard]] bool ReadMemoryBlock(uint32_t handle, std::size_t offset, std::span<std::byte> out);

/// The block's bytes, valid until the matching UnlockMemoryBlock; while locked the block
/// cannot be resized or freed. An empty span means that nothing was locked (a bad handle,
/// or a block of size 0), so there is nothing to unlock.
[[nodiscard]] std::span<std::byte> LockMemoryBlock(uint32_t handle);
/// Releases one lock; false when the block was not locked or the handle is bad.
bool UnlockMemoryBlock(uint32_t handle);

/// The size the block was given; 0 for a bad handle.
[[nodiscard]] uint32_t MemoryBlockSize(uint32_t handle);

/// Frees the block; its handle becomes bad. False for a bad handle or a locked block.
bool FreeMemoryBlock(uint32_t handle);

}  // namespace KorvexLib

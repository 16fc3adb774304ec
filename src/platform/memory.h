// Movable memory blocks of the calling thread, named by 32-bit handles from a per-thread
// table. A block's bytes can move whenever it is unlocked; the handle is what stays, so
// code keeps the handle and locks the block only for as long as it touches the bytes.
// Used by the receive buffer, by wsSendEx and, through <korvex/memory_block.h>, by
// clients. Single-threaded: a block belongs to the thread that allocated it.
#pragma once

#include <korvex/aligned_bytes.h>

#include <cstddef>
#include <cstdint>

namespace KorvexLib {

using MemHandle = uint32_t;

// The largest block: sizes travel as 32-bit signed counts above this layer, and a count
// past this would turn negative there. Larger requests fail like an allocation failure.
inline constexpr std::size_t kMaxMemBlockSize = 0x7FFFFFFF;
// Handles run from 1 to this value; 0 is never a handle.
inline constexpr MemHandle kMaxMemHandle = 0x7FFFFFFF;

// A handle that is 0, freed or never issued is a bad handle: every operation on it
// fails without touching anything (size 0, no lock, false), never a crash.
//
// Handles are issued in increasing order and a freed one is not handed out again until
// the whole range 1..kMaxMemHandle has been used on the thread; then numbering starts
// over at 1, skipping blocks that are still alive. A stale handle is therefore never
// confused with a newer block unless some 2^31 allocations happened in between.

// A new zero-filled block of exactly `size` bytes (0 is allowed), or 0 when memory is
// short or `size` exceeds kMaxMemBlockSize.
[[nodiscard]] MemHandle MemAlloc(std::size_t size);

// Changes the block's size, keeping its handle and its first min(old, new) bytes; bytes
// added are zero. Appending n bytes through repeated calls costs O(n) in total: growth
// keeps spare room underneath, and a block that shrinks gives memory back so that it
// never holds much more than twice its size. False (block unchanged) for a bad handle,
// a locked block, a size over kMaxMemBlockSize, or a failed allocation.
[[nodiscard]] bool MemReAlloc(MemHandle handle, std::size_t new_size);

// MemAlloc and MemReAlloc for a caller that writes the bytes added at once (the receive
// buffer appending a read): the same results and failures, but the bytes added hold
// whatever the storage held until the caller writes them.
[[nodiscard]] MemHandle MemAllocForOverwrite(std::size_t size);
[[nodiscard]] bool MemReAllocForOverwrite(MemHandle handle, std::size_t new_size);

// Removes the first `count` bytes; the rest moves to offset 0 and the handle stays. Costs
// O(count) amortised, so draining a block in pieces is O(n) in total. False (unchanged)
// for a bad handle, a locked block or a count above the size.
[[nodiscard]] bool MemEraseFront(MemHandle handle, std::size_t count);

// A block's storage starts on a cache line, on a page from one page up
// (<korvex/aligned_bytes.h>); its first byte is there too, except after MemEraseFront,
// which moves the start instead of the bytes.
//
// The address of the block's first byte, valid until the matching MemUnlock. Locks
// nest; while any lock is held the block can be neither resized nor freed, so the
// address cannot dangle. Null, with no lock taken, for a bad handle or a block of size
// 0 (there are no bytes to reach).
[[nodiscard]] std::byte* MemLock(MemHandle handle);

// Releases one lock. False when the handle is bad or the block was not locked.
bool MemUnlock(MemHandle handle);

// Exactly the size last asked for; 0 for a bad handle.
[[nodiscard]] uint32_t MemSize(MemHandle handle);

// Whether the handle names a live block of this thread (a live block may have size 0).
[[nodiscard]] bool MemIsLive(MemHandle handle);

// Frees the block; its handle becomes bad. False for a bad handle or a locked block
// (which stays alive, so an address handed out by MemLock never dangles).
bool MemFree(MemHandle handle);

// Frees the block and hands its bytes out in `out` without copying them: its storage,
// with the bytes slid to the front first if an erase moved their start. False, with the
// block and `out` unchanged, for a bad handle, a locked block or one whose storage does
// not start aligned (memory ran short while it moved; the caller copies instead).
[[nodiscard]] bool MemTakeBytes(MemHandle handle, AlignedBytes& out);

// Blocks alive on the calling thread, for leak checks.
std::size_t MemLiveBlockCountForTesting();

// Makes the nth allocation call from now (MemAlloc or MemReAlloc, counted together,
// 1 = the very next) fail as if memory were short. 0 or less cancels.
void FailNextMemAllocForTesting(int nth);
// Makes the nth MemLock call from now fail as a bad handle would. 0 or less cancels.
void FailNextMemLockForTesting(int nth);

// Bytes the block could hold without new storage (0 for a bad handle).
std::size_t MemCapacityForTesting(MemHandle handle);
// Bytes copied or moved inside storage by growth, shrinking and erasing on this thread
// since it began: what the O(n) bounds are measured by.
uint64_t MemBytesMovedForTesting();
// The handle the next MemAlloc will try first (it still skips live blocks), so tests
// can reach the end of the handle range.
void SetNextMemHandleForTesting(MemHandle next);

}  // namespace KorvexLib

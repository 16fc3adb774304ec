/*
 * Exercises memory blocks that are named by integer handles, through the Mem calls and through the
 * public block calls that take the same handles. A typical test allocates, locks to reach the
 * bytes, unlocks, then resizes, erases or frees; the unlock has to come first, because a locked
 * block refuses all three. FillPattern writes bytes that Pattern can predict and Contents reads
 * back, so content checks compare whole vectors. The live-block count, the moved-bytes counter,
 * the next handle number and the failure switches outlive a single test, so counts are compared
 * with an earlier reading and the fixture disarms the switches.
 */
#include "platform/memory.h"

#include <gtest/gtest.h>
#include <korvex/memory_block.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <set>
#include <vector>

namespace KorvexLib {
namespace {

// Every test leaves the thread with the blocks it found, and no failure switch armed.
class MemoryTest : public testing::Test {
 protected:
  void SetUp() override { live_before_ = MemLiveBlockCountForTesting(); }
  // Passing 0 disarms a switch that a test armed but never reached, so it cannot fire in the next
  // test. The count is compared with the one from SetUp, not with zero, so blocks that were
  // already live do not matter.
  void TearDown() override {
    FailNextMemAllocForTesting(0);
    FailNextMemLockForTesting(0);
    EXPECT_EQ(MemLiveBlockCountForTesting(), live_before_) << "a block leaked";
  }

  // Writes `value + i` to byte i of the block.
  static void FillPattern(MemHandle handle, uint8_t value) {
    // A null lock ends only this helper, not the calling test, and an empty block would fail here.
    // Byte values wrap at 256: value 9 at i = 250 gives 259, stored as 3.
    std::byte* data = MemLock(handle);
    ASSERT_NE(data, nullptr);
    for (uint32_t i = 0; i < MemSize(handle); ++i) data[i] = std::byte(uint8_t(value + i));
    EXPECT_TRUE(MemUnlock(handle));
  }

  // Copies the bytes out under a lock of its own. Empty blocks return early because they cannot be
  // locked; a failed lock also yields an empty vector, which then differs from any non-empty
  // expectation.
  static std::vector<uint8_t> Contents(MemHandle handle) {
    std::vector<uint8_t> bytes(MemSize(handle));
    if (bytes.empty()) return bytes;
    const std::byte* data = MemLock(handle);
    if (!data) return {};
    std::memcpy(bytes.data(), data, bytes.size());
    MemUnlock(handle);
    return bytes;
  }

  // Uses the same formula as FillPattern, so a block that lost its first k bytes matches Pattern
  // with the start value raised by k.
  static std::vector<uint8_t> Pattern(std::size_t size, uint8_t value) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = uint8_t(value + i);
    return bytes;
  }

 private:
  std::size_t live_before_ = 0;
};

// ---- Bad handles ----

struct BadHandleCase {
  const char* kind;
  // Runs inside the test body, after SetUp has taken its count, so the blocks it allocates and
  // frees are covered by the leak check.
  std::function<MemHandle()> make;
};

// The never_issued case holds only while numbering has not climbed to kMaxMemHandle - 1. The
// wraparound test jumps straight to kMaxMemHandle and goes on from 1, so it passes over that
// number.
const BadHandleCase kBadHandleCases[] = {
    {"zero", [] { return MemHandle{0}; }},
    {"freed",
     [] {
       const MemHandle handle = MemAlloc(16);
       EXPECT_TRUE(MemFree(handle));
       return handle;
     }},
    // A freed handle stays bad while the blocks issued after it live on.
    {"freed_before_newer",
     [] {
       const MemHandle old_handle = MemAlloc(8);
       const MemHandle newer = MemAlloc(8);
       EXPECT_TRUE(MemFree(old_handle));
       EXPECT_EQ(MemSize(newer), 8u);
       EXPECT_TRUE(MemFree(newer));
       return old_handle;
     }},
    {"never_issued", [] { return kMaxMemHandle - 1; }},
    {"above_range", [] { return MemHandle{0x80000000u}; }},
    {"all_bits", [] { return MemHandle{0xFFFFFFFFu}; }},
};

// Lets GoogleTest print a failing parameter by its kind instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const BadHandleCase& c) { return out << c.kind; }

class BadHandleTest : public MemoryTest, public testing::WithParamInterface<BadHandleCase> {};

TEST_P(BadHandleTest, EveryOperationFailsWithoutEffect) {
  const MemHandle handle = GetParam().make();
  // Counted after make() has done its own allocating and freeing, so a difference at the end can
  // only come from the calls below.
  const std::size_t live = MemLiveBlockCountForTesting();
  std::byte byte{0x5A};

  EXPECT_FALSE(MemIsLive(handle));
  EXPECT_EQ(MemSize(handle), 0u);
  EXPECT_EQ(MemLock(handle), nullptr);
  EXPECT_FALSE(MemUnlock(handle));
  EXPECT_FALSE(MemReAlloc(handle, 32));
  // Resizing to 0 and erasing 0 bytes ask for next to nothing, yet must still fail: the handle has
  // to be checked before any shortcut for trivial sizes.
  EXPECT_FALSE(MemReAlloc(handle, 0));
  EXPECT_FALSE(MemEraseFront(handle, 0));
  EXPECT_FALSE(MemFree(handle));

  EXPECT_EQ(MemoryBlockSize(handle), 0u);
  const std::span<std::byte> locked = LockMemoryBlock(handle);
  EXPECT_TRUE(locked.empty());
  EXPECT_EQ(locked.data(), nullptr);
  EXPECT_FALSE(UnlockMemoryBlock(handle));
  EXPECT_FALSE(WriteMemoryBlock(handle, 0, {&byte, 1}));
  // An empty write succeeds on a live block, so false here shows that the handle was looked up
  // even with no bytes to copy.
  EXPECT_FALSE(WriteMemoryBlock(handle, 0, {}));
  EXPECT_FALSE(ReadMemoryBlock(handle, 0, {&byte, 1}));
  EXPECT_FALSE(ReadMemoryBlock(handle, 0, {}));
  EXPECT_FALSE(ResizeMemoryBlock(handle, 4));
  EXPECT_FALSE(FreeMemoryBlock(handle));

  // The failed reads were given this byte as their target; its old value shows they wrote nothing.
  EXPECT_EQ(byte, std::byte{0x5A});
  EXPECT_EQ(MemLiveBlockCountForTesting(), live);
}

// The kind becomes part of the test name, so each must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, BadHandleTest, testing::ValuesIn(kBadHandleCases),
                         [](const auto& info) { return std::string(info.param.kind); });

// ---- Allocation, sizes, content ----

TEST_F(MemoryTest, NewBlockHasExactSizeAndZeroBytes) {
  const MemHandle handle = MemAlloc(1000);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(MemSize(handle), 1000u);
  EXPECT_EQ(Contents(handle), std::vector<uint8_t>(1000, 0));
  EXPECT_TRUE(MemFree(handle));
  EXPECT_FALSE(MemFree(handle));
}

TEST_F(MemoryTest, ReAllocKeepsHandleAndContentAndNeverShowsStaleBytes) {
  const MemHandle handle = MemAlloc(16);
  ASSERT_NE(handle, 0u);
  FillPattern(handle, 1);

  ASSERT_TRUE(MemReAlloc(handle, 5000));
  EXPECT_EQ(MemSize(handle), 5000u);
  std::vector<uint8_t> expected = Pattern(16, 1);
  // The vector's resize appends zeros, which is what bytes added by MemReAlloc must hold.
  expected.resize(5000, 0);
  EXPECT_EQ(Contents(handle), expected);

  // Fills all 5000 bytes so that the part cut off next holds mostly non-zero values; if it came
  // back on regrowth, the zero check would catch it.
  FillPattern(handle, 7);
  ASSERT_TRUE(MemReAlloc(handle, 5));
  EXPECT_EQ(MemSize(handle), 5u);
  EXPECT_EQ(Contents(handle), Pattern(5, 7));

  // Growing again inside the spare room: the bytes cut off a moment ago are not back.
  ASSERT_TRUE(MemReAlloc(handle, 100));
  expected = Pattern(5, 7);
  expected.resize(100, 0);
  EXPECT_EQ(Contents(handle), expected);
  EXPECT_TRUE(MemFree(handle));
}

TEST_F(MemoryTest, EraseFrontShiftsTheRestToOffsetZero) {
  const MemHandle handle = MemAlloc(300);
  ASSERT_NE(handle, 0u);
  FillPattern(handle, 0);

  ASSERT_TRUE(MemEraseFront(handle, 100));
  EXPECT_EQ(MemSize(handle), 200u);
  // Byte 0 is now the old byte 100, and the last one is 299 wrapped to 43.
  EXPECT_EQ(Contents(handle), Pattern(200, 100));

  // Bytes appended after an erase follow the kept ones and start out zero.
  ASSERT_TRUE(MemReAlloc(handle, 260));
  std::vector<uint8_t> expected = Pattern(200, 100);
  expected.resize(260, 0);
  EXPECT_EQ(Contents(handle), expected);

  // One byte more than the block holds is refused and changes nothing, while erasing exactly all
  // 260 leaves an empty block that is still live and still has to be freed.
  EXPECT_FALSE(MemEraseFront(handle, 261));
  EXPECT_EQ(MemSize(handle), 260u);
  ASSERT_TRUE(MemEraseFront(handle, 260));
  EXPECT_EQ(MemSize(handle), 0u);
  EXPECT_TRUE(MemIsLive(handle));
  EXPECT_TRUE(MemFree(handle));
}

TEST_F(MemoryTest, EmptyBlockIsLiveButHasNothingToLock) {
  const MemHandle handle = MemAlloc(0);
  ASSERT_NE(handle, 0u);
  EXPECT_TRUE(MemIsLive(handle));
  EXPECT_EQ(MemSize(handle), 0u);
  EXPECT_EQ(MemLock(handle), nullptr);
  EXPECT_FALSE(MemUnlock(handle));  // the failed lock took none

  // An empty block can grow like any other, and going back to size 0 must release all its storage,
  // not keep it as spare room.
  ASSERT_TRUE(MemReAlloc(handle, 8));
  EXPECT_EQ(Contents(handle), std::vector<uint8_t>(8, 0));
  ASSERT_TRUE(MemReAlloc(handle, 0));
  EXPECT_EQ(MemCapacityForTesting(handle), 0u);
  EXPECT_TRUE(MemFree(handle));
}

// The limit is 2^31 - 1 bytes, so one more is already refused. A refused resize must leave size
// and content as they were.
TEST_F(MemoryTest, SizesBeyondTheSignedRangeAreAllocationFailures) {
  EXPECT_EQ(MemAlloc(kMaxMemBlockSize + 1), 0u);
  EXPECT_EQ(MemAlloc(std::numeric_limits<std::size_t>::max()), 0u);
  // A 64-bit size must not be cut to its low 32 bits (here: 5).
  EXPECT_EQ(MemAlloc((std::size_t{1} << 32) + 5), 0u);

  const MemHandle handle = MemAlloc(4);
  ASSERT_NE(handle, 0u);
  FillPattern(handle, 9);
  EXPECT_FALSE(MemReAlloc(handle, kMaxMemBlockSize + 1));
  EXPECT_FALSE(MemReAlloc(handle, (std::size_t{1} << 32) + 5));
  EXPECT_EQ(Contents(handle), Pattern(4, 9));
  EXPECT_TRUE(MemFree(handle));
}

TEST_F(MemoryTest, LargestBlockIsAllowed) {
  // Fresh zero pages are not touched, so this costs address space only.
  const MemHandle handle = MemAlloc(kMaxMemBlockSize);
  ASSERT_NE(handle, 0u) << "2^31-1 bytes could not be reserved on this machine";
  EXPECT_EQ(MemSize(handle), uint32_t{0x7FFFFFFF});
  EXPECT_TRUE(MemFree(handle));
}

// ---- Locks ----

TEST_F(MemoryTest, LocksNestAndPinTheBlock) {
  const MemHandle handle = MemAlloc(64);
  ASSERT_NE(handle, 0u);
  std::byte* first = MemLock(handle);
  ASSERT_NE(first, nullptr);
  // A nested lock returns the same address, so pointers from the outer lock stay valid.
  EXPECT_EQ(MemLock(handle), first);

  // While locked, nothing may move or free the bytes behind the address.
  EXPECT_FALSE(MemReAlloc(handle, 1 << 20));
  EXPECT_FALSE(MemReAlloc(handle, 8));
  EXPECT_FALSE(MemEraseFront(handle, 1));
  EXPECT_FALSE(MemFree(handle));
  EXPECT_FALSE(ResizeMemoryBlock(handle, 8));
  EXPECT_FALSE(FreeMemoryBlock(handle));
  EXPECT_EQ(MemSize(handle), 64u);

  EXPECT_TRUE(MemUnlock(handle));
  EXPECT_FALSE(MemFree(handle));  // one lock is still held
  EXPECT_TRUE(MemUnlock(handle));
  // Two locks were taken and two released; a third unlock must fail and not push the count below
  // zero, or the resize and free below could misbehave.
  EXPECT_FALSE(MemUnlock(handle));

  EXPECT_TRUE(MemReAlloc(handle, 1 << 20));
  EXPECT_TRUE(MemFree(handle));
}

// ---- Handles ----

TEST_F(MemoryTest, HandlesAreNeverReusedWhileTheRangeLasts) {
  std::set<MemHandle> seen;
  const MemHandle first = MemAlloc(1);
  ASSERT_NE(first, 0u);
  seen.insert(first);
  ASSERT_TRUE(MemFree(first));
  // Each block is freed before the next is made, so numbering that recycled freed handles would
  // repeat one almost at once and the set insert would fail.
  for (int i = 0; i < 2000; ++i) {
    const MemHandle handle = MemAlloc(1);
    ASSERT_NE(handle, 0u);
    ASSERT_LE(handle, kMaxMemHandle);
    ASSERT_TRUE(seen.insert(handle).second) << "handle " << handle << " issued twice";
    ASSERT_TRUE(MemFree(handle));
  }
  EXPECT_FALSE(MemIsLive(first));
}

TEST_F(MemoryTest, NumberingStartsOverAfterTheLastHandleSkippingLiveBlocks) {
  const MemHandle live = MemAlloc(3);
  ASSERT_NE(live, 0u);

  // Points numbering at a handle still in use, so the next allocation has to step past it.
  SetNextMemHandleForTesting(live);
  const MemHandle after_live = MemAlloc(1);
  EXPECT_NE(after_live, live);
  EXPECT_NE(after_live, 0u);
  EXPECT_EQ(MemSize(live), 3u);  // the live block was not replaced

  SetNextMemHandleForTesting(kMaxMemHandle);
  const MemHandle last = MemAlloc(1);
  EXPECT_EQ(last, kMaxMemHandle);
  // After the highest handle, numbering goes on at 1, since 0 means failure. The loop finds the
  // first free number: if live and after_live hold 1 and 2, it stops at 3.
  MemHandle expected_next = 1;
  while (MemIsLive(expected_next)) ++expected_next;
  const MemHandle wrapped = MemAlloc(1);
  EXPECT_EQ(wrapped, expected_next);

  for (MemHandle handle : {live, after_live, last, wrapped}) EXPECT_TRUE(MemFree(handle));
}

// ---- Cost of growth and draining ----

// Spare room allowed by the design: about twice the size, plus a little for tiny blocks.
bool CapacityWithinBound(MemHandle handle) {
  // A 3-byte block may hold up to 70 bytes and an empty one up to 64. Widening before the
  // multiplication matters near the limit: in 32 bits, 2 * 0x7FFFFFFF + 64 would wrap to 62.
  return MemCapacityForTesting(handle) <= 2 * std::size_t{MemSize(handle)} + 64;
}

class AppendCostTest : public MemoryTest, public testing::WithParamInterface<std::size_t> {};

TEST_P(AppendCostTest, AppendingIsLinearAndCapacityStaysNearTheSize) {
  const std::size_t chunk = GetParam();
  constexpr std::size_t kTotal = std::size_t{1} << 20;
  const MemHandle handle = MemAlloc(0);
  ASSERT_NE(handle, 0u);
  // The counter is never reset here, so the cost is measured as a difference.
  const uint64_t moved_before = MemBytesMovedForTesting();

  std::size_t size = 0;
  // The loop may overshoot kTotal, as the chunk need not divide it: chunk 7 ends at 1048579. Later
  // checks therefore use size.
  while (size < kTotal) {
    ASSERT_TRUE(MemReAlloc(handle, size + chunk));
    std::byte* data = MemLock(handle);
    ASSERT_NE(data, nullptr);
    // 251 does not divide any power of two, so data shifted by 256 bytes or by a page shows up as
    // wrong values, which a pattern repeating every 256 bytes would hide.
    for (std::size_t i = 0; i < chunk; ++i) data[size + i] = std::byte(uint8_t((size + i) % 251));
    MemUnlock(handle);
    size += chunk;
    ASSERT_TRUE(CapacityWithinBound(handle)) << "at size " << size;
  }

  // Growth by half again each time copies each byte at most about twice in all.
  EXPECT_LE(MemBytesMovedForTesting() - moved_before, 3 * size);
  const std::byte* data = MemLock(handle);
  ASSERT_NE(data, nullptr);
  // Counting mismatches gives one failure at the end instead of up to a million.
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < size; ++i) wrong += data[i] != std::byte(uint8_t(i % 251));
  MemUnlock(handle);
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(MemFree(handle));
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, AppendCostTest, testing::Values(1, 7, 1460, 65536));

class DrainCostTest : public MemoryTest, public testing::WithParamInterface<std::size_t> {};

// Sliding the remainder down after every small erase would make the cost quadratic; the
// moved-bytes bound rules that out, while the capacity check in the loop rules out never giving
// storage back.
TEST_P(DrainCostTest, DrainingInPiecesIsLinearAndGivesMemoryBack) {
  const std::size_t piece = GetParam();
  constexpr std::size_t kTotal = std::size_t{1} << 20;
  const MemHandle handle = MemAlloc(kTotal);
  ASSERT_NE(handle, 0u);
  {
    std::byte* data = MemLock(handle);
    ASSERT_NE(data, nullptr);
    for (std::size_t i = 0; i < kTotal; ++i) data[i] = std::byte(uint8_t(i % 251));
    MemUnlock(handle);
  }
  const uint64_t moved_before = MemBytesMovedForTesting();

  std::size_t taken = 0;
  while (MemSize(handle) > 0) {
    // The last piece may be shorter: with 300000, three full pieces leave 148576 bytes.
    const std::size_t count = std::min<std::size_t>(piece, MemSize(handle));
    ASSERT_TRUE(MemEraseFront(handle, count));
    taken += count;
    ASSERT_TRUE(CapacityWithinBound(handle)) << "after " << taken << " bytes";
    // A drained block cannot be locked, so the content check is skipped on the final round.
    if (MemSize(handle) > 0) {
      const std::byte* data = MemLock(handle);
      ASSERT_NE(data, nullptr);
      // The first byte left is the one originally at offset taken: after 300000 bytes that is
      // 300000 % 251 = 55. The last byte stays the original last one, 148, throughout.
      ASSERT_EQ(data[0], std::byte(uint8_t(taken % 251))) << "after " << taken << " bytes";
      ASSERT_EQ(data[MemSize(handle) - 1], std::byte(uint8_t((kTotal - 1) % 251)));
      MemUnlock(handle);
    }
  }
  EXPECT_EQ(taken, kTotal);
  EXPECT_LE(MemBytesMovedForTesting() - moved_before, 3 * kTotal);
  EXPECT_EQ(MemCapacityForTesting(handle), 0u);
  EXPECT_TRUE(MemFree(handle));
}

INSTANTIATE_TEST_SUITE_P(PieceSizes, DrainCostTest, testing::Values(1, 100, 4096, 300000));

TEST_F(MemoryTest, QueueOfSteadySizeCostsConstantPerByte) {
  // Append a little, take a little, at a steady depth: sliding the bytes to the front on
  // every append would cost the depth each time.
  constexpr std::size_t kDepth = 64 * 1024;
  constexpr std::size_t kRounds = 200000;
  const MemHandle handle = MemAlloc(kDepth);
  ASSERT_NE(handle, 0u);
  FillPattern(handle, 0);
  const uint64_t moved_before = MemBytesMovedForTesting();

  for (std::size_t round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(MemEraseFront(handle, 1));
    // Restores the depth by adding one zero byte at the end, which the write below replaces.
    ASSERT_TRUE(MemReAlloc(handle, kDepth));
    std::byte* data = MemLock(handle);
    ASSERT_NE(data, nullptr);
    // Continues the initial pattern as one endless stream, so after all rounds the block holds the
    // stream from position kRounds on, and its first byte is 200000 wrapped to 64.
    data[kDepth - 1] = std::byte(uint8_t(kDepth + round));
    MemUnlock(handle);
    ASSERT_TRUE(CapacityWithinBound(handle));
  }
  // Allows about a million moved bytes in total; sliding 65536 bytes in each of 200000 rounds
  // would move about 13 billion.
  EXPECT_LE(MemBytesMovedForTesting() - moved_before, 4 * kRounds + 4 * kDepth);
  EXPECT_EQ(Contents(handle), Pattern(kDepth, uint8_t(kRounds)));
  EXPECT_TRUE(MemFree(handle));
}

TEST_F(MemoryTest, ShrinkingGivesMemoryBack) {
  const MemHandle handle = MemAlloc(16);
  ASSERT_NE(handle, 0u);
  FillPattern(handle, 3);
  ASSERT_TRUE(MemReAlloc(handle, 4 << 20));
  ASSERT_TRUE(MemReAlloc(handle, 10));
  // With 10 bytes left, at most 84 may stay reserved out of the 4 MiB.
  EXPECT_TRUE(CapacityWithinBound(handle));
  EXPECT_EQ(Contents(handle), Pattern(10, 3));
  EXPECT_TRUE(MemFree(handle));
}

// ---- Where the bytes start ----

// A block's bytes are received data (the receive buffer): they start on a cache line, on
// a page from one page up, through every growth and shrinking, whether the storage was
// resized in place or moved. Zeros stay where zeros were promised, bytes stay where kept.
std::size_t Misalignment(const void* first, std::size_t size) {
  // Returns 0 when aligned. The rule depends on the current size: 4095 bytes need a 64-byte
  // boundary, 4096 bytes a page boundary.
  return reinterpret_cast<std::uintptr_t>(first) % (size >= 4096 ? 4096 : 64);
}

struct ResizeStep {
  std::size_t size;
  bool for_overwrite;  // grown with MemReAllocForOverwrite: the added bytes are written next
};

TEST_F(MemoryTest, BlockBytesStartOnACacheLineOrAPageAtEverySize) {
  // The sizes cross the 4096 limit in both directions, and 4095 to 4096 tightens the required
  // alignment by adding a single byte. Every for_overwrite step grows the block.
  const ResizeStep kSteps[] = {{1, false},    {100, true},    {4095, false},   {4096, true},
                               {5000, false}, {3, false},     {1 << 20, true}, {70000, false},
                               {10, false},   {300000, true}, {64, false}};
  for (bool overwrite_first : {false, true}) {
    const MemHandle handle = overwrite_first ? MemAllocForOverwrite(64) : MemAlloc(64);
    ASSERT_NE(handle, 0u);
    // Writes all 64 bytes before anything reads them, because the content of a block made for
    // overwriting is not to be relied on.
    FillPattern(handle, 9);
    std::vector<uint8_t> expected = Pattern(64, 9);
    for (const ResizeStep& step : kSteps) {
      const std::size_t old_size = expected.size();
      ASSERT_TRUE(step.for_overwrite ? MemReAllocForOverwrite(handle, step.size)
                                     : MemReAlloc(handle, step.size));
      ASSERT_EQ(MemSize(handle), step.size);
      std::byte* data = MemLock(handle);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(Misalignment(data, step.size), 0u) << "at " << step.size << " bytes";
      // Added bytes are expected to be zero unless the step is for_overwrite; those are written
      // through the lock first and expected with the written values.
      expected.resize(step.size, 0);
      if (step.for_overwrite) {
        for (std::size_t i = old_size; i < step.size; ++i) {
          data[i] = std::byte(uint8_t(i));
          expected[i] = uint8_t(i);
        }
      }
      MemUnlock(handle);
      ASSERT_EQ(Contents(handle), expected) << "at " << step.size << " bytes";
    }
    EXPECT_TRUE(MemFree(handle));
  }
}

TEST_F(MemoryTest, BlockMovedAfterAnEraseStartsAlignedAgain) {
  const MemHandle handle = MemAlloc(10000);
  ASSERT_NE(handle, 0u);
  FillPattern(handle, 1);
  ASSERT_TRUE(MemEraseFront(handle, 17));   // the start now lies 17 bytes into the storage
  ASSERT_TRUE(MemReAlloc(handle, 200000));  // past the capacity: fresh storage
  std::byte* data = MemLock(handle);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Misalignment(data, 200000), 0u);
  MemUnlock(handle);
  std::vector<uint8_t> expected = Pattern(10000, 1);
  expected.erase(expected.begin(), expected.begin() + 17);
  expected.resize(200000, 0);
  EXPECT_EQ(Contents(handle), expected);
  EXPECT_TRUE(MemFree(handle));
}

// Taking a block's bytes hands its storage over: the same bytes at the same address,
// slid to the front when an erase had moved their start, and the handle is gone.
TEST_F(MemoryTest, TakingTheBytesHandsTheStorageOverAndFreesTheHandle) {
  for (std::size_t erased : {std::size_t{0}, std::size_t{1000}}) {
    const MemHandle handle = MemAlloc(300000);
    ASSERT_NE(handle, 0u);
    FillPattern(handle, 5);
    ASSERT_TRUE(MemEraseFront(handle, erased));
    // The locked address lies `erased` bytes into the storage, so subtracting gives the storage
    // start. This relies on an erase of 1000 out of 300000 bytes moving only the start, not the
    // bytes.
    std::byte* storage = MemLock(handle) - erased;
    EXPECT_TRUE(MemUnlock(handle));
    AlignedBytes taken;
    // Needs the block unlocked. Success consumes the handle, so there is no MemFree afterwards and
    // the leak check still balances.
    ASSERT_TRUE(MemTakeBytes(handle, taken));
    EXPECT_FALSE(MemIsLive(handle));
    EXPECT_EQ(taken.data(), storage) << "no copy";
    std::vector<uint8_t> expected = Pattern(300000, 5);
    expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(erased));
    // Stops the test on a size mismatch, so memcmp cannot read past the end of the taken bytes.
    ASSERT_EQ(taken.size(), expected.size());
    EXPECT_EQ(std::memcmp(taken.data(), expected.data(), expected.size()), 0);
  }
}

TEST_F(MemoryTest, TakingTheBytesOfALockedOrBadBlockChangesNothing) {
  const MemHandle handle = MemAlloc(10);
  ASSERT_NE(handle, 0u);
  FillPattern(handle, 2);
  AlignedBytes out;
  // Recognisable earlier content in the output, so a refused take that cleared or replaced it
  // would be noticed.
  out.assign(3, std::byte{7});
  ASSERT_NE(MemLock(handle), nullptr);
  EXPECT_FALSE(MemTakeBytes(handle, out));
  EXPECT_TRUE(MemUnlock(handle));
  EXPECT_FALSE(MemTakeBytes(0, out));
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(Contents(handle), Pattern(10, 2));
  EXPECT_TRUE(MemFree(handle));
}

TEST_F(MemoryTest, ForOverwriteCallsFailLikeTheOthers) {
  EXPECT_EQ(MemAllocForOverwrite(kMaxMemBlockSize + 1), 0u);
  // The allocation switch also covers the for-overwrite calls. It fires once and is then off, so
  // the next allocation succeeds.
  FailNextMemAllocForTesting(1);
  EXPECT_EQ(MemAllocForOverwrite(8), 0u);
  const MemHandle handle = MemAllocForOverwrite(8);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(MemSize(handle), 8u);
  FailNextMemAllocForTesting(1);
  EXPECT_FALSE(MemReAllocForOverwrite(handle, 100));
  EXPECT_EQ(MemSize(handle), 8u);
  ASSERT_NE(MemLock(handle), nullptr);
  EXPECT_FALSE(MemReAllocForOverwrite(handle, 100)) << "a locked block keeps its size";
  EXPECT_TRUE(MemUnlock(handle));
  EXPECT_FALSE(MemReAllocForOverwrite(0, 100));
  EXPECT_TRUE(MemFree(handle));
}

// ---- Fault switches ----

TEST_F(MemoryTest, InjectedAllocationFailureHitsTheNthCallOnly) {
  // MemAlloc and MemReAlloc share one countdown, so the third call fails whichever of the two it
  // is. After firing, the switch is spent and later calls work again.
  FailNextMemAllocForTesting(3);
  const MemHandle first = MemAlloc(8);  // call 1
  ASSERT_NE(first, 0u);
  FillPattern(first, 4);
  ASSERT_TRUE(MemReAlloc(first, 16));        // call 2
  EXPECT_FALSE(MemReAlloc(first, 1 << 20));  // call 3 fails: the block is as it was
  std::vector<uint8_t> expected = Pattern(8, 4);
  expected.resize(16, 0);
  EXPECT_EQ(Contents(first), expected);

  const MemHandle second = MemAlloc(8);
  EXPECT_NE(second, 0u);
  FailNextMemAllocForTesting(1);
  EXPECT_EQ(MemAlloc(8), 0u);
  FailNextMemAllocForTesting(1);
  FailNextMemAllocForTesting(0);  // cancelled
  const MemHandle third = MemAlloc(8);
  EXPECT_NE(third, 0u);
  for (MemHandle handle : {first, second, third}) EXPECT_TRUE(MemFree(handle));
}

TEST_F(MemoryTest, InjectedLockFailureTakesNoLock) {
  const MemHandle handle = MemAlloc(8);
  ASSERT_NE(handle, 0u);
  FailNextMemLockForTesting(1);
  EXPECT_EQ(MemLock(handle), nullptr);
  EXPECT_FALSE(MemUnlock(handle));
  EXPECT_TRUE(MemReAlloc(handle, 32));  // not pinned
  // The switch fired once and is spent, so this lock succeeds.
  EXPECT_NE(MemLock(handle), nullptr);
  EXPECT_TRUE(MemUnlock(handle));
  EXPECT_TRUE(MemFree(handle));
}

// ---- Public block API ----

std::vector<std::byte> Bytes(std::initializer_list<uint8_t> values) {
  std::vector<std::byte> bytes;
  for (uint8_t value : values) bytes.push_back(std::byte(value));
  return bytes;
}

TEST_F(MemoryTest, ClientBlockIsCreatedFilledReadAndFreed) {
  const std::vector<std::byte> initial = Bytes({1, 2, 3, 4, 5, 6});
  const uint32_t handle = CreateMemoryBlock(initial);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(MemoryBlockSize(handle), 6u);

  EXPECT_TRUE(WriteMemoryBlock(handle, 4, Bytes({0xAA, 0xBB})));
  EXPECT_TRUE(WriteMemoryBlock(handle, 6, {}));  // empty, at the very end
  std::vector<std::byte> out(6);
  EXPECT_TRUE(ReadMemoryBlock(handle, 0, out));
  EXPECT_EQ(out, Bytes({1, 2, 3, 4, 0xAA, 0xBB}));

  const std::span<std::byte> locked = LockMemoryBlock(handle);
  ASSERT_EQ(locked.size(), 6u);
  EXPECT_EQ(locked[4], std::byte{0xAA});
  // The public calls obey the same pinning rule: the lock must be released before the block can be
  // freed or resized.
  EXPECT_FALSE(FreeMemoryBlock(handle));
  EXPECT_TRUE(UnlockMemoryBlock(handle));

  EXPECT_TRUE(ResizeMemoryBlock(handle, 3));
  EXPECT_EQ(MemoryBlockSize(handle), 3u);
  EXPECT_TRUE(FreeMemoryBlock(handle));
  EXPECT_EQ(MemoryBlockSize(handle), 0u);
}

TEST_F(MemoryTest, ClientBlockOfGivenSizeIsZeroAndEmptySpanGivesEmptyBlock) {
  const uint32_t sized = CreateMemoryBlock(std::size_t{5});
  ASSERT_NE(sized, 0u);
  // Starts at 0xFF so that the zeros can only have come from the block.
  std::vector<std::byte> out(5, std::byte{0xFF});
  EXPECT_TRUE(ReadMemoryBlock(sized, 0, out));
  EXPECT_EQ(out, std::vector<std::byte>(5, std::byte{0}));

  const uint32_t empty = CreateMemoryBlock(std::span<const std::byte>{});
  ASSERT_NE(empty, 0u);
  EXPECT_EQ(MemoryBlockSize(empty), 0u);
  EXPECT_TRUE(LockMemoryBlock(empty).empty());
  // The empty span took no lock, so there is none to release.
  EXPECT_FALSE(UnlockMemoryBlock(empty));
  EXPECT_TRUE(FreeMemoryBlock(sized));
  EXPECT_TRUE(FreeMemoryBlock(empty));
}

// A byte range that starts at offset and runs for length bytes; an empty range is still out of
// bounds when its offset lies past the block's end.
struct RangeCase {
  std::size_t offset;
  std::size_t length;
};

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

// Ranges that do not fit a block of 8 bytes. In the last three the end wraps around to
// a small number, which a check of `offset + length <= size` would let through.
const RangeCase kOutOfRange[] = {
    {0, 9}, {8, 1}, {9, 0}, {7, 2}, {kSizeMax, 1}, {kSizeMax - 2, 4}, {kSizeMax - 7, 16},
};

TEST_F(MemoryTest, ClientWritesAndReadsOutsideTheBlockChangeNothing) {
  const uint32_t handle = CreateMemoryBlock(Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_NE(handle, 0u);
  // Both buffers hold 16 bytes, the longest length in the table, so every span passed below covers
  // real memory.
  std::vector<std::byte> source(16, std::byte{0xEE});
  std::vector<std::byte> sink(16, std::byte{0x11});
  // With a 64-bit size, kSizeMax - 7 plus 16 wraps to 8, which looks like a perfect fit. The pair
  // {9, 0} must fail although it is empty, while offset 8 with length 0 would be the exact end.
  for (const RangeCase& range : kOutOfRange) {
    EXPECT_FALSE(WriteMemoryBlock(handle, range.offset, {source.data(), range.length}))
        << range.offset << "+" << range.length;
    EXPECT_FALSE(ReadMemoryBlock(handle, range.offset, {sink.data(), range.length}))
        << range.offset << "+" << range.length;
  }
  std::vector<std::byte> out(8);
  EXPECT_TRUE(ReadMemoryBlock(handle, 0, out));
  EXPECT_EQ(out, Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(sink, std::vector<std::byte>(16, std::byte{0x11}));
  EXPECT_TRUE(FreeMemoryBlock(handle));
}

TEST_F(MemoryTest, ClientBlockWhoseFillFailsIsNotLeaked) {
  const std::size_t live = MemLiveBlockCountForTesting();
  // Lets the allocation succeed and the lock for the fill fail, so the new block must be freed
  // before 0 is returned. The second case fails earlier, at the allocation itself.
  FailNextMemLockForTesting(1);
  EXPECT_EQ(CreateMemoryBlock(Bytes({1, 2, 3})), 0u);
  EXPECT_EQ(MemLiveBlockCountForTesting(), live);
  FailNextMemAllocForTesting(1);
  EXPECT_EQ(CreateMemoryBlock(Bytes({1, 2, 3})), 0u);
  EXPECT_EQ(MemLiveBlockCountForTesting(), live);
}

}  // namespace
}  // namespace KorvexLib

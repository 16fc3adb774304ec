// Draining a kxSocket's receive buffer with wsGet in 4 KiB pieces, once it holds 64 MiB
// and once it holds 8 MiB: eight times the bytes must take about eight times as long
// (draining in pieces is linear), not sixty-four times. A plain byte queue with a read
// index, drained into the same kind of array, is measured beside it.
//
//   bench_buffer_drain [--runs N]
//
// The buffer is filled over loopback: a sender thread writes the bytes and then waits,
// with the connection open (a close would end the connection and empty the buffer),
// while the socket has UseBuffer True and its DataRead handler does nothing.
#include <korvex/korvex.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "platform/memory.h"

namespace korvex_bench {
const char kProgram[] = "buffer_drain";
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace KorvexLib;
using namespace korvex_bench;

constexpr size_t kPiece = 4096;
constexpr size_t kLarge = size_t{64} << 20;
constexpr size_t kSmall = size_t{8} << 20;
constexpr int kDefaultRuns = 3;
constexpr auto kFillLimit = std::chrono::seconds(60);

// The byte at stream offset i, so every piece can be checked against where it came from.
std::byte PatternAt(size_t i) { return static_cast<std::byte>((i * 7 + i / 4093) & 0xFF); }

struct DrainResult {
  double fill_ms = 0;
  double drain_ms = 0;
  uint64_t bytes_moved = 0;  // inside the buffer's block while draining
};

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Fills a socket's receive buffer with `total` bytes from a peer, then drains it.
DrainResult DrainSocketBuffer(size_t total) {
  Listener listener = ListenOrFail();
  std::atomic<bool> may_close{false};
  std::thread sender([&] {
    int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::vector<std::byte> bytes(total);
    for (size_t i = 0; i < total; ++i) bytes[i] = PatternAt(i);
    size_t sent = 0;
    while (sent < total) {
      ssize_t r = send(fd, bytes.data() + sent, total - sent, MSG_NOSIGNAL);
      if (r <= 0) break;
      sent += static_cast<size_t>(r);
    }
    Clock::time_point limit = Clock::now() + kFillLimit;
    while (!may_close.load() && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(fd);
  });

  // Declared before the socket: its last release may still deliver events that touch them.
  DrainResult result;
  bool failed = false;
  Variant piece{SafeArray(VT_UI1)};
  Ref<kxSocket> socket = kxSocket::Create();
  socket->UseBuffer(kTrue);
  socket->Events().DataRead = [](int32_t, kxSocketReadDataEnum, intptr_t, SafeArray&, VariantBool) {
  };
  socket->Events().Error = [&](int32_t code, const std::u16string& text) {
    std::fprintf(stderr, "buffer_drain: socket error %d: %s\n", code, ToUtf8(text).c_str());
    failed = true;
  };
  if (socket->wsOpen(u"127.0.0.1", listener.port) != 1) Fail("wsOpen failed");
  Clock::time_point fill_start = Clock::now();
  Clock::time_point limit = fill_start + kFillLimit;
  while (!failed && static_cast<size_t>(socket->BufferExists()) < total && Clock::now() < limit) {
    PumpOnce(100);
  }
  result.fill_ms = Milliseconds(Clock::now() - fill_start);
  if (static_cast<size_t>(socket->BufferExists()) != total) {
    std::fprintf(stderr, "buffer_drain: buffer holds %d of %zu bytes\n", socket->BufferExists(),
                 total);
    std::exit(2);
  }

  size_t taken = 0;
  bool in_order = true;
  uint64_t moved_before = MemBytesMovedForTesting();
  Clock::time_point drain_start = Clock::now();
  while (socket->wsGet(piece, static_cast<int32_t>(kPiece)) == kTrue) {
    std::span<const std::byte> bytes = piece.array().bytes();
    // First and last byte of each piece: cheap, and enough to see pieces out of order.
    if (bytes.empty() || bytes.front() != PatternAt(taken) ||
        bytes.back() != PatternAt(taken + bytes.size() - 1)) {
      in_order = false;
    }
    taken += bytes.size();
  }
  result.drain_ms = Milliseconds(Clock::now() - drain_start);
  result.bytes_moved = MemBytesMovedForTesting() - moved_before;

  may_close = true;
  socket->wsClose();
  sender.join();
  close(listener.fd);
  if (taken != total || !in_order || socket->BufferExists() != 0) {
    std::fprintf(stderr, "buffer_drain: drained %zu of %zu bytes%s\n", taken, total,
                 in_order ? "" : ", out of order");
    std::exit(2);
  }
  return result;
}

// The peer: the same bytes in a plain queue (a vector and a read index), taken out in the
// same pieces into the same kind of array.
double DrainPlainQueue(size_t total) {
  std::vector<std::byte> queue(total);
  for (size_t i = 0; i < total; ++i) queue[i] = PatternAt(i);
  Variant piece{SafeArray(VT_UI1)};
  size_t read_index = 0;
  size_t checked = 0;
  Clock::time_point start = Clock::now();
  while (read_index < queue.size()) {
    size_t n = std::min(kPiece, queue.size() - read_index);
    piece = Variant(SafeArray::FromBytes(
        std::vector<std::byte>(queue.begin() + static_cast<std::ptrdiff_t>(read_index),
                               queue.begin() + static_cast<std::ptrdiff_t>(read_index + n))));
    read_index += n;
    if (piece.array().bytes().front() == PatternAt(checked)) checked += n;
  }
  double ms = Milliseconds(Clock::now() - start);
  if (checked != total) Fail("the plain queue lost its order");
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = kDefaultRuns;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_buffer_drain [--runs N]\n");
      return 1;
    }
  }
  // Best of the runs for each figure: the drain is what is measured, and a run that the
  // machine interrupted says nothing about it.
  DrainResult large{0, 1e300, 0}, small{0, 1e300, 0};
  double peer_large = 1e300, peer_small = 1e300;
  for (int run = 0; run < runs; ++run) {
    DrainResult l = DrainSocketBuffer(kLarge);
    DrainResult s = DrainSocketBuffer(kSmall);
    if (l.drain_ms < large.drain_ms) large = l;
    if (s.drain_ms < small.drain_ms) small = s;
    peer_large = std::min(peer_large, DrainPlainQueue(kLarge));
    peer_small = std::min(peer_small, DrainPlainQueue(kSmall));
    std::fprintf(
        stderr, "buffer_drain run %d: 64 MiB %.2f ms, 8 MiB %.2f ms (filled in %.0f and %.0f ms)\n",
        run + 1, l.drain_ms, s.drain_ms, l.fill_ms, s.fill_ms);
  }
  std::printf("buffer_drain 64 MiB %.2f ms 8 MiB %.2f ms ratio %.2f (linear: 8)\n", large.drain_ms,
              small.drain_ms, large.drain_ms / small.drain_ms);
  std::printf("buffer_drain 64 MiB %.2f ms peer %.2f ms ratio %.2f\n", large.drain_ms, peer_large,
              large.drain_ms / peer_large);
  std::printf("buffer_drain 8 MiB %.2f ms peer %.2f ms ratio %.2f\n", small.drain_ms, peer_small,
              small.drain_ms / peer_small);
  std::printf(
      "buffer_drain bytes moved inside the buffer per byte drained: 64 MiB %.2f 8 MiB "
      "%.2f\n",
      static_cast<double>(large.bytes_moved) / static_cast<double>(kLarge),
      static_cast<double>(small.bytes_moved) / static_cast<double>(kSmall));
  return 0;
}

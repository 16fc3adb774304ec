// Receiving a 1 GiB TCP stream over loopback into a kxSocket, in direct mode (the bytes
// handed over in DataRead) and in buffered mode (each DataRead drained at once with wsGet
// into a byte array), beside a plain epoll + recv reader in the same run. A sender thread
// writes the stream with plain send calls as fast as it can, then closes.
//
//   bench_tcp_stream [MiB] [--runs N] [--rcvbuf KiB (0: autotuning)] [--peer-buffer KiB]
//                    [--only peer|direct|buffered] [--sender-cpu N] [--unpinned]
//
// Each figure is the best of N alternating runs (peer, direct, buffered, peer, ...); the
// spread over the runs is printed below the figures.
#include <korvex/korvex.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace korvex_bench {
const char kProgram[] = "tcp_stream";
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace KorvexLib;
using namespace korvex_bench;

constexpr uint64_t kDefaultStreamBytes = uint64_t{1} << 30;
constexpr size_t kSendChunk = 256 * 1024;
constexpr int kDefaultRuns = 5;
// A run that takes longer than this has stalled; the benchmark says so and stops.
constexpr auto kRunLimit = std::chrono::seconds(60);

// SO_RCVBUF of both readers' sockets, set before they connect. A fixed receive buffer
// keeps the figures steady: with the kernel's autotuning the queue grew to several MiB in
// some runs and not in others, and reads of that size (out of cache) halved the rate of
// either reader, so runs of the same reader differed by a factor of two. 0 leaves the
// autotuning on.
constexpr int kDefaultReceiveBufferKiB = 256;
int g_receive_buffer_bytes = kDefaultReceiveBufferKiB * 1024;

// The plain reader's buffer. The socket sizes each read by FIONREAD, so one recv takes
// everything queued; by default the plain reader's buffer holds the whole receive queue
// (SO_RCVBUF as the kernel reports it, or tcp_rmem's maximum under autotuning), so its
// recv does the same.
size_t g_peer_buffer_bytes = 0;

// Receiver and sender share one core unless asked otherwise: the figure then counts every
// cycle either side spends, and neither the scheduler's placement nor cross-core cache
// traffic decides it (unpinned figures here vary by a factor of two from run to run).
int g_reader_cpu = 0;
int g_sender_cpu = 0;

// Writes `total` bytes into the one connection `listener_fd` accepts, noting when it
// accepted. Every reader is timed from that accept, so the way it set up its connection
// (the socket's deferred open, for one) is not part of its figure.
std::thread StartStreamSender(int listener_fd, uint64_t total, Clock::time_point* accepted_at) {
  return StartSender(
      listener_fd, total, kSendChunk, [](size_t) { return 's'; }, g_sender_cpu, accepted_at);
}

struct RunResult {
  double gib_per_s = 0;
  uint64_t reads = 0;  // DataRead events, or recv calls that returned data
  uint64_t largest_read = 0;
  int receive_buffer = 0;  // SO_RCVBUF as the kernel reported it once connected
};

// --- Into a kxSocket ------------------------------------------------------------------

RunResult SocketRun(uint64_t total, bool buffered) {
  Listener listener = ListenOnLoopback();
  Clock::time_point accepted_at;
  std::thread sender = StartStreamSender(listener.fd, total, &accepted_at);

  // Declared before the socket: its last release may still deliver events that touch them.
  RunResult result;
  uint64_t received = 0;
  bool closed = false;
  bool failed = false;
  Clock::time_point closed_at;
  Variant drained{SafeArray(VT_UI1)};  // wsGet delivers a byte array into a byte array
  Ref<kxSocket> socket = kxSocket::Create();
  kxSocket* reader = socket.get();
  socket->UseBuffer(buffered ? kTrue : kFalse);
  if (g_receive_buffer_bytes > 0) {
    // Remembered and applied to the socket when it is created, before it connects.
    socket->ReceiveBufferLength(g_receive_buffer_bytes);
    socket->UseSocketOptionInheritance(kTrue);
  }
  socket->Events().Opened = [&](const std::u16string&, int32_t, const std::u16string&, int32_t,
                                VariantBool) {
    result.receive_buffer = reader->ReceiveBufferLength();
  };
  socket->Events().DataRead = [&](int32_t n, kxSocketReadDataEnum, intptr_t, SafeArray&,
                                  VariantBool) {
    ++result.reads;
    result.largest_read = std::max<uint64_t>(result.largest_read, static_cast<uint64_t>(n));
    if (!buffered) {
      received += static_cast<uint64_t>(n);
    } else if (reader->wsGet(drained) == kTrue) {
      received += drained.array().size();
    }
  };
  socket->Events().Closed = [&](const std::u16string&, int32_t, VariantBool, VariantBool,
                                VariantBool) {
    closed_at = Clock::now();
    closed = true;
  };
  socket->Events().Error = [&](int32_t code, const std::u16string& text) {
    std::fprintf(stderr, "tcp_stream: socket error %d: %s\n", code, ToUtf8(text).c_str());
    failed = true;
  };
  if (socket->wsOpen(u"127.0.0.1", listener.port) != 1) Fail("wsOpen failed");
  Clock::time_point limit = Clock::now() + kRunLimit;
  while (!closed && !failed && Clock::now() < limit) PumpOnce(1000);
  if (!closed) socket->wsClose();
  sender.join();
  close(listener.fd);
  if (!closed || received != total) {
    std::fprintf(stderr, "tcp_stream: %s socket got %llu of %llu bytes%s\n",
                 buffered ? "buffered" : "direct", static_cast<unsigned long long>(received),
                 static_cast<unsigned long long>(total), closed ? "" : " and never closed");
    std::exit(2);
  }
  result.gib_per_s = GiBPerSecond(total, closed_at - accepted_at);
  return result;
}

// --- The plain epoll + recv reader ----------------------------------------------------

RunResult PeerRun(uint64_t total) {
  Listener listener = ListenOnLoopback();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  if (g_receive_buffer_bytes > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &g_receive_buffer_bytes, sizeof g_receive_buffer_bytes);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Clock::time_point accepted_at;
  std::thread sender = StartStreamSender(listener.fd, total, &accepted_at);
  std::vector<char> buffer(g_peer_buffer_bytes);
  RunResult result;
  uint64_t received = 0;
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  bool done = false;
  Clock::time_point limit = Clock::now() + kRunLimit;
  while (!done && Clock::now() < limit) {
    epoll_event ready;
    if (epoll_wait(epoll_fd, &ready, 1, 1000) <= 0) continue;
    for (;;) {
      ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        received += static_cast<uint64_t>(n);
        ++result.reads;
        result.largest_read = std::max<uint64_t>(result.largest_read, static_cast<uint64_t>(n));
        continue;
      }
      if (n == 0) done = true;
      break;
    }
  }
  Clock::time_point closed_at = Clock::now();
  socklen_t length = sizeof result.receive_buffer;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &result.receive_buffer, &length);
  close(epoll_fd);
  close(fd);
  sender.join();
  close(listener.fd);
  if (received != total) {
    std::fprintf(stderr, "tcp_stream: peer got %llu of %llu bytes\n",
                 static_cast<unsigned long long>(received), static_cast<unsigned long long>(total));
    std::exit(2);
  }
  result.gib_per_s = GiBPerSecond(total, closed_at - accepted_at);
  return result;
}

// The most a TCP socket's receive queue can hold with the chosen SO_RCVBUF (the kernel
// doubles the value set), or tcp_rmem's maximum when autotuning decides.
size_t LargestReceiveQueue() {
  if (g_receive_buffer_bytes > 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int size = g_receive_buffer_bytes;
    socklen_t length = sizeof size;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length);
    close(fd);
    return static_cast<size_t>(size);
  }
  constexpr size_t kFallback = size_t{6} << 20;  // the kernel's default maximum
  std::FILE* file = std::fopen("/proc/sys/net/ipv4/tcp_rmem", "r");
  if (!file) return kFallback;
  unsigned long least = 0, initial = 0, largest = 0;
  int fields = std::fscanf(file, "%lu %lu %lu", &least, &initial, &largest);
  std::fclose(file);
  return fields == 3 && largest > 0 ? largest : kFallback;
}

struct Series {
  std::vector<RunResult> runs;
  double Best() const {
    double best = 0;
    for (const RunResult& r : runs) best = std::max(best, r.gib_per_s);
    return best;
  }
  double Worst() const {
    double worst = runs.empty() ? 0 : runs.front().gib_per_s;
    for (const RunResult& r : runs) worst = std::min(worst, r.gib_per_s);
    return worst;
  }
  double MeanRead(uint64_t total) const {
    uint64_t reads = 0;
    for (const RunResult& r : runs) reads += r.reads;
    return reads ? static_cast<double>(total) * static_cast<double>(runs.size()) /
                       static_cast<double>(reads)
                 : 0.0;
  }
  int ReceiveBuffer() const { return runs.empty() ? 0 : runs.back().receive_buffer; }
  uint64_t LargestRead() const {
    uint64_t largest = 0;
    for (const RunResult& r : runs) largest = std::max(largest, r.largest_read);
    return largest;
  }
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t total = kDefaultStreamBytes;
  int runs = kDefaultRuns;
  size_t peer_buffer_kib = 0;
  std::string only;  // one reader alone, for profiling it
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--unpinned") == 0) {
      g_pinned = false;
    } else if (std::strcmp(argv[i], "--sender-cpu") == 0 && i + 1 < argc) {
      g_sender_cpu = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--rcvbuf") == 0 && i + 1 < argc) {
      g_receive_buffer_bytes = std::atoi(argv[++i]) * 1024;
    } else if (std::strcmp(argv[i], "--peer-buffer") == 0 && i + 1 < argc) {
      peer_buffer_kib = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (argv[i][0] != '-') {
      total = std::strtoull(argv[i], nullptr, 10) << 20;
    } else {
      std::fprintf(stderr,
                   "usage: bench_tcp_stream [MiB] [--runs N] [--rcvbuf KiB] [--peer-buffer KiB] "
                   "[--only peer|direct|buffered] [--sender-cpu N] [--unpinned]\n");
      return 1;
    }
  }
  if (total == 0) Fail("the stream must have at least 1 MiB");
  if (!only.empty() && only != "peer" && only != "direct" && only != "buffered") {
    Fail("--only takes peer, direct or buffered");
  }
  PinToCpu(g_reader_cpu);
  g_peer_buffer_bytes = peer_buffer_kib ? peer_buffer_kib << 10 : LargestReceiveQueue();

  Series peer, direct, buffered;
  for (int run = 0; run < runs; ++run) {
    if (only.empty() || only == "peer") peer.runs.push_back(PeerRun(total));
    if (only.empty() || only == "direct") direct.runs.push_back(SocketRun(total, false));
    if (only.empty() || only == "buffered") buffered.runs.push_back(SocketRun(total, true));
    if (!only.empty()) continue;
    std::fprintf(stderr, "tcp_stream run %d: peer %.2f direct %.2f buffered %.2f GiB/s\n", run + 1,
                 peer.runs.back().gib_per_s, direct.runs.back().gib_per_s,
                 buffered.runs.back().gib_per_s);
  }
  if (!only.empty()) {
    const Series& alone = only == "peer" ? peer : only == "direct" ? direct : buffered;
    std::printf("tcp_stream %s alone %.2f-%.2f GiB/s over %d runs, %.0f bytes per read\n",
                only.c_str(), alone.Worst(), alone.Best(), runs, alone.MeanRead(total));
    return 0;
  }
  std::printf("tcp_stream direct %.2f GiB/s peer %.2f GiB/s ratio %.2f\n", direct.Best(),
              peer.Best(), Ratio(direct.Best(), peer.Best()));
  std::printf("tcp_stream buffered %.2f GiB/s peer %.2f GiB/s ratio %.2f\n", buffered.Best(),
              peer.Best(), Ratio(buffered.Best(), peer.Best()));
  char placement[64];
  if (!g_pinned) {
    std::snprintf(placement, sizeof placement, "unpinned");
  } else if (g_sender_cpu == g_reader_cpu) {
    std::snprintf(placement, sizeof placement, "reader and sender on cpu %d", g_reader_cpu);
  } else {
    std::snprintf(placement, sizeof placement, "reader on cpu %d, sender on cpu %d", g_reader_cpu,
                  g_sender_cpu);
  }
  std::printf(
      "tcp_stream spread over %d runs of %llu MiB (%s): direct %.2f-%.2f buffered "
      "%.2f-%.2f peer %.2f-%.2f GiB/s\n",
      runs, static_cast<unsigned long long>(total >> 20), placement, direct.Worst(), direct.Best(),
      buffered.Worst(), buffered.Best(), peer.Worst(), peer.Best());
  std::printf(
      "tcp_stream bytes per read: direct %.0f (largest %llu) buffered %.0f peer %.0f "
      "(buffer %zu); SO_RCVBUF direct %d buffered %d peer %d\n",
      direct.MeanRead(total), static_cast<unsigned long long>(direct.LargestRead()),
      buffered.MeanRead(total), peer.MeanRead(total), g_peer_buffer_bytes, direct.ReceiveBuffer(),
      buffered.ReceiveBuffer(), peer.ReceiveBuffer());
  return 0;
}

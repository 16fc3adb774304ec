// Receiving a 1 GiB TCP stream over loopback through the platform's asynchronous
// selection, read the way the socket object reads (on FD_READ: let pending work run,
// FIONREAD, one recv of that many bytes), beside a plain epoll + recv loop on the same
// machine in the same run. A sender thread writes the stream with plain send calls.
//
//   bench_tcp_stream_platform [MiB] [--cpu N]
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "platform/message_window.h"
#include "platform/net.h"

namespace korvex_bench {
const char kProgram[] = "tcp_stream_platform";
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace korvex_bench;

constexpr uint64_t kDefaultStreamBytes = uint64_t{1} << 30;
constexpr size_t kSendChunk = 256 * 1024;
constexpr size_t kPeerRecvChunk = 256 * 1024;
constexpr uint32_t kSocketMsg = KorvexLib::WM_USER + 12;
constexpr int kRuns = 3;

// Receiver and sender share one core in every run (0, or the one --cpu names): the figure
// then counts every cycle either side spends, and neither the scheduler's placement nor
// cross-core cache traffic (which varied the unpinned figures by a factor of two here)
// decides it.
int g_cpu = 0;

// Writes `total` bytes into the one connection `listener_fd` accepts.
std::thread StartStreamSender(int listener_fd, uint64_t total) {
  return StartSender(
      listener_fd, total, kSendChunk, [](size_t) { return 's'; }, g_cpu);
}

// --- Through the platform layer -------------------------------------------------------

struct PlatformReader {
  int32_t handle = -1;
  uint64_t received = 0;
  bool closed = false;
  // Grown as FIONREAD asks, aligned as the socket object's receive array is.
  std::unique_ptr<ReceiveBuffer> buffer;
};
PlatformReader* g_reader = nullptr;

int32_t ReaderProc(uint32_t, uint32_t msg, int32_t wparam, int32_t lparam) {
  using namespace KorvexLib;
  if (msg != kSocketMsg || !g_reader || wparam != g_reader->handle) return 0;
  // The socket's window procedure lets pending messages run before it handles one.
  MessageWindow::Current()->PumpPending();
  uint32_t event = static_cast<uint32_t>(lparam) & 0xFFFF;
  if (event == FD_CLOSE) {
    g_reader->closed = true;
  } else if (event == FD_READ) {
    uint32_t avail = 0;
    if (IoctlFionread(wparam, &avail) != 0 || avail == 0) return 0;
    if (!g_reader->buffer || g_reader->buffer->size() < avail) {
      g_reader->buffer = std::make_unique<ReceiveBuffer>(avail);
    }
    int32_t n = Recv(wparam, g_reader->buffer->data(), static_cast<int32_t>(avail), 0);
    if (n > 0) g_reader->received += static_cast<uint64_t>(n);
  }
  return 0;
}

double PlatformGiBps(uint64_t total) {
  using namespace KorvexLib;
  MessageWindow* window = MessageWindow::Create(&ReaderProc);
  Listener listener = ListenOrFail();
  PlatformReader reader;
  g_reader = &reader;
  reader.handle = Socket(kAfInet, kSockStream, kIpProtoTcp);
  AsyncSelect(reader.handle, window->handle(), kSocketMsg, kAllNetworkEvents);
  SockAddrIn to;
  to.family = static_cast<uint16_t>(kAfInet);
  to.port_be = htons(listener.port);
  to.addr_be = htonl(INADDR_LOOPBACK);
  std::thread sender = StartStreamSender(listener.fd, total);
  Clock::time_point start = Clock::now();
  Connect(reader.handle, to);
  while (!reader.closed) window->PumpOnce(1000);
  const Clock::duration elapsed = Clock::now() - start;
  sender.join();
  close(listener.fd);
  if (reader.received != total) {
    std::fprintf(stderr, "platform reader got %llu of %llu bytes\n",
                 static_cast<unsigned long long>(reader.received),
                 static_cast<unsigned long long>(total));
    std::exit(2);
  }
  g_reader = nullptr;
  ShutdownSocketsForThread();
  MessageWindow::DestroyCurrent();
  return GiBPerSecond(total, elapsed);
}

// --- The plain epoll loop -------------------------------------------------------------

double PeerGiBps(uint64_t total) {
  Listener listener = ListenOrFail();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::thread sender = StartStreamSender(listener.fd, total);
  ReceiveBuffer buffer(kPeerRecvChunk);
  uint64_t received = 0;
  Clock::time_point start = Clock::now();
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  bool done = false;
  while (!done) {
    epoll_event ready;
    if (epoll_wait(epoll_fd, &ready, 1, 1000) <= 0) continue;
    for (;;) {
      ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        received += static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) done = true;
      break;
    }
  }
  const Clock::duration elapsed = Clock::now() - start;
  sender.join();
  close(epoll_fd);
  close(fd);
  close(listener.fd);
  if (received != total) {
    std::fprintf(stderr, "peer got %llu of %llu bytes\n", static_cast<unsigned long long>(received),
                 static_cast<unsigned long long>(total));
    std::exit(2);
  }
  return GiBPerSecond(total, elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  // [MiB] sets the stream size (for a quick look), --cpu N the core of both sides.
  uint64_t total = kDefaultStreamBytes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cpu") == 0 && i + 1 < argc) {
      g_cpu = std::atoi(argv[++i]);
    } else if (argv[i][0] != '-') {
      total = std::strtoull(argv[i], nullptr, 10) << 20;
    } else {
      std::fprintf(stderr, "usage: bench_tcp_stream_platform [MiB] [--cpu N]\n");
      return 1;
    }
  }
  PinToCpu(g_cpu);
  double best_platform = 0;
  double best_peer = 0;
  // Alternating runs, best of each: the two share the machine's state as evenly as we can.
  for (int run = 0; run < kRuns; ++run) {
    best_peer = std::max(best_peer, PeerGiBps(total));
    best_platform = std::max(best_platform, PlatformGiBps(total));
  }
  std::printf("tcp_stream platform %.2f GiB/s peer %.2f GiB/s ratio %.2f\n", best_platform,
              best_peer, Ratio(best_platform, best_peer));
  return 0;
}

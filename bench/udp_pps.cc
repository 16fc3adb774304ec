// UDP datagrams per second over loopback: a kxSocket sending with wsSendEx (a memory
// block), wsSend of a byte array and wsSend of a caller's record, beside a plain
// non-blocking sendto loop of the same datagram size in the same run. A reader thread on
// another core drains the destination with recvmmsg, polling without sleeping, and counts
// what arrives; the figure is what the sender got accepted per second, and the share that
// arrived is printed with it. When the socket's send buffer is full a sender waits for room
// (FD_WRITE through the message loop, or poll for the plain loop) and goes on.
//
//   bench_udp_pps [datagrams per run] [--sizes 64,512,1472,16384,65507] [--runs N]
//                 [--only plain|wsSendEx|wsSend_bytes|wsSend_record] [--unpinned]
//
// --only runs one sender alone (for profiling it) and prints its range.
// Each figure is the best of N alternating runs; the spread is printed below.
#include <korvex/korvex.h>
#include <korvex/memory_block.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace korvex_bench {
const char kProgram[] = "udp_pps";
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace KorvexLib;
using namespace korvex_bench;

constexpr uint64_t kDefaultDatagrams = 1000000;
// Large datagrams are fewer, so that a run moves at most this many bytes.
constexpr uint64_t kMostBytesPerRun = uint64_t{4} << 30;
constexpr int kDefaultRuns = 5;
constexpr int kReceiveBatch = 64;
constexpr int kReceiveBufferBytes = 8 << 20;  // asked; the kernel caps it at rmem_max
constexpr auto kRunLimit = std::chrono::seconds(60);

// A UDP socket on 127.0.0.1 whose datagrams a thread counts until it is stopped.
class Reader {
 public:
  Reader() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = kReceiveBufferBytes;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
      Fail("cannot bind on 127.0.0.1");
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Reader() {
    Stop();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // Reads what is still queued, then stops; the datagrams that arrived.
  uint64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void Run() {
    PinToCpu(1);
    std::vector<char> buffer(size_t{kReceiveBatch} * 65536);
    mmsghdr messages[kReceiveBatch];
    iovec vectors[kReceiveBatch];
    for (int i = 0; i < kReceiveBatch; ++i) {
      vectors[i] = {buffer.data() + size_t(i) * 65536, 65536};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
      int n = recvmmsg(fd_, messages, kReceiveBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) {
        received_ += static_cast<uint64_t>(n);
        continue;
      }
      if (stop_) break;  // only once the queue is empty
      // Busy: a reader asleep in poll would have every datagram wake it, and that
      // wake-up, paid inside the sender's sendto, varied from run to run by a third.
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  uint64_t received_ = 0;
  std::thread thread_;
};

struct RunResult {
  double per_second = 0;
  double arrived = 0;  // share of the accepted datagrams the reader got
};

RunResult Result(uint64_t sent, Clock::duration elapsed, uint64_t arrived) {
  RunResult r;
  r.per_second = static_cast<double>(sent) / std::chrono::duration<double>(elapsed).count();
  r.arrived = sent ? static_cast<double>(arrived) / static_cast<double>(sent) : 0;
  return r;
}

// --- The plain loop -------------------------------------------------------------------

RunResult PlainRun(uint64_t count, size_t size) {
  Reader reader;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("no UDP socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(reader.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<char> data(size, 'p');
  uint64_t sent = 0;
  const Clock::time_point start = Clock::now();
  const Clock::time_point limit = start + kRunLimit;
  while (sent < count) {
    ssize_t n = sendto(fd, data.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n == static_cast<ssize_t>(size)) {
      ++sent;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1000);
      if (Clock::now() > limit) Fail("the plain loop stalled");
      continue;
    }
    Fail("plain sendto failed");
  }
  const Clock::time_point end = Clock::now();
  close(fd);
  return Result(sent, end - start, reader.Stop());
}

// --- The socket -----------------------------------------------------------------------

enum class Form { kSendEx, kByteArray, kRecord };

const char* FormName(Form form) {
  switch (form) {
    case Form::kSendEx:
      return "wsSendEx";
    case Form::kByteArray:
      return "wsSend_bytes";
    case Form::kRecord:
      return "wsSend_record";
  }
  return "";
}

RunResult SocketRun(uint64_t count, size_t size, Form form) {
  Reader reader;
  bool failed = false;
  Ref<kxSocket> socket = kxSocket::Create();
  socket->Events().Error = [&](int32_t code, const std::u16string& text) {
    std::fprintf(stderr, "udp_pps: socket error %d: %s\n", code, ToUtf8(text).c_str());
    failed = true;
  };
  socket->Protocol(sck_UDP);
  if (socket->wsOpen(u"127.0.0.1", reader.port()) != 1) Fail("wsOpen failed");
  if (socket->State() != Sck_Open) Fail("the socket did not open");

  // The data of each form is made once, outside the timed loop.
  std::vector<char> record(size, 'r');
  const uint32_t block = CreateMemoryBlock(std::as_bytes(std::span<const char>(record)));
  Variant bytes{SafeArray::FromBytes(std::vector<std::byte>(size, std::byte{'b'}))};
  if (block == 0) Fail("no memory block");

  uint64_t sent = 0;
  const Clock::time_point start = Clock::now();
  const Clock::time_point limit = start + kRunLimit;
  while (sent < count && !failed) {
    int32_t n = 0;
    switch (form) {
      case Form::kSendEx:
        n = socket->wsSendEx(static_cast<int32_t>(block));
        break;
      case Form::kByteArray:
        n = socket->wsSend(bytes);
        break;
      case Form::kRecord:
        n = socket->wsSend(Variant(), SendNormal, record.data(), static_cast<int32_t>(size));
        break;
    }
    if (n == static_cast<int32_t>(size)) {
      ++sent;
      continue;
    }
    if (n == -1 && socket->IsWriteable() == kFalse) {
      // The send buffer is full: FD_WRITE says when there is room again.
      while (socket->IsWriteable() == kFalse && !failed && Clock::now() < limit) PumpOnce(1000);
      if (Clock::now() > limit) Fail("the socket stalled");
      continue;
    }
    Fail("a send failed");
  }
  const Clock::time_point end = Clock::now();
  if (failed) Fail("the socket reported an error");
  socket->wsClose();
  (void)FreeMemoryBlock(block);
  return Result(sent, end - start, reader.Stop());
}

struct Series {
  std::vector<RunResult> runs;
  const RunResult& Best() const {
    return *std::max_element(runs.begin(), runs.end(), [](const RunResult& a, const RunResult& b) {
      return a.per_second < b.per_second;
    });
  }
  double Worst() const {
    double worst = runs.front().per_second;
    for (const RunResult& r : runs) worst = std::min(worst, r.per_second);
    return worst;
  }
};

std::vector<size_t> ParseSizes(const char* text) {
  std::vector<size_t> sizes;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(p, &end, 10);
    if (end == p || value == 0 || value > 65507) Fail("--sizes takes sizes from 1 to 65507");
    sizes.push_back(static_cast<size_t>(value));
    if (*end != ',' && *end != '\0') Fail("--sizes takes numbers separated by commas");
    p = *end == ',' ? end + 1 : end;
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t datagrams = kDefaultDatagrams;
  int runs = kDefaultRuns;
  std::vector<size_t> sizes = {64, 512, 1472, 16384, 65507};
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--unpinned") == 0) {
      g_pinned = false;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
      sizes = ParseSizes(argv[++i]);
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (argv[i][0] != '-') {
      datagrams = std::strtoull(argv[i], nullptr, 10);
    } else {
      std::fprintf(stderr,
                   "usage: bench_udp_pps [datagrams per run] [--sizes 64,512,1472,16384,65507] "
                   "[--runs N] [--only plain|wsSendEx|wsSend_bytes|wsSend_record] "
                   "[--unpinned]\n");
      return 1;
    }
  }
  if (datagrams == 0) Fail("a run must send at least one datagram");
  // The sender runs on cpu 0 and the reader on cpu 1: a UDP sender is not slowed by its
  // reader (what does not fit is dropped at the destination), so the reader is kept off
  // the sender's core, where it would only take time from it.
  PinToCpu(0);
  const Form kForms[] = {Form::kSendEx, Form::kByteArray, Form::kRecord};
  int only_form = -2;  // -2: everything, -1: the plain loop
  if (only == "plain") only_form = -1;
  for (int f = 0; f < 3; ++f) {
    if (only == FormName(kForms[f])) only_form = f;
  }
  if (!only.empty() && only_form == -2) Fail("--only takes plain or the name of a form");
  for (size_t size : sizes) {
    const uint64_t count = std::max<uint64_t>(1, std::min(datagrams, kMostBytesPerRun / size));
    if (only_form != -2) {
      Series alone;
      for (int run = 0; run < runs; ++run) {
        alone.runs.push_back(only_form == -1 ? PlainRun(count, size)
                                             : SocketRun(count, size, kForms[only_form]));
      }
      std::printf("udp_pps %s %zu B alone %.3f-%.3f M datagrams/s over %d runs\n", only.c_str(),
                  size, alone.Worst() / 1e6, alone.Best().per_second / 1e6, runs);
      continue;
    }
    Series plain;
    Series forms[3];
    for (int run = 0; run < runs; ++run) {
      plain.runs.push_back(PlainRun(count, size));
      for (int f = 0; f < 3; ++f) forms[f].runs.push_back(SocketRun(count, size, kForms[f]));
    }
    const RunResult& peer = plain.Best();
    for (int f = 0; f < 3; ++f) {
      const RunResult& best = forms[f].Best();
      std::printf(
          "udp_pps %s %zu B %.3f M datagrams/s peer sendto %.3f M datagrams/s ratio %.2f "
          "(arrived %.0f%% / %.0f%%)\n",
          FormName(kForms[f]), size, best.per_second / 1e6, peer.per_second / 1e6,
          Ratio(best.per_second, peer.per_second), best.arrived * 100, peer.arrived * 100);
    }
    std::printf(
        "udp_pps spread %zu B over %d runs of %llu datagrams (%s): wsSendEx %.3f-%.3f "
        "wsSend_bytes %.3f-%.3f wsSend_record %.3f-%.3f peer %.3f-%.3f M/s\n",
        size, runs, static_cast<unsigned long long>(count),
        g_pinned ? "sender on cpu 0, reader on cpu 1" : "unpinned", forms[0].Worst() / 1e6,
        forms[0].Best().per_second / 1e6, forms[1].Worst() / 1e6, forms[1].Best().per_second / 1e6,
        forms[2].Worst() / 1e6, forms[2].Best().per_second / 1e6, plain.Worst() / 1e6,
        plain.Best().per_second / 1e6);
    std::fflush(stdout);
  }
  return 0;
}

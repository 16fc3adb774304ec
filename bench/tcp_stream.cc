// Receiving a 1 GiB TCP stream over loopback, sender and receiver on one CPU, by five
// receivers in the same run: a kxSocket in direct mode (the bytes handed over in
// DataRead) and in buffered mode (each DataRead drained at once with wsGet into a byte
// array), a plain epoll + recv loop reading into aligned memory, and two programs as
// separate processes: socat (`socat -b 262144 -u TCP-LISTEN:PORT,bind=127.0.0.1 -`) and
// `kxcat listen 0 --once`, each writing to /dev/null. Into the in-process readers a sender
// thread writes the stream with plain send calls as fast as it can, then closes; to the
// programs the main thread does the same after connecting.
//
//   bench_tcp_stream [MiB] [--runs N] [--cpu N] [--sender-cpu N] [--unpinned] [--ipv6]
//                    [--rcvbuf KiB (0: autotuning)] [--peer-buffer KiB] [--peer-offset BYTES]
//                    [--only plain|direct|buffered|socat|kxcat] [--kxcat PATH] [--socat PATH]
//
// Each figure is the best of N alternating runs (plain, direct, buffered, socat, kxcat,
// plain, ...); the spread over the runs is printed below the figures. socat and kxcat
// keep the kernel's receive-buffer autotuning (neither is told a size); the in-process
// readers get the SO_RCVBUF of --rcvbuf. With --ipv6 every stream crosses ::1 instead of
// 127.0.0.1 (socat on TCP6, kxcat with --dual-stack), so the ratios of one run with it
// and one without show what IPv6 costs each reader against the same plain reader.
#include <fcntl.h>
#include <korvex/korvex.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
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

// --ipv6: every connection goes over ::1.
bool g_ipv6 = false;

// The loopback address of the family in use, for a connect.
socklen_t LoopbackAddress(uint16_t port, sockaddr_storage* storage) {
  *storage = {};
  if (g_ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_loopback;
    return sizeof *v6;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof *v4;
}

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
// recv does the same. It starts on a page, or `g_peer_offset` bytes past one to show what
// the start of a receive buffer costs.
size_t g_peer_buffer_bytes = 0;
size_t g_peer_offset = 0;

// The programs run as receivers: kxcat beside this benchmark in the build tree unless
// named, socat from PATH.
std::string g_kxcat = "kxcat";
std::string g_socat = "socat";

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
  Listener listener = ListenOrFail(4, false, g_ipv6);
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
  if (socket->wsOpen(g_ipv6 ? u"::1" : u"127.0.0.1", listener.port) != 1) Fail("wsOpen failed");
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
  Listener listener = ListenOrFail(4, false, g_ipv6);
  int fd = socket(g_ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  if (g_receive_buffer_bytes > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &g_receive_buffer_bytes, sizeof g_receive_buffer_bytes);
  }
  sockaddr_storage to;
  const socklen_t to_length = LoopbackAddress(listener.port, &to);
  Clock::time_point accepted_at;
  std::thread sender = StartStreamSender(listener.fd, total, &accepted_at);
  ReceiveBuffer buffer(g_peer_buffer_bytes, g_peer_offset);
  RunResult result;
  uint64_t received = 0;
  connect(fd, reinterpret_cast<sockaddr*>(&to), to_length);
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

// --- socat and kxcat, each a process of its own -----------------------------------------

// How long a receiver program may take to start listening.
constexpr auto kStartLimit = std::chrono::seconds(10);

// Waits for the program to end; false (and what it said on stderr) unless it exited 0.
bool Reap(Program& program) {
  int status = 0;
  while (waitpid(program.pid, &status, 0) < 0 && errno == EINTR) {
  }
  char said[4096];
  const ssize_t n = read(program.stderr_fd, said, sizeof said - 1);
  close(program.stderr_fd);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok && n > 0) {
    said[n] = '\0';
    std::fprintf(stderr, "tcp_stream: the receiver said: %s\n", said);
  }
  return ok;
}

// A loopback port nobody listens on right now, for socat, which cannot report the one it
// got for port 0.
uint16_t FreeLoopbackPort() {
  Listener probe = ListenOrFail(4, false, g_ipv6);
  close(probe.fd);
  return probe.port;
}

// Connects to 127.0.0.1:port (::1 with --ipv6), trying again while the program is still starting (its
// port refuses until it listens), writes `total` bytes and closes. Sets `connected_at`;
// false when no connection was made in time or the stream was cut short.
bool SendTo(uint16_t port, uint64_t total, Clock::time_point* connected_at) {
  sockaddr_storage to;
  const socklen_t to_length = LoopbackAddress(port, &to);
  int fd = -1;
  const Clock::time_point limit = Clock::now() + kStartLimit;
  for (int attempt = 0; attempt < 1000 && Clock::now() < limit; ++attempt) {
    fd = socket(g_ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), to_length) == 0) break;
    close(fd);
    fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd < 0) return false;
  *connected_at = Clock::now();
  std::vector<char> chunk(kSendChunk, 's');
  uint64_t sent = 0;
  while (sent < total) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - sent));
    const ssize_t r = send(fd, chunk.data(), n, MSG_NOSIGNAL);
    if (r <= 0) break;
    sent += static_cast<uint64_t>(r);
  }
  close(fd);
  return sent == total;
}

// The program's figure: from the connection to the program's exit once it has read the
// stream to its end (socat and `kxcat listen --once` both end with the connection).
RunResult ProgramRun(uint64_t total, bool socat) {
  RunResult result;
  uint16_t port = 0;
  Program program;
  if (socat) {
    port = FreeLoopbackPort();
    program = Spawn({g_socat, "-b", "262144", "-u",
                     (g_ipv6 ? "TCP6-LISTEN:" : "TCP-LISTEN:") + std::to_string(port) +
                         (g_ipv6 ? ",bind=[::1]" : ",bind=127.0.0.1"),
                     "-"});
  } else {
    std::vector<std::string> argv = {g_kxcat, "listen", "0", "--once"};
    if (g_ipv6) argv.push_back("--dual-stack");  // an IPv4 listener takes no ::1 client
    program = Spawn(argv);
    port = ReadListeningPort(program);
    if (port == 0) {
      kill(program.pid, SIGKILL);
      Reap(program);
      Fail("kxcat did not print its port");
    }
  }
  // The program was started on the reader's CPU; this thread sends from the sender's.
  PinToCpu(g_sender_cpu);
  Clock::time_point connected_at;
  const bool sent = SendTo(port, total, &connected_at);
  PinToCpu(g_reader_cpu);
  if (!sent) kill(program.pid, SIGKILL);
  const bool ended = Reap(program);
  const Clock::time_point ended_at = Clock::now();
  if (!sent || !ended) Fail(std::string(socat ? "socat" : "kxcat") + " did not take the stream");
  result.gib_per_s = GiBPerSecond(total, ended_at - connected_at);
  return result;
}

// The kxcat built beside this program (build/<tree>/bench -> build/<tree>/tools/kxcat).
std::string KxcatBesideThisProgram() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "kxcat";
  std::string path(self, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "kxcat";
  return path.substr(0, slash) + "/../tools/kxcat/kxcat";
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
  bool sender_cpu_given = false;
  std::string only;  // one reader alone, for profiling it
  g_kxcat = KxcatBesideThisProgram();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--unpinned") == 0) {
      g_pinned = false;
    } else if (std::strcmp(argv[i], "--ipv6") == 0) {
      g_ipv6 = true;
    } else if (std::strcmp(argv[i], "--cpu") == 0 && i + 1 < argc) {
      g_reader_cpu = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--sender-cpu") == 0 && i + 1 < argc) {
      g_sender_cpu = std::atoi(argv[++i]);
      sender_cpu_given = true;
    } else if (std::strcmp(argv[i], "--rcvbuf") == 0 && i + 1 < argc) {
      g_receive_buffer_bytes = std::atoi(argv[++i]) * 1024;
    } else if (std::strcmp(argv[i], "--peer-buffer") == 0 && i + 1 < argc) {
      peer_buffer_kib = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--peer-offset") == 0 && i + 1 < argc) {
      g_peer_offset = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--kxcat") == 0 && i + 1 < argc) {
      g_kxcat = argv[++i];
    } else if (std::strcmp(argv[i], "--socat") == 0 && i + 1 < argc) {
      g_socat = argv[++i];
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (argv[i][0] != '-') {
      total = std::strtoull(argv[i], nullptr, 10) << 20;
    } else {
      std::fprintf(stderr,
                   "usage: bench_tcp_stream [MiB] [--runs N] [--cpu N] [--sender-cpu N] "
                   "[--unpinned] [--ipv6] [--rcvbuf KiB] [--peer-buffer KiB] [--peer-offset BYTES] "
                   "[--only plain|direct|buffered|socat|kxcat] [--kxcat PATH] [--socat PATH]\n");
      return 1;
    }
  }
  if (total == 0) Fail("the stream must have at least 1 MiB");
  if (only == "peer") only = "plain";
  if (!only.empty() && only != "plain" && only != "direct" && only != "buffered" &&
      only != "socat" && only != "kxcat") {
    Fail("--only takes plain, direct, buffered, socat or kxcat");
  }
  if (!sender_cpu_given) g_sender_cpu = g_reader_cpu;
  PinToCpu(g_reader_cpu);
  g_peer_buffer_bytes = peer_buffer_kib ? peer_buffer_kib << 10 : LargestReceiveQueue();

  Series plain, direct, buffered, socat, kxcat;
  auto wanted = [&](const char* name) { return only.empty() || only == name; };
  for (int run = 0; run < runs; ++run) {
    if (wanted("plain")) plain.runs.push_back(PeerRun(total));
    if (wanted("direct")) direct.runs.push_back(SocketRun(total, false));
    if (wanted("buffered")) buffered.runs.push_back(SocketRun(total, true));
    if (wanted("socat")) socat.runs.push_back(ProgramRun(total, true));
    if (wanted("kxcat")) kxcat.runs.push_back(ProgramRun(total, false));
    if (!only.empty()) continue;
    std::fprintf(stderr,
                 "tcp_stream run %d: plain %.2f direct %.2f buffered %.2f socat %.2f kxcat "
                 "%.2f GiB/s\n",
                 run + 1, plain.runs.back().gib_per_s, direct.runs.back().gib_per_s,
                 buffered.runs.back().gib_per_s, socat.runs.back().gib_per_s,
                 kxcat.runs.back().gib_per_s);
  }
  if (!only.empty()) {
    const Series& alone = only == "plain"      ? plain
                          : only == "direct"   ? direct
                          : only == "buffered" ? buffered
                          : only == "socat"    ? socat
                                               : kxcat;
    std::printf("tcp_stream %s alone %.2f-%.2f GiB/s over %d runs", only.c_str(), alone.Worst(),
                alone.Best(), runs);
    if (only != "socat" && only != "kxcat") {
      std::printf(", %.0f bytes per read", alone.MeanRead(total));
    }
    std::printf("\n");
    return 0;
  }
  struct Line {
    const char* name;
    const Series& figure;
    const char* peer_name;
    const Series& peer;
  };
  const Line lines[] = {
      {"direct", direct, "plain", plain},     {"buffered", buffered, "plain", plain},
      {"kxcat", kxcat, "socat", socat},       {"direct", direct, "socat", socat},
      {"buffered", buffered, "socat", socat}, {"kxcat", kxcat, "plain", plain},
      {"socat", socat, "plain", plain},
  };
  for (const Line& line : lines) {
    std::printf("tcp_stream %s %.2f GiB/s %s %.2f GiB/s ratio %.2f\n", line.name,
                line.figure.Best(), line.peer_name, line.peer.Best(),
                Ratio(line.figure.Best(), line.peer.Best()));
  }
  char placement[64];
  if (!g_pinned) {
    std::snprintf(placement, sizeof placement, "unpinned");
  } else if (g_sender_cpu == g_reader_cpu) {
    std::snprintf(placement, sizeof placement, "reader and sender on cpu %d", g_reader_cpu);
  } else {
    std::snprintf(placement, sizeof placement, "reader on cpu %d, sender on cpu %d", g_reader_cpu,
                  g_sender_cpu);
  }
  std::printf("tcp_stream family %s\n", g_ipv6 ? "IPv6 (::1)" : "IPv4 (127.0.0.1)");
  std::printf(
      "tcp_stream spread over %d runs of %llu MiB (%s): direct %.2f-%.2f buffered "
      "%.2f-%.2f plain %.2f-%.2f socat %.2f-%.2f kxcat %.2f-%.2f GiB/s\n",
      runs, static_cast<unsigned long long>(total >> 20), placement, direct.Worst(), direct.Best(),
      buffered.Worst(), buffered.Best(), plain.Worst(), plain.Best(), socat.Worst(), socat.Best(),
      kxcat.Worst(), kxcat.Best());
  std::printf(
      "tcp_stream bytes per read: direct %.0f (largest %llu) buffered %.0f plain %.0f "
      "(buffer %zu at page offset %zu); SO_RCVBUF direct %d buffered %d plain %d\n",
      direct.MeanRead(total), static_cast<unsigned long long>(direct.LargestRead()),
      buffered.MeanRead(total), plain.MeanRead(total), g_peer_buffer_bytes, g_peer_offset,
      direct.ReceiveBuffer(), buffered.ReceiveBuffer(), plain.ReceiveBuffer());
  return 0;
}

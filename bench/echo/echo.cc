// Echo servers side by side: an echo server on one thread written against Korvex's C++
// API (bench_echo_korvex), `kxcat listen 0 --echo`, a libuv one (bench_echo_uv) and an
// Asio one (bench_echo_asio). They are started one at a time, each pinned to the server
// CPU, and this program, pinned to the client CPU, drives the same loads against each
// with a plain epoll loop: ping-pong of 64 bytes on 1, 100 and 1,000 connections, of
// 16 KiB on 10, and connection churn (connect, 64 bytes there and back, close) with 1
// and 50 at a time. Every echoed byte is checked.
//
//   bench_echo [--seconds S] [--rounds N] [--server-cpu N] [--client-cpu N] [--no-counts]
//              [--smoke] [--kxcat PATH] [--ipv6]
//
// --ipv6 runs every load over ::1: each server is told to listen there (the Korvex one and
// kxcat dual-stack), and the client connects to ::1.
//
// --kxcat names another kxcat to measure (an older build, say); the Korvex server takes
// whichever libkorvex the dynamic linker finds first (LD_LIBRARY_PATH).
//
// The servers take turns for --rounds rounds (3; each row --seconds long, 1). It prints
// the median round trips (or connections) per second of each server with Korvex's ratio
// to the better of libuv and Asio, and the range of that ratio over the rounds, then the system calls each server makes per round
// trip and per connection, counted on runs of a fixed size: the difference between a run
// of many round trips and one of few, over the difference in round trips, so start-up
// and connection set-up drop out. Two tools count: `perf stat` on the system call
// tracepoints, which leaves the server at full speed, and `strace -c -f`, which slows it
// so much that its loop finds more work per wake-up (the figures differ for that reason).
//
// As root everything runs in a network namespace of its own, so the churn's TIME_WAIT
// sockets never fill the machine's loopback port range; without one the churn rows are
// left out. --smoke runs one short row (and one churn row) per server and counts nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How long the connections of a row may take to come up, and how long a row may go
// without a single round trip before it is given up.
constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr auto kStallLimit = std::chrono::seconds(5);
constexpr auto kServerStartLimit = std::chrono::seconds(10);
// A server's own handling of the closes at the end of a counted run, before it is killed.
constexpr auto kSettleTime = std::chrono::milliseconds(300);

// The counted runs: round trips per connection on the 100-connection row (many against
// few), and churned connections one at a time (many against few).
constexpr int kCountedConnections = 100;
constexpr long kCountedRoundsMany = 200;
constexpr long kCountedRoundsFew = 20;
constexpr long kCountedChurnMany = 2000;
constexpr long kCountedChurnFew = 200;

// The server running now, so that a failure does not leave it behind.
class ServerProcess;
ServerProcess* g_running_server = nullptr;
void StopRunningServer();

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_echo: %s\n", what.c_str());
  StopRunningServer();
  std::exit(2);
}

void PinToCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    Fail("cannot pin to CPU " + std::to_string(cpu) + ": " + std::strerror(errno));
  }
}

std::string ProgramDir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) Fail("cannot find this program's folder");
  std::string whole(path, static_cast<std::size_t>(n));
  return whole.substr(0, whole.rfind('/'));
}

// A private network namespace with its loopback up, where the churn's TIME_WAIT sockets
// and the widened port range touch nobody else.
bool EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
  if (s >= 0) close(s);
  if (!up) Fail("cannot bring up the loopback of the private network namespace");
  std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "1024 65535";
  return true;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// --- The servers ---------------------------------------------------------------------

struct ServerKind {
  std::string name;
  std::vector<std::string> argv;
};

// One server process, pinned to its CPU, optionally run by a counting tool (`prefix`,
// such as `strace -c -f -o FILE --`). It says `listening <port>` on stderr; it is stopped
// with SIGTERM, sent to the server itself so that the tool writes its figures.
class ServerProcess {
 public:
  ServerProcess(const ServerKind& kind, int cpu, std::vector<std::string> prefix = {})
      : name_(kind.name), traced_(!prefix.empty()) {
    std::vector<std::string> argv = std::move(prefix);
    argv.insert(argv.end(), kind.argv.begin(), kind.argv.end());
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) Fail("pipe failed");
    pid_ = fork();
    if (pid_ < 0) Fail("fork failed");
    if (pid_ == 0) {
      PinToCpu(cpu);
      int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      dup2(pipe_fds[1], STDERR_FILENO);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
      _exit(127);
    }
    close(pipe_fds[1]);
    err_ = pipe_fds[0];
    g_running_server = this;
    // A counting tool may say something of its own first.
    std::string line;
    unsigned port = 0;
    const Clock::time_point limit = Clock::now() + kServerStartLimit;
    while (port == 0 && Clock::now() < limit) {
      line = ReadLine(limit);
      if (std::sscanf(line.c_str(), "listening %u", &port) != 1 || port > 65535) port = 0;
    }
    if (port == 0) Fail(name_ + " did not start: '" + line + "'");
    port_ = static_cast<uint16_t>(port);
  }
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }

  // Kills the server (the tool's child when a tool runs it) and waits, bounded.
  void Stop() {
    if (pid_ <= 0) return;
    pid_t target = pid_;
    if (traced_) {
      std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                             "/children");
      pid_t child = 0;
      if (children >> child) target = child;
    }
    kill(target, SIGTERM);
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > limit) {
        kill(pid_, SIGKILL);
        if (target != pid_) kill(target, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    close(err_);
    if (g_running_server == this) g_running_server = nullptr;
  }

 private:
  std::string ReadLine(Clock::time_point limit) {
    std::string line;
    while (Clock::now() < limit) {
      pollfd p{err_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(err_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  std::string name_;
  bool traced_;
  pid_t pid_ = -1;
  int err_ = -1;
  uint16_t port_ = 0;
};

void StopRunningServer() {
  if (g_running_server) g_running_server->Stop();
}

// --- The load generator --------------------------------------------------------------

// --ipv6: the loads go over ::1.
bool g_ipv6 = false;

// The loopback address of the family in use; the length filled in.
socklen_t Loopback(uint16_t port, sockaddr_storage* storage) {
  *storage = {};
  if (g_ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(port);
    return sizeof *v6;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4->sin_port = htons(port);
  return sizeof *v4;
}

// The bytes every connection sends: a pattern that shows a byte out of place.
std::vector<char> Pattern(std::size_t size) {
  std::vector<char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

int StartConnect(uint16_t port) {
  int fd = socket(g_ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) Fail(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage sa;
  const socklen_t sa_length = Loopback(port, &sa);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sa_length) != 0 && errno != EINPROGRESS) {
    Fail(std::string("connect: ") + std::strerror(errno));
  }
  return fd;
}

// One connection of the load: sends the message, reads it back whole, checks it, and
// starts again (ping-pong) or closes (churn).
struct Conn {
  int fd = -1;
  bool connected = false;
  std::size_t sent = 0;
  std::size_t received = 0;
  long rounds = 0;
};

class Load {
 public:
  explicit Load(std::size_t message_bytes) : message_(Pattern(message_bytes)), in_(message_bytes) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) Fail("epoll_create1 failed");
  }
  ~Load() {
    for (Conn& c : conns_) {
      if (c.fd >= 0) close(c.fd);
    }
    close(epoll_);
  }

  struct Result {
    long done = 0;           // round trips (or churned connections) in the measured time
    double seconds = 0;
    int up_at_start = 0;     // connections that had their first round trip when timing began
  };

  // `count` connections in ping-pong, all connecting at once. Measures for `seconds`, or,
  // with `rounds_each`, until every connection made that many round trips; then the
  // connections are opened one after another, so that a server with a short accept queue
  // (kxcat before its default backlog) does not leave any in SYN retries.
  Result PingPong(uint16_t port, int count, double seconds, long rounds_each = 0) {
    port_ = port;
    churn_ = false;
    rounds_each_ = rounds_each;
    conns_.assign(static_cast<std::size_t>(count), Conn{});
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      Open(i);
      if (rounds_each == 0) continue;
      const Clock::time_point limit = Clock::now() + kConnectLimit;
      while (up_ <= static_cast<int>(i) && Clock::now() < limit) Step(limit, false);
    }
    // Timing starts once every connection made one round trip, or when the connect limit
    // is over (a server with a short accept queue leaves some in SYN retries).
    const Clock::time_point connect_limit = Clock::now() + kConnectLimit;
    while (up_ < count && Clock::now() < connect_limit) Step(connect_limit, false);
    Result result;
    result.up_at_start = up_;
    done_ = 0;
    const Clock::time_point start = Clock::now();
    last_progress_ = start;
    const Clock::time_point end =
        rounds_each > 0 ? start + std::chrono::seconds(60)
                        : start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
      if (rounds_each > 0 && finished_ == count) break;
      Step(end, true);
    }
    if (rounds_each > 0 && finished_ < count) Fail("a counted run did not finish");
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.done = done_;
    CloseAll();
    return result;
  }

  // Connection churn with `at_once` connections under way at any time, for `seconds`, or
  // until `total` connections are done when that is given.
  Result Churn(uint16_t port, int at_once, double seconds, long total = 0) {
    port_ = port;
    churn_ = true;
    churn_limit_ = total;
    conns_.assign(static_cast<std::size_t>(at_once), Conn{});
    done_ = started_ = 0;
    for (std::size_t i = 0; i < conns_.size(); ++i) Open(i);
    const Clock::time_point start = Clock::now();
    last_progress_ = start;
    const Clock::time_point end =
        total > 0 ? start + std::chrono::seconds(60)
                  : start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(seconds));
    while (Clock::now() < end && (total == 0 || done_ < total)) Step(end, true);
    if (total > 0 && done_ < total) Fail("a counted churn did not finish");
    Result result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.done = done_;
    result.up_at_start = at_once;
    CloseAll();
    return result;
  }

 private:
  void Open(std::size_t index) {
    Conn& c = conns_[index];
    c = Conn{};
    if (churn_ && churn_limit_ > 0 && started_ >= churn_limit_) return;
    ++started_;
    c.fd = StartConnect(port_);
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u64 = index;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) Fail("epoll_ctl failed");
  }

  void CloseAll() {
    for (Conn& c : conns_) {
      if (c.fd >= 0) close(c.fd);
      c.fd = -1;
    }
    up_ = finished_ = 0;
  }

  void Interest(Conn& c, std::size_t index, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = index;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // Sends what is left of the message; watches for room only while some is left.
  void SendRest(Conn& c, std::size_t index) {
    while (c.sent < message_.size()) {
      ssize_t n = send(c.fd, message_.data() + c.sent, message_.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Interest(c, index, EPOLLIN | EPOLLOUT);
        return;
      }
      Fail(std::string("send: ") + std::strerror(errno));
    }
    Interest(c, index, EPOLLIN);
  }

  void OnReady(std::size_t index, uint32_t events) {
    Conn& c = conns_[index];
    if (c.fd < 0) return;
    if (!c.connected) {
      if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) Fail(std::string("connect: ") + std::strerror(error));
      c.connected = true;
      SendRest(c, index);
      return;
    }
    if ((events & EPOLLOUT) && c.sent < message_.size()) SendRest(c, index);
    if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
    for (;;) {
      const std::size_t want = message_.size() - c.received;
      ssize_t n = recv(c.fd, in_.data(), want, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) Fail("the server closed a connection or failed: " + std::string(std::strerror(errno)));
      if (c.received + static_cast<std::size_t>(n) > c.sent ||
          std::memcmp(in_.data(), message_.data() + c.received, static_cast<std::size_t>(n)) != 0) {
        Fail("the server echoed other bytes");
      }
      c.received += static_cast<std::size_t>(n);
      if (c.received < message_.size()) continue;
      ++done_;
      last_progress_ = Clock::now();
      if (churn_) {
        close(c.fd);
        c.fd = -1;
        Open(index);
        return;
      }
      if (c.rounds++ == 0) ++up_;
      if (rounds_each_ > 0 && c.rounds == rounds_each_) {
        ++finished_;
        Interest(c, index, 0);
        return;
      }
      c.sent = c.received = 0;
      SendRest(c, index);
      return;
    }
  }

  // One wait of the epoll loop. A measured phase that goes kStallLimit without one
  // finished round trip has lost its server.
  void Step(Clock::time_point until, bool check_stall) {
    epoll_event ready[256];
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    const int wait_ms = static_cast<int>(std::clamp<long>(left.count(), 0, 100));
    int n = epoll_wait(epoll_, ready, 256, wait_ms);
    for (int i = 0; i < n; ++i) OnReady(static_cast<std::size_t>(ready[i].data.u64), ready[i].events);
    if (n > 0) return;
    if (check_stall && Clock::now() - last_progress_ > kStallLimit) Fail("the load stalled");
  }

  std::vector<char> message_, in_;
  std::vector<Conn> conns_;
  int epoll_ = -1;
  uint16_t port_ = 0;
  bool churn_ = false;
  long churn_limit_ = 0;
  long rounds_each_ = 0;
  long done_ = 0, started_ = 0;
  int up_ = 0, finished_ = 0;
  Clock::time_point last_progress_ = Clock::now();
};

// --- Rows ----------------------------------------------------------------------------

struct Row {
  std::string label;
  bool churn;
  int connections;  // at once, for churn
  std::size_t bytes;
};

double Rate(const Load::Result& r) { return r.seconds > 0 ? r.done / r.seconds : 0; }

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// --- System call counts --------------------------------------------------------------

using SyscallCounts = std::map<std::string, long>;

// A tool that runs a server and counts its system calls, with the file it writes them to.
struct Counter {
  std::string name;
  std::vector<std::string> (*prefix)(const std::string& output);
  SyscallCounts (*read)(const std::string& output);
};

// The system calls perf counts one by one; every other call is in the total alone.
const char* const kCountedCalls[] = {
    "epoll_wait", "epoll_pwait", "epoll_ctl", "ioctl",       "recvfrom",    "sendto",
    "read",       "write",       "readv",     "writev",      "recvmsg",     "sendmsg",
    "accept4",    "accept",      "close",     "getsockopt",  "setsockopt",  "getpeername",
    "getsockname", "poll",       "ppoll",     "shutdown",    "socket",      "fcntl",
    "mmap",       "munmap",      "brk",       "timerfd_settime"};

// perf counts tracepoints without stopping the server, so its figures are those of the
// server at full speed.
std::vector<std::string> PerfPrefix(const std::string& output) {
  std::string events = "raw_syscalls:sys_enter";
  for (const char* call : kCountedCalls) events += std::string(",syscalls:sys_enter_") + call;
  return {"perf", "stat", "-x,", "-o", output, "-e", events, "--"};
}

// `perf stat -x,` lines: count, unit, event, ...
SyscallCounts ReadPerf(const std::string& path) {
  std::ifstream in(path);
  SyscallCounts counts;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string f; std::getline(split, f, ',');) fields.push_back(f);
    if (fields.size() < 3 || fields[0].empty() || fields[0][0] < '0' || fields[0][0] > '9') {
      continue;
    }
    const std::string& event = fields[2];
    const std::string prefix = "syscalls:sys_enter_";
    if (event == "raw_syscalls:sys_enter") {
      counts["total"] = std::atol(fields[0].c_str());
    } else if (event.rfind(prefix, 0) == 0) {
      counts[event.substr(prefix.size())] = std::atol(fields[0].c_str());
    }
  }
  if (counts.find("total") == counts.end()) Fail("no perf figures in " + path);
  return counts;
}

// strace stops the server at every call, so the load generator is always ahead of it and
// its loop sees more work per wake-up than at full speed.
std::vector<std::string> StracePrefix(const std::string& output) {
  return {"strace", "-f", "-c", "-o", output, "--"};
}

// The per-call rows of `strace -c` (calls in the fourth column, the name last) and the
// total under "total".
SyscallCounts ReadStrace(const std::string& path) {
  std::ifstream in(path);
  SyscallCounts counts;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    if (words.size() < 5 || words[0].find_first_not_of("0123456789.") != std::string::npos) {
      continue;
    }
    counts[words.back()] += std::atol(words[3].c_str());
  }
  if (counts.find("total") == counts.end()) Fail("no strace summary in " + path);
  return counts;
}

struct PerUnit {
  double total = 0;
  std::vector<std::pair<std::string, double>> by_call;  // largest first
};

PerUnit Difference(const SyscallCounts& many, const SyscallCounts& few, double units) {
  PerUnit result;
  for (const auto& [name, calls] : many) {
    auto it = few.find(name);
    const double per = (calls - (it == few.end() ? 0 : it->second)) / units;
    if (name == "total") {
      result.total = per;
    } else if (per >= 0.005) {
      result.by_call.emplace_back(name, per);
    }
  }
  std::sort(result.by_call.begin(), result.by_call.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return result;
}

std::string Describe(const PerUnit& p) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", p.total);
  std::string line = text;
  line += " (";
  for (std::size_t i = 0; i < p.by_call.size(); ++i) {
    std::snprintf(text, sizeof text, "%s%s %.2f", i ? ", " : "", p.by_call[i].first.c_str(),
                  p.by_call[i].second);
    line += text;
  }
  return line + ")";
}

struct SyscallFigures {
  PerUnit per_round_trip;
  PerUnit per_connection;
};

SyscallCounts CountedRun(const Counter& counter, const ServerKind& kind, int cpu,
                         const std::string& path, bool churn, long amount) {
  {
    ServerProcess server(kind, cpu, counter.prefix(path));
    Load load(64);
    if (churn) {
      load.Churn(server.port(), 1, 0, amount);
    } else {
      load.PingPong(server.port(), kCountedConnections, 0, amount);
    }
    std::this_thread::sleep_for(kSettleTime);
  }
  SyscallCounts counts = counter.read(path);
  std::remove(path.c_str());
  return counts;
}

// Many against few, so that start-up, connection set-up and the end drop out.
SyscallFigures CountSyscalls(const Counter& counter, const ServerKind& kind, int cpu,
                             const std::string& folder) {
  const std::string base = folder + "/" + kind.name + "." + counter.name;
  SyscallFigures figures;
  SyscallCounts many = CountedRun(counter, kind, cpu, base, false, kCountedRoundsMany);
  SyscallCounts few = CountedRun(counter, kind, cpu, base, false, kCountedRoundsFew);
  figures.per_round_trip = Difference(
      many, few, static_cast<double>(kCountedConnections) * (kCountedRoundsMany - kCountedRoundsFew));
  many = CountedRun(counter, kind, cpu, base, true, kCountedChurnMany);
  few = CountedRun(counter, kind, cpu, base, true, kCountedChurnFew);
  figures.per_connection =
      Difference(many, few, static_cast<double>(kCountedChurnMany - kCountedChurnFew));
  return figures;
}

bool Runs(const std::string& command) {
  return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_echo [--seconds S] [--rounds N] [--server-cpu N] [--client-cpu N] "
               "[--no-counts] [--smoke] [--kxcat PATH] [--ipv6]\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.0;
  int rounds = 3;
  int server_cpu = 13, client_cpu = 14;
  bool count_syscalls = true, smoke = false;
  std::string kxcat = KXCAT_PATH;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--server-cpu" && i + 1 < argc) {
      server_cpu = std::atoi(argv[++i]);
    } else if (arg == "--client-cpu" && i + 1 < argc) {
      client_cpu = std::atoi(argv[++i]);
    } else if (arg == "--no-counts") {
      count_syscalls = false;
    } else if (arg == "--kxcat" && i + 1 < argc) {
      kxcat = argv[++i];
    } else if (arg == "--smoke") {
      smoke = true;
    } else if (arg == "--ipv6") {
      g_ipv6 = true;
    } else {
      return Usage();
    }
  }
  if (seconds <= 0 || rounds <= 0) return Usage();
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  if (smoke) {
    // Any two CPUs the machine lets this run use; the figures do not matter here.
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    server_cpu = cpus.front();
    client_cpu = cpus.size() > 1 ? cpus[1] : cpus.front();
    seconds = 0.2;
    rounds = 1;
    count_syscalls = false;
  }
  const bool private_network = EnterPrivateNetwork();
  if (!private_network) {
    std::printf("echo note: no private network namespace (needs root); churn rows left out\n");
  }
  std::vector<Counter> counters;
  if (count_syscalls) {
    if (Runs("perf stat -e raw_syscalls:sys_enter -- true")) {
      counters.push_back({"perf", PerfPrefix, ReadPerf});
    } else {
      std::printf("echo note: perf cannot count tracepoints here; no full-speed counts\n");
    }
    if (Runs("strace -V")) {
      counters.push_back({"strace", StracePrefix, ReadStrace});
    } else {
      std::printf("echo note: strace is not installed; no strace counts\n");
    }
  }
  PinToCpu(client_cpu);

  const std::string dir = ProgramDir();
  std::vector<ServerKind> servers = {
      {"korvex", {dir + "/bench_echo_korvex"}},
      {"kxcat", {kxcat, "listen", "0", "--echo"}},
      {"libuv", {dir + "/bench_echo_uv"}},
      {"asio", {dir + "/bench_echo_asio"}},
  };
  if (g_ipv6) {
    for (ServerKind& server : servers) {
      server.argv.push_back(server.name == std::string("kxcat") ? "--dual-stack" : "--ipv6");
    }
    std::printf("echo family IPv6 (::1)\n");
  }
  std::vector<Row> rows = {
      {"1 x 64 B", false, 1, 64},          {"100 x 64 B", false, 100, 64},
      {"1000 x 64 B", false, 1000, 64},    {"10 x 16 KiB", false, 10, 16 * 1024},
      {"churn 1 at a time", true, 1, 64}, {"churn 50 at a time", true, 50, 64},
  };
  if (smoke) rows = {rows[0], rows[4]};
  if (!private_network) {
    rows.erase(std::remove_if(rows.begin(), rows.end(), [](const Row& r) { return r.churn; }),
               rows.end());
  }

  // results[row][server][round]. The servers take turns round by round, so that a change
  // in the machine's speed during the run (other work, clock boost) falls on all of them.
  std::vector<std::vector<std::vector<Load::Result>>> results(
      rows.size(), std::vector<std::vector<Load::Result>>(servers.size()));
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t s = 0; s < servers.size(); ++s) {
      ServerProcess server(servers[s], server_cpu);
      for (std::size_t r = 0; r < rows.size(); ++r) {
        Load load(rows[r].bytes);
        results[r][s].push_back(rows[r].churn
                                    ? load.Churn(server.port(), rows[r].connections, seconds)
                                    : load.PingPong(server.port(), rows[r].connections, seconds));
      }
    }
  }

  std::printf("echo server on CPU %d, load generator on CPU %d, %.1f s per row, medians of %d "
              "rounds\n",
              server_cpu, client_cpu, seconds, rounds);
  bool all_served = true;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::vector<double> median(servers.size());
    for (std::size_t s = 0; s < servers.size(); ++s) {
      std::vector<double> rates;
      for (const Load::Result& result : results[r][s]) {
        rates.push_back(Rate(result));
        if (result.done == 0) all_served = false;
      }
      median[s] = Median(rates);
    }
    // Korvex's ratio in each round, where the servers ran closest in time.
    std::vector<double> round_ratios;
    for (int round = 0; round < rounds; ++round) {
      const auto at = static_cast<std::size_t>(round);
      const double best = std::max(Rate(results[r][2][at]), Rate(results[r][3][at]));
      if (best > 0) round_ratios.push_back(Rate(results[r][0][at]) / best);
    }
    const double best_peer = std::max(median[2], median[3]);
    std::string line = "echo " + rows[r].label + (rows[r].churn ? " connections/s" : " round trips/s");
    char text[128];
    for (std::size_t s = 0; s < servers.size(); ++s) {
      std::snprintf(text, sizeof text, " %s %.1f k", servers[s].name.c_str(), median[s] / 1000.0);
      line += text;
    }
    std::snprintf(text, sizeof text, " korvex/best-peer %.2f kxcat/best-peer %.2f",
                  best_peer > 0 ? median[0] / best_peer : 0.0,
                  best_peer > 0 ? median[1] / best_peer : 0.0);
    line += text;
    if (!round_ratios.empty()) {
      std::snprintf(text, sizeof text, " (korvex/best-peer by round %.2f-%.2f)",
                    *std::min_element(round_ratios.begin(), round_ratios.end()),
                    *std::max_element(round_ratios.begin(), round_ratios.end()));
      line += text;
    }
    std::printf("%s\n", line.c_str());
    for (std::size_t s = 0; s < servers.size(); ++s) {
      if (rows[r].churn) continue;
      int fewest_up = rows[r].connections;
      for (const Load::Result& result : results[r][s]) fewest_up = std::min(fewest_up, result.up_at_start);
      if (fewest_up < rows[r].connections) {
        std::printf("echo   %s: as few as %d of %d connections were up after %lld s; the rest "
                    "came later\n",
                    servers[s].name.c_str(), fewest_up, rows[r].connections,
                    static_cast<long long>(kConnectLimit.count()));
      }
    }
  }
  std::fflush(stdout);

  if (!counters.empty()) {
    char folder[] = "/tmp/bench_echo.XXXXXX";
    if (!mkdtemp(folder)) Fail("cannot make a temporary folder");
    for (const Counter& counter : counters) {
      for (const ServerKind& kind : servers) {
        SyscallFigures figures = CountSyscalls(counter, kind, server_cpu, folder);
        std::printf("echo syscalls per round trip (%s, %d x 64 B) %s %s\n", counter.name.c_str(),
                    kCountedConnections, kind.name.c_str(),
                    Describe(figures.per_round_trip).c_str());
        std::printf("echo syscalls per connection (%s, churn 1 at a time) %s %s\n",
                    counter.name.c_str(), kind.name.c_str(),
                    Describe(figures.per_connection).c_str());
        std::fflush(stdout);
      }
    }
    rmdir(folder);
  }
  return all_served ? 0 : 2;
}

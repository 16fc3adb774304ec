// Ten thousand TCP connections on loopback held by one thread of kxSocket objects: half
// opened by kxSocket clients, half accepted by a kxSocket listener and adopted by a
// kxSocket each. The far end of every connection is a plain socket in a helper process
// (this program run with --peer), so the thread's own descriptor limit holds every
// connection it has. Each end sends one small message that the other end must receive
// whole; then every far end sends again at once. Every handler (AcceptConnection,
// Opened, DataRead, Closed) calls DoEvents, so thousands of ready sockets nest the
// message window's dispatch as deep as its bound lets them; the benchmark records how
// deep that went and how much stack it used. A plain epoll loop
// doing the same connections and messages on the same thread, against the same helper,
// is measured beside it.
//
//   bench_many_sockets [connections] [--in-flight N]
//
// Figures: the time from the start until every message arrived at both ends (ours and
// the peer's), the peak memory of this process per connection (kernel socket memory is
// not counted), the burst, and the deepest dispatch nesting with its stack use.
#include <korvex/korvex.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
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
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/message_window.h"

extern char** environ;

namespace korvex_bench {
const char kProgram[] = "many_sockets";
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace KorvexLib;
using namespace korvex_bench;

constexpr int kDefaultConnections = 10000;
// Connects started and not yet answered, on each side. A listener's backlog is capped by
// somaxconn (4096 by default); a SYN that finds it full is retried a second later, which
// would measure the kernel's retry timer instead of the sockets.
constexpr int kDefaultInFlight = 256;
constexpr int kBacklog = 4096;
constexpr auto kPhaseLimit = std::chrono::seconds(120);
// Descriptors beyond one per connection: listeners, epoll and timer descriptors, c-ares,
// the pipes to the helper, stdio.
constexpr rlim_t kSpareDescriptors = 256;

// Both 32 bytes: one read each on loopback, but nothing relies on that.
const std::string kOurMessage = "hello from the benchmark thread.";
const std::string kPeerMessage = "and hello back from the far end.";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Starts the peak (VmHWM) again from the present size, so each phase has its own peak.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

void RaiseDescriptorLimit(int connections) {
  const rlim_t needed = static_cast<rlim_t>(connections) + kSpareDescriptors;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) Fail("getrlimit failed");
  if (limit.rlim_cur >= needed) return;
  limit.rlim_cur = needed;
  if (limit.rlim_max < needed) limit.rlim_max = needed;  // needs CAP_SYS_RESOURCE
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    Fail("cannot raise the descriptor limit to " + std::to_string(needed) + ": " +
         std::strerror(errno));
  }
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// The plain ends, on one epoll set: used by the helper process for the far ends and by
// the peer measurement for the near ends. Each end sends `out` once writable and reads
// until it has `in`; then it is complete.
class PlainEnds {
 public:
  PlainEnds(std::string out, std::string in, std::size_t capacity)
      : out_(std::move(out)), in_(std::move(in)), ends_(capacity) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) Fail("epoll_create1 failed");
  }
  ~PlainEnds() {
    for (int fd : open_) close(fd);
    if (listener_ >= 0) close(listener_);
    close(epoll_);
  }

  uint16_t Listen() {
    const Listener listener = ListenOrFail(kBacklog, true);
    listener_ = listener.fd;
    Watch(listener_, Role::kListener, EPOLLIN);
    return listener.port;
  }
  // Connections to `port` to be made, at most `in_flight` unfinished at a time.
  void ConnectTo(uint16_t port, int count, int in_flight) {
    target_ = Loopback(port);
    to_connect_ = count;
    in_flight_ = in_flight;
  }
  // Sends `message` once more on every open end, all in one go; how many took it whole.
  int SendToAll(const std::string& message) {
    int sent = 0;
    for (int fd : open_) {
      if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(message.size())) {
        ++sent;
      }
    }
    return sent;
  }
  // Also watches `fd` for readability; Run returns when it is readable.
  void WatchExtra(int fd) { Watch(fd, Role::kExtra, EPOLLIN); }
  int complete() const { return complete_; }

  // Runs until `expected` ends are complete, the extra descriptor is readable, or the
  // time is up; false in the last case.
  bool Run(int expected, Clock::time_point limit) {
    std::vector<epoll_event> ready(1024);
    char buffer[4096];
    while (complete_ < expected) {
      while (started_ < to_connect_ && started_ - answered_ < in_flight_) StartConnect();
      int n = epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), 10);
      for (int i = 0; i < n; ++i) {
        const int fd = ready[static_cast<std::size_t>(i)].data.fd;
        End& end = ends_[static_cast<std::size_t>(fd)];
        switch (end.role) {
          case Role::kExtra:
            return true;
          case Role::kListener:
            AcceptAll();
            continue;
          case Role::kConnecting: {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) Fail(std::string("connect: ") + std::strerror(error));
            ++connected_;
            end.role = Role::kOpen;
            break;
          }
          default:
            break;
        }
        if (!end.sent) {
          ssize_t sent = send(fd, out_.data(), out_.size(), MSG_NOSIGNAL);
          if (sent == static_cast<ssize_t>(out_.size())) {
            end.sent = true;
          } else if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            Fail("a plain end could not send its message");
          }
        }
        for (;;) {
          ssize_t got = recv(fd, buffer, sizeof buffer, 0);
          if (got <= 0) break;
          end.received.append(buffer, static_cast<std::size_t>(got));
        }
        const bool done = end.sent && end.received.size() >= in_.size();
        if (done && !end.complete) {
          if (end.received != in_) Fail("a plain end received other bytes");
          end.complete = true;
          ++complete_;
          if (end.outgoing) ++answered_;
        }
        epoll_event ev{};
        ev.events = done ? 0u : static_cast<uint32_t>(end.sent ? EPOLLIN : EPOLLIN | EPOLLOUT);
        ev.data.fd = fd;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
      }
      if (Clock::now() > limit) return false;
    }
    return true;
  }

 private:
  enum class Role : uint8_t { kNone, kListener, kExtra, kConnecting, kOpen };
  struct End {
    Role role = Role::kNone;
    bool outgoing = false;  // made by StartConnect
    bool sent = false;
    bool complete = false;
    std::string received;
  };

  void Watch(int fd, Role role, uint32_t events) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= ends_.size()) Fail("descriptor out of range");
    ends_[static_cast<std::size_t>(fd)] = End{role, role == Role::kConnecting, false, false, {}};
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) Fail("epoll_ctl failed");
  }
  void StartConnect() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) Fail(std::string("socket: ") + std::strerror(errno));
    ++started_;
    if (connect(fd, reinterpret_cast<sockaddr*>(&target_), sizeof target_) != 0 &&
        errno != EINPROGRESS) {
      Fail(std::string("connect: ") + std::strerror(errno));
    }
    open_.push_back(fd);
    Watch(fd, Role::kConnecting, EPOLLOUT);
  }
  void AcceptAll() {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      open_.push_back(fd);
      Watch(fd, Role::kOpen, EPOLLIN | EPOLLOUT);
    }
  }

  std::string out_, in_;
  std::vector<End> ends_;
  std::vector<int> open_;
  int epoll_ = -1;
  int listener_ = -1;
  sockaddr_in target_{};
  // A connect counts as in flight until the other side's message came back on it. The
  // kernel completes a handshake before the other side accepts, so counting only to the
  // handshake let a burst of thousands wait in the other side's accept queue; past its
  // limit the kernel dropped connects, and they waited a second for their retry.
  int to_connect_ = 0, in_flight_ = 1, started_ = 0, connected_ = 0, answered_ = 0, complete_ = 0;
};

// The helper process: listens, says its port, connects where it is told, and says
// "done" once its ends are complete; it ends when its input closes.
int RunPeerProcess() {
  rlimit descriptors{};
  if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
    descriptors.rlim_cur = descriptors.rlim_max;
    setrlimit(RLIMIT_NOFILE, &descriptors);
  }
  const int max_fd = static_cast<int>(sysconf(_SC_OPEN_MAX));
  PlainEnds ends(kPeerMessage, kOurMessage, static_cast<std::size_t>(std::max(max_fd, 1024)));
  const uint16_t port = ends.Listen();
  std::printf("port %u\n", port);
  std::fflush(stdout);
  unsigned target = 0;
  int connect_count = 0, accept_count = 0, in_flight = 0;
  if (std::scanf("%u %d %d %d", &target, &connect_count, &accept_count, &in_flight) != 4) return 1;
  ends.ConnectTo(static_cast<uint16_t>(target), connect_count, in_flight);
  ends.WatchExtra(STDIN_FILENO);
  const Clock::time_point limit = Clock::now() + kPhaseLimit;
  if (!ends.Run(connect_count + accept_count, limit)) return 3;
  std::printf("done %d\n", ends.complete());
  std::fflush(stdout);
  // "burst": every end sends its message again at once. Every connection is held until
  // the benchmark has its figures and closes the input.
  char command[16] = {};
  if (std::scanf("%15s", command) == 1 && std::strcmp(command, "burst") == 0) {
    std::printf("burst %d\n", ends.SendToAll(kPeerMessage));
    std::fflush(stdout);
  }
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

// The helper as the benchmark sees it.
class Peer {
 public:
  explicit Peer(const char* self) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) Fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    char peer_flag[] = "--peer";
    char* argv[] = {const_cast<char*>(self), peer_flag, nullptr};
    if (posix_spawn(&pid_, self, &actions, nullptr, argv, environ) != 0) Fail("cannot start peer");
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
    std::string line = ReadLine(Clock::now() + std::chrono::seconds(10));
    if (std::sscanf(line.c_str(), "port %hu", &port_) != 1) Fail("the peer did not listen");
  }
  ~Peer() {
    close(to_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(from_);
  }
  uint16_t port() const { return port_; }
  // The far ends that received our message whole, once Done().
  int complete() const { return complete_; }
  int done_fd() const { return from_; }
  void Start(uint16_t target, int connects, int accepts, int in_flight) {
    std::string command = std::to_string(target) + " " + std::to_string(connects) + " " +
                          std::to_string(accepts) + " " + std::to_string(in_flight) + "\n";
    if (write(to_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
      Fail("cannot instruct the peer");
    }
  }
  // Makes every far end send its message again at once; how many did.
  int Burst() {
    if (write(to_, "burst\n", 6) != 6) Fail("cannot instruct the peer");
    std::string line = ReadLine(Clock::now() + std::chrono::seconds(10));
    int sent = 0;
    if (std::sscanf(line.c_str(), "burst %d", &sent) != 1) Fail("the peer did not burst");
    return sent;
  }
  // Whether the peer said its ends are complete; never waits.
  bool Done() {
    if (done_) return true;
    pollfd p{from_, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      std::string line = ReadLine(Clock::now() + std::chrono::seconds(1));
      if (std::sscanf(line.c_str(), "done %d", &complete_) != 1) {
        Fail("the peer failed: '" + line + "'");
      }
      done_ = true;
    }
    return done_;
  }

 private:
  std::string ReadLine(Clock::time_point limit) {
    std::string line;
    char c;
    while (Clock::now() < limit) {
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (read(from_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  uint16_t port_ = 0;
  bool done_ = false;
  int complete_ = 0;
};

// Stack depth below main's frame, for the deepest-handler figure.
const char* g_stack_top = nullptr;
std::size_t StackUsed() {
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  return static_cast<std::size_t>(g_stack_top - here);
}

struct Nesting {
  int deepest = 0;  // nested dispatch passes of the message window around a handler
  std::size_t deepest_stack = 0;
  long handler_calls = 0;
};
Nesting g_nesting;

// What every handler does last: let the pending messages run. Each socket's own frame
// lets them run too, before its handler, so the nesting is that of the window's passes.
void NestedDoEvents() {
  ++g_nesting.handler_calls;
  if (MessageWindow* window = MessageWindow::Current()) {
    g_nesting.deepest = std::max(g_nesting.deepest, window->dispatch_depth());
  }
  g_nesting.deepest_stack = std::max(g_nesting.deepest_stack, StackUsed());
  DoEvents();
}

struct PhaseResult {
  double seconds = 0;
  double burst_seconds = 0;
  int burst_complete = 0;  // our ends that received the second message too
  long peak_kib = 0;
  int near_complete = 0;  // our ends that received the far end's message whole
  int far_complete = 0;   // the far ends that received ours
};

struct LibraryEnd {
  Ref<kxSocket> socket;
  std::string received;
  bool complete = false;
  bool burst_complete = false;
};

PhaseResult RunLibrary(const char* self, int connections, int in_flight) {
  Peer peer(self);
  const int ours = connections / 2, theirs = connections - ours;
  ResetPeakMemory();
  const long rss_before = StatusKiB("VmRSS");
  std::vector<LibraryEnd> ends(static_cast<std::size_t>(connections));
  int complete = 0, burst_complete = 0, opened = 0, accepted = 0;

  // Handlers of one end: send on Opened, collect on DataRead, DoEvents in each.
  auto wire = [&](std::size_t index) {
    LibraryEnd& end = ends[index];
    end.socket = kxSocket::Create();
    kxSocketEvents& e = end.socket->Events();
    e.Opened = [&, index, ours](auto&&...) {
      if (index < static_cast<std::size_t>(ours)) ++opened;
      if (ends[index].socket->wsSend(Variant(FromUtf8(kOurMessage))) !=
          static_cast<int32_t>(kOurMessage.size())) {
        Fail("wsSend sent less than the message");
      }
      NestedDoEvents();
    };
    e.DataRead = [&, index](int32_t n, kxSocketReadDataEnum, intptr_t, SafeArray& data,
                            VariantBool) {
      LibraryEnd& self_end = ends[index];
      self_end.received.append(reinterpret_cast<const char*>(data.bytes().data()),
                               static_cast<std::size_t>(n));
      if (!self_end.complete && self_end.received.size() >= kPeerMessage.size()) {
        if (self_end.received.compare(0, kPeerMessage.size(), kPeerMessage) != 0) {
          Fail("a socket received other bytes");
        }
        self_end.complete = true;
        ++complete;
      }
      if (!self_end.burst_complete && self_end.received.size() >= 2 * kPeerMessage.size()) {
        if (self_end.received != kPeerMessage + kPeerMessage) Fail("a socket received other bytes");
        self_end.burst_complete = true;
        ++burst_complete;
      }
      NestedDoEvents();
    };
    e.Error = [index](int32_t code, const std::u16string& text) {
      Fail("socket " + std::to_string(index) + " error " + std::to_string(code) + ": " +
           ToUtf8(text));
    };
    e.Closed = [](auto&&...) { NestedDoEvents(); };
  };

  Ref<kxSocket> listener = kxSocket::Create();
  listener->AcceptQueue(kBacklog);
  listener->Events().AcceptConnection = [&](const std::u16string&, int32_t, int32_t id) {
    if (accepted == theirs) Fail("more connections than the peer makes");
    const std::size_t index = static_cast<std::size_t>(ours + accepted++);
    wire(index);
    if (ends[index].socket->wsAccept(id) != 1) Fail("wsAccept refused an offer");
    NestedDoEvents();
  };
  listener->Events().Error = [](int32_t code, const std::u16string& text) {
    Fail("listener error " + std::to_string(code) + ": " + ToUtf8(text));
  };
  const int32_t port = listener->wsBindListen(0);
  if (port <= 0) Fail("cannot listen");

  const Clock::time_point start = Clock::now();
  peer.Start(static_cast<uint16_t>(port), theirs, ours, in_flight);
  int started = 0;
  while (complete < connections || !peer.Done()) {
    while (started < ours && started - opened < in_flight) {
      const std::size_t index = static_cast<std::size_t>(started++);
      wire(index);
      if (ends[index].socket->wsOpen(u"127.0.0.1", peer.port()) != 1) Fail("wsOpen refused");
    }
    PumpOnce(10);
    if (Clock::now() - start > kPhaseLimit) {
      Fail("stalled: " + std::to_string(complete) + " of " + std::to_string(connections) +
           " ends complete, " + std::to_string(opened) + " opened");
    }
  }
  PhaseResult result;
  result.seconds = Seconds(Clock::now() - start);
  result.peak_kib = StatusKiB("VmHWM") - rss_before;
  result.near_complete = complete;
  result.far_complete = peer.complete();

  // Every far end sends again at once: thousands of sockets turn readable together, and
  // each DataRead handler's DoEvents dispatches the next one's, as deep as the bound.
  const Clock::time_point burst_start = Clock::now();
  if (peer.Burst() != connections) Fail("the peer could not send the burst");
  while (burst_complete < connections) {
    PumpOnce(10);
    if (Clock::now() - burst_start > kPhaseLimit) Fail("the burst stalled");
  }
  result.burst_seconds = Seconds(Clock::now() - burst_start);
  result.burst_complete = burst_complete;
  ends.clear();
  listener.Reset();
  for (int round = 0; round < 100; ++round) PumpOnce(0);
  // Freed memory goes back to the system, so the next phase's peak is its own.
  malloc_trim(0);
  return result;
}

PhaseResult RunPlain(const char* self, int connections, int in_flight) {
  Peer peer(self);
  const int ours = connections / 2, theirs = connections - ours;
  ResetPeakMemory();
  const long rss_before = StatusKiB("VmRSS");
  PlainEnds ends(kOurMessage, kPeerMessage, static_cast<std::size_t>(sysconf(_SC_OPEN_MAX)));
  const uint16_t port = ends.Listen();
  const Clock::time_point start = Clock::now();
  peer.Start(port, theirs, ours, in_flight);
  ends.ConnectTo(peer.port(), ours, in_flight);
  ends.WatchExtra(peer.done_fd());
  const Clock::time_point limit = start + kPhaseLimit;
  while (ends.complete() < connections || !peer.Done()) {
    if (!ends.Run(connections, limit)) Fail("the plain loop stalled");
    if (ends.complete() == connections && !peer.Done()) {
      pollfd p{peer.done_fd(), POLLIN, 100};
      poll(&p, 1, 100);
    }
  }
  PhaseResult result;
  result.seconds = Seconds(Clock::now() - start);
  result.peak_kib = StatusKiB("VmHWM") - rss_before;
  result.near_complete = ends.complete();
  result.far_complete = peer.complete();
  return result;
}

int Usage() {
  std::fprintf(stderr, "usage: bench_many_sockets [connections] [--in-flight N]\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  char top_marker = 0;
  g_stack_top = &top_marker;
  signal(SIGPIPE, SIG_IGN);
  int connections = kDefaultConnections;
  int in_flight = kDefaultInFlight;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--peer") return RunPeerProcess();
    if (arg == "--in-flight" && i + 1 < argc) {
      in_flight = std::atoi(argv[++i]);
    } else if (!arg.empty() && arg[0] != '-') {
      connections = std::atoi(arg.c_str());
    } else {
      return Usage();
    }
  }
  if (connections < 2 || in_flight <= 0) return Usage();
  RaiseDescriptorLimit(connections);
  rlimit stack{};
  getrlimit(RLIMIT_STACK, &stack);

  const PhaseResult ours = RunLibrary(argv[0], connections, in_flight);
  const PhaseResult plain = RunPlain(argv[0], connections, in_flight);

  std::printf("many_sockets %d connections time %.3f s peer %.3f s ratio %.2f (peer time / ours)\n",
              connections, ours.seconds, plain.seconds, plain.seconds / ours.seconds);
  std::printf("many_sockets memory %.2f KiB per connection peer %.2f KiB per connection "
              "(peak of this process)\n",
              static_cast<double>(ours.peak_kib) / connections,
              static_cast<double>(plain.peak_kib) / connections);
  std::printf("many_sockets messages delivered %d of %d peer %d of %d\n",
              ours.near_complete + ours.far_complete, 2 * connections,
              plain.near_complete + plain.far_complete, 2 * connections);
  const double stack_limit_kib =
      stack.rlim_cur == RLIM_INFINITY ? 0.0 : static_cast<double>(stack.rlim_cur) / 1024.0;
  std::printf("many_sockets burst of %d messages at once delivered %d in %.3f s\n", connections,
              ours.burst_complete, ours.burst_seconds);
  std::printf("many_sockets nesting %d dispatch passes deep (bound %d) in %ld handler calls, "
              "stack %.0f KiB of %.0f KiB\n",
              g_nesting.deepest, MessageWindow::kMaxDispatchDepth, g_nesting.handler_calls,
              static_cast<double>(g_nesting.deepest_stack) / 1024.0, stack_limit_kib);
  return 0;
}

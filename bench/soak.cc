// A soak run: one thread keeps N kxSocket connections (default 1,000) opening and
// closing for a set time, spread over a direct route and every real proxy route that can
// be set up here: dante (SOCKS4, SOCKS5, SOCKS5 with a user name and password checked
// against a throwaway system account when run as root), microsocks (SOCKS5, and with
// -u/-P) and ssh -D (SOCKS4 and SOCKS5). Each connection sends a pseudo-random amount to
// an echo server on loopback and checks every byte that comes back against what it sent.
// Once a minute it prints the connections made, the bytes moved and checked, the resident
// memory (with the heap in use beside it) and the open descriptors; at the end it says
// whether memory and descriptors stayed flat after the first minute.
//
//   bench_soak [--minutes N] [--connections N] [--max-bytes N] [--seed N]
//
// Exit status: 0 when every byte came back right, nothing was lost and both figures
// stayed flat; 1 otherwise; 2 when the run could not be set up.
//
// "Flat", the tolerance this run is judged by, against the sample at the end of minute 1:
//   - memory: no later VmRSS sample above it by more than 5 % or 2 MiB, whichever is
//     larger (the allocator keeps some slack that a single sample can catch);
//   - descriptors: no later sample of the descriptors that no live connection holds
//     (open descriptors minus the sockets whose SocketHandle is live at that moment)
//     above it by more than 4. The raw count is printed beside it; it moves with the
//     number of connections that are between a close and the next open.
// After the run every socket is closed and released, and the descriptors must be back
// to what they were before the first connection.
//
// The echo server runs in a child process, so what is counted here is this process's
// own: the library, its sockets and the bench's bookkeeping.
#include <dirent.h>
#include <korvex/korvex.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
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
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "support/proxies.h"

namespace korvex_bench {
const char kProgram[] = "soak";
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace KorvexLib;
using korvex_bench::Fail;

constexpr int kDefaultMinutes = 10;
constexpr int kDefaultConnections = 1000;
constexpr uint32_t kDefaultMaxBytes = 64 * 1024;
// What one wsSend call offers at most; the rest follows when the socket is writeable.
constexpr std::size_t kSendChunk = 16 * 1024;
// A connection that makes no progress for this long is counted as stalled and closed.
constexpr auto kStallLimit = std::chrono::seconds(30);
// The echo server stops reading a peer while this much of its echo is still unsent.
constexpr std::size_t kEchoBacklog = 256 * 1024;
// How long the wind-down after the run may take before the bench gives up on it.
constexpr auto kWindDownLimit = std::chrono::seconds(20);

// Flatness tolerances (see the top of the file).
constexpr double kRssGrowthFraction = 0.05;
constexpr long kRssGrowthFloorKiB = 2 * 1024;
constexpr long kSpareFdGrowth = 4;

// Each connection starts with this header; the echo server reads it to learn how long
// the connection is and whether it should close first once everything is echoed.
constexpr std::size_t kHeaderBytes = 8;
constexpr uint8_t kServerCloses = 1;

// ---- the echo server, in a child process ------------------------------------------

struct EchoPeer {
  std::string pending;  // received, not yet echoed
  uint64_t received = 0;
  uint64_t echoed = 0;
  uint64_t total = 0;  // header + payload, known once the header is in
  bool server_closes = false;
  bool peer_done = false;  // the client's end of the stream was read
  uint8_t header[kHeaderBytes] = {};
};

// Serves every connection with one epoll loop until the parent goes away.
[[noreturn]] void RunEchoServer(int listen_fd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) _exit(3);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
  std::unordered_map<int, EchoPeer> peers;
  std::vector<char> buffer(1 << 16);
  std::vector<epoll_event> events(256);

  auto close_peer = [&](int fd) {
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    peers.erase(fd);
  };
  auto watch = [&](int fd, const EchoPeer& p) {
    epoll_event e{};
    e.data.fd = fd;
    e.events = p.pending.empty()
                   ? EPOLLIN
                   : (p.pending.size() < kEchoBacklog ? EPOLLIN | EPOLLOUT : EPOLLOUT);
    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
  };
  // Echo what can go now; true when the peer should be closed.
  auto flush = [&](int fd, EchoPeer& p) {
    while (!p.pending.empty()) {
      ssize_t n = send(fd, p.pending.data(), p.pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        p.pending.erase(0, static_cast<std::size_t>(n));
        p.echoed += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      return true;
    }
    if (!p.pending.empty()) return false;
    if (p.peer_done) return true;
    return p.server_closes && p.total != 0 && p.echoed >= p.total;
  };

  for (;;) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    if (n < 0 && errno != EINTR) _exit(4);
    if (getppid() == 1) _exit(0);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listen_fd) {
        // Take every waiting connection, bounded by the backlog it can hold.
        for (int k = 0; k < 4096; ++k) {
          int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) break;
          peers.emplace(c, EchoPeer{});
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
        }
        continue;
      }
      auto it = peers.find(fd);
      if (it == peers.end()) continue;
      EchoPeer& p = it->second;
      bool gone = false;
      if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && p.pending.size() < kEchoBacklog &&
          !p.peer_done) {
        ssize_t r = recv(fd, buffer.data(), buffer.size(), 0);
        if (r > 0) {
          for (ssize_t k = 0; k < r && p.received + static_cast<uint64_t>(k) < kHeaderBytes; ++k) {
            p.header[p.received + static_cast<uint64_t>(k)] = static_cast<uint8_t>(buffer[k]);
          }
          p.received += static_cast<uint64_t>(r);
          if (p.total == 0 && p.received >= kHeaderBytes) {
            uint32_t payload = 0;
            std::memcpy(&payload, p.header, sizeof payload);
            p.total = kHeaderBytes + payload;
            p.server_closes = (p.header[4] & kServerCloses) != 0;
          }
          p.pending.append(buffer.data(), static_cast<std::size_t>(r));
        } else if (r == 0) {
          p.peer_done = true;
        } else if (errno != EAGAIN && errno != EINTR) {
          gone = true;
        }
      }
      if (!gone) gone = flush(fd, p);
      if (gone) {
        close_peer(fd);
      } else {
        watch(fd, p);
      }
    }
  }
}

struct EchoChild {
  pid_t pid = -1;
  uint16_t port = 0;
};

// Forked before the library or any proxy starts, so the child holds nothing of theirs.
EchoChild StartEchoServer() {
  const korvex_bench::Listener listener = korvex_bench::ListenOrFail(4096, true);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) Fail("cannot fork the echo server");
  if (pid == 0) RunEchoServer(listener.fd);
  close(listener.fd);
  return {pid, listener.port};
}

// ---- figures of this process --------------------------------------------------------

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// What the program holds from the allocator right now. VmRSS also counts memory the
// allocator took back from the program but keeps for reuse, so beside it this tells
// memory that is held apart from memory that is only cached.
long HeapInUseKiB() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

long OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  long count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

// ---- the connections ----------------------------------------------------------------

struct Route {
  std::string name;
  SocksProxy* proxy = nullptr;  // null: direct
  int32_t socks_version = SOCKS_V5;
  std::string user, password;  // the proxy's user name and password method, when set
  uint64_t made = 0;                  // connections that ended with every byte checked
  uint64_t errors = 0;                // Error events
  uint64_t lost = 0;                  // connections that closed before their echo was in
  uint64_t failed = 0;                // connections that closed before they were open
  uint64_t stalled = 0;
  std::map<int32_t, uint64_t> error_codes;
};

enum class Phase { kIdle, kOpening, kSending, kWaiting, kClosing, kDone };

struct Slot {
  int index = 0;
  std::size_t route = 0;
  Ref<kxSocket> socket;
  Phase phase = Phase::kIdle;
  bool queued = false;
  bool client_closes = false;
  bool buffered = false;
  bool abandoned = false;  // closed by the bench before it was done: not a loss
  uint64_t base = 0;       // where in the test stream this connection's payload starts
  uint64_t total = 0;
  uint64_t sent = 0;
  uint64_t received = 0;
  uint8_t header[kHeaderBytes] = {};
  Clock::time_point progress_at;
  // Counts this slot's connections: a call that closed one (and let the next begin) is
  // told by it.
  uint64_t connection = 0;
};

struct Totals {
  uint64_t opened = 0;
  uint64_t made = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t bytes_checked = 0;
  uint64_t bytes_wrong = 0;
  uint64_t lost = 0;
  uint64_t failed = 0;
  uint64_t errors = 0;
  uint64_t stalled = 0;
  uint64_t stray = 0;  // events for a connection in a phase that cannot have them
};

class Soak {
 public:
  Soak(uint16_t echo_port, std::vector<Route>& routes, int connections, uint32_t max_bytes,
       uint64_t seed)
      : echo_port_(echo_port),
        routes_(routes),
        slots_(static_cast<std::size_t>(connections)),
        max_bytes_(max_bytes),
        rng_(seed) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      slots_[i].index = static_cast<int>(i);
      slots_[i].route = i % routes_.size();
      Queue(slots_[i]);
    }
  }

  // Starts, sends to and closes whatever is due.
  void Serve() {
    std::vector<int> due;
    due.swap(queue_);
    for (int i : due) {
      Slot& s = slots_[static_cast<std::size_t>(i)];
      s.queued = false;
      switch (s.phase) {
        case Phase::kIdle:
        case Phase::kDone:
          Start(s);
          break;
        case Phase::kSending:
          SendMore(s);
          break;
        case Phase::kClosing:
          s.socket->wsClose();
          break;
        case Phase::kOpening:
          // A proxy's refusal ends the attempt with Error and the close, but without
          // Closed: that event belongs to connections that were open.
          if (s.socket->State() == Sck_Closed && s.socket->SocketHandle() == -1) {
            ++totals_.failed;
            ++routes_[s.route].failed;
            Finish(s);
          }
          break;
        default:
          break;
      }
    }
    // Sockets that would have blocked: go on once FD_WRITE made them writeable again.
    std::vector<int> blocked;
    blocked.swap(blocked_);
    for (int i : blocked) {
      Slot& s = slots_[static_cast<std::size_t>(i)];
      if (s.phase != Phase::kSending) continue;
      if (s.socket->IsWriteable() == kTrue) {
        SendMore(s);
      } else {
        blocked_.push_back(i);
      }
    }
  }

  // Closes connections that made no progress for too long.
  void Watch(Clock::time_point now) {
    for (Slot& s : slots_) {
      if (s.phase == Phase::kIdle || s.phase == Phase::kDone) continue;
      if (now - s.progress_at < kStallLimit) continue;
      ++totals_.stalled;
      ++routes_[s.route].stalled;
      std::fprintf(stderr, "soak: %s: connection stalled (%llu of %llu bytes back)\n",
                   routes_[s.route].name.c_str(), static_cast<unsigned long long>(s.received),
                   static_cast<unsigned long long>(s.total));
      s.phase = Phase::kClosing;
      s.abandoned = true;
      s.socket->wsClose();
      if (s.phase == Phase::kClosing) Finish(s);
    }
  }

  // Closes every connection and releases every socket, for the final count.
  void WindDown() {
    stopping_ = true;
    for (Slot& s : slots_) {
      if (s.socket && s.phase != Phase::kIdle && s.phase != Phase::kDone) {
        s.phase = Phase::kClosing;
        s.abandoned = true;
        s.socket->wsClose();
      }
    }
    Clock::time_point limit = Clock::now() + kWindDownLimit;
    while (Clock::now() < limit && std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) {
             return s.socket && s.socket->SocketHandle() != -1;
           })) {
      PumpOnce(50);
    }
    for (Slot& s : slots_) s.socket = Ref<kxSocket>();
    // Let whatever the releases left queued run.
    for (int i = 0; i < 20; ++i) PumpOnce(10);
  }

  long LiveSockets() const {
    long live = 0;
    for (const Slot& s : slots_) {
      if (s.socket && s.socket->SocketHandle() != -1) ++live;
    }
    return live;
  }

  const Totals& totals() const { return totals_; }

 private:
  void Queue(Slot& s) {
    if (s.queued || stopping_) return;
    s.queued = true;
    queue_.push_back(s.index);
  }

  void Start(Slot& s) {
    Route& route = routes_[s.route];
    // About half the connections get a fresh object, so both reopening one and creating
    // and releasing one run all the time.
    if (!s.socket || (rng_() & 1) != 0) {
      s.socket = kxSocket::Create();
      if (route.proxy) {
        s.socket->UseSOCKS(kTrue);
        s.socket->SOCKSHost(u"127.0.0.1");
        s.socket->SOCKSPort(route.proxy->port());
        s.socket->SOCKSProtocol(route.socks_version);
        if (!route.user.empty()) {
          s.socket->SOCKSUserName(std::u16string(route.user.begin(), route.user.end()));
          s.socket->SOCKSPassWord(std::u16string(route.password.begin(), route.password.end()));
        }
      }
      Attach(s);
    }
    uint32_t payload = 1 + static_cast<uint32_t>(rng_() % max_bytes_);
    s.client_closes = (rng_() & 1) != 0;
    s.buffered = (rng_() & 1) != 0;
    s.base = rng_();
    s.total = kHeaderBytes + payload;
    s.sent = 0;
    s.received = 0;
    s.abandoned = false;
    std::memcpy(s.header, &payload, sizeof payload);
    s.header[4] = s.client_closes ? 0 : kServerCloses;
    s.header[5] = s.header[6] = s.header[7] = 0;
    s.socket->UseBuffer(s.buffered ? kTrue : kFalse);
    s.progress_at = Clock::now();
    ++s.connection;
    s.phase = Phase::kOpening;
    ++totals_.opened;
    if (s.socket->wsOpen(u"127.0.0.1", echo_port_) != 1 && s.phase == Phase::kOpening) {
      // Refused at once: the Error event counted it; try again on the next round.
      s.phase = Phase::kDone;
      Queue(s);
    }
  }

  uint8_t Expected(const Slot& s, uint64_t offset) const {
    return offset < kHeaderBytes ? s.header[offset] : StreamByte(s.base + offset - kHeaderBytes);
  }

  void SendMore(Slot& s) {
    const uint64_t connection = s.connection;
    for (int round = 0; round < 64 && s.sent < s.total; ++round) {
      std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kSendChunk, s.total - s.sent));
      scratch_.resize(n);
      for (std::size_t k = 0; k < n; ++k) scratch_[k] = Expected(s, s.sent + k);
      int32_t r = s.socket->wsSend(Variant(), SendNormal, scratch_.data(), static_cast<int32_t>(n));
      // The send may have closed the connection (and its Closed may have started the next).
      if (s.connection != connection || s.phase != Phase::kSending) return;
      if (r > 0) {
        s.sent += static_cast<uint64_t>(r);
        totals_.bytes_sent += static_cast<uint64_t>(r);
        s.progress_at = Clock::now();
        continue;
      }
      if (r == -1) {
        blocked_.push_back(s.index);
      } else {
        std::fprintf(stderr, "soak: %s: wsSend returned %d\n", routes_[s.route].name.c_str(), r);
        ++totals_.lost;
        ++routes_[s.route].lost;
        s.phase = Phase::kClosing;
        s.abandoned = true;
        Queue(s);
      }
      return;
    }
    if (s.sent < s.total) {
      Queue(s);  // more than one round's worth: the others get their turn first
    } else {
      s.phase = Phase::kWaiting;
      if (s.received == s.total) Complete(s);
    }
  }

  void Check(Slot& s, const std::byte* bytes, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      if (s.received + k >= s.total ||
          static_cast<uint8_t>(bytes[k]) != Expected(s, s.received + k)) {
        if (totals_.bytes_wrong < 5) {
          std::fprintf(stderr, "soak: %s: wrong byte at offset %llu of %llu\n",
                       routes_[s.route].name.c_str(),
                       static_cast<unsigned long long>(s.received + k),
                       static_cast<unsigned long long>(s.total));
        }
        ++totals_.bytes_wrong;
      } else {
        ++totals_.bytes_checked;
      }
    }
    s.received += count;
    totals_.bytes_received += count;
    s.progress_at = Clock::now();
    if (s.received >= s.total && s.phase == Phase::kWaiting) Complete(s);
  }

  // Everything came back: the client closes, or waits for the server's close.
  void Complete(Slot& s) {
    if (s.client_closes) {
      s.phase = Phase::kClosing;
      Queue(s);
    }
  }

  void Finish(Slot& s) {
    s.phase = Phase::kDone;
    Queue(s);
  }

  void Attach(Slot& s) {
    Slot* slot = &s;
    kxSocketEvents& events = s.socket->Events();
    events.Opened = [this, slot](const std::u16string&, int32_t, const std::u16string&, int32_t,
                                 VariantBool) {
      if (slot->phase != Phase::kOpening) {
        ++totals_.stray;
        return;
      }
      slot->phase = Phase::kSending;
      slot->progress_at = Clock::now();
      Queue(*slot);
    };
    events.DataRead = [this, slot](int32_t length, kxSocketReadDataEnum buffered, intptr_t data,
                                   SafeArray&, VariantBool) {
      if (slot->phase != Phase::kSending && slot->phase != Phase::kWaiting &&
          slot->phase != Phase::kClosing) {
        ++totals_.stray;
        return;
      }
      if (buffered == DataBufferStream) {
        Drain(*slot);
      } else {
        Check(*slot, reinterpret_cast<const std::byte*>(data), static_cast<std::size_t>(length));
      }
    };
    events.Closed = [this, slot](const std::u16string&, int32_t, VariantBool, VariantBool,
                                 VariantBool) {
      if (slot->socket->BufferExists() > 0) Drain(*slot);
      Route& route = routes_[slot->route];
      if (slot->phase == Phase::kIdle || slot->phase == Phase::kDone) {
        ++totals_.stray;
        return;
      }
      if (slot->received == slot->total && slot->sent == slot->total) {
        ++route.made;
        ++totals_.made;
      } else if (slot->abandoned) {
        // Closed by the bench itself: counted where it was closed.
      } else if (slot->phase == Phase::kOpening) {
        ++route.failed;
        ++totals_.failed;
      } else {
        ++route.lost;
        ++totals_.lost;
        if (totals_.lost <= 5) {
          std::fprintf(stderr, "soak: %s: closed with %llu of %llu bytes sent, %llu back\n",
                       route.name.c_str(), static_cast<unsigned long long>(slot->sent),
                       static_cast<unsigned long long>(slot->total),
                       static_cast<unsigned long long>(slot->received));
        }
      }
      Finish(*slot);
    };
    events.Error = [this, slot](int32_t code, const std::u16string& text) {
      Route& route = routes_[slot->route];
      ++route.errors;
      ++totals_.errors;
      if (route.error_codes[code]++ == 0) {
        std::fprintf(stderr, "soak: %s: error %d: %s\n", route.name.c_str(), code,
                     ToUtf8(text).c_str());
      }
      if (slot->phase == Phase::kOpening) Queue(*slot);
    };
  }

  void Drain(Slot& s) {
    Variant data = Variant::Array(VT_UI1);
    if (s.socket->wsGet(data) != kTrue) return;
    std::span<const std::byte> bytes = data.array().bytes();
    Check(s, bytes.data(), bytes.size());
  }

  uint16_t echo_port_;
  std::vector<Route>& routes_;
  std::vector<Slot> slots_;
  uint32_t max_bytes_;
  std::mt19937_64 rng_;
  std::vector<int> queue_;
  std::vector<int> blocked_;
  std::vector<uint8_t> scratch_;
  Totals totals_;
  bool stopping_ = false;
};

// A few lines of what a proxy logged, to tell what made it refuse connections.
void PrintLogSample(const Route& route) {
  std::string log = route.proxy->LogText();
  std::size_t shown = 0, at = 0;
  while (shown < 3 && at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    at = end + 1;
    if (line.find("rror") != std::string::npos || line.find("fail") != std::string::npos ||
        line.find("nreach") != std::string::npos) {
      std::printf("soak: %s log: %s\n", route.name.c_str(), line.c_str());
      ++shown;
    }
  }
}

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

struct Sample {
  int minute;
  long rss_kib;
  long heap_kib;
  long fds;
  long live;
};

}  // namespace

int main(int argc, char** argv) {
  int minutes = kDefaultMinutes;
  int connections = kDefaultConnections;
  uint32_t max_bytes = kDefaultMaxBytes;
  uint64_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--minutes" && i + 1 < argc) {
      minutes = std::atoi(argv[++i]);
    } else if (arg == "--connections" && i + 1 < argc) {
      connections = std::atoi(argv[++i]);
    } else if (arg == "--max-bytes" && i + 1 < argc) {
      max_bytes = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr,
                   "usage: bench_soak [--minutes N] [--connections N] [--max-bytes N] "
                   "[--seed N]\n");
      return 2;
    }
  }
  // Flatness after the first minute needs at least one minute after it.
  if (minutes < 2 || connections < 1 || max_bytes < 1) {
    Fail("needs --minutes 2 or more, --connections and --max-bytes 1 or more");
  }
  signal(SIGPIPE, SIG_IGN);

  EchoChild echo = StartEchoServer();

  std::vector<Route> routes;
  routes.emplace_back().name = "direct";
  // Each proxy serves every route named with it; one with a password needs its own.
  struct Wanted {
    const char* name;
    SocksProxy::Kind kind;
    bool password;
    std::vector<std::pair<const char*, int32_t>> routes;
  };
  const Wanted wanted[] = {
      {"dante", SocksProxy::Kind::kDante, false, {{"dante v5", SOCKS_V5}, {"dante v4", SOCKS_V4}}},
      {"dante with a password", SocksProxy::Kind::kDante, true, {{"dante v5 password", SOCKS_V5}}},
      {"microsocks", SocksProxy::Kind::kMicrosocks, false, {{"microsocks v5", SOCKS_V5}}},
      {"microsocks with a password", SocksProxy::Kind::kMicrosocks, true,
       {{"microsocks v5 password", SOCKS_V5}}},
      {"ssh -D", SocksProxy::Kind::kSsh, false, {{"ssh -D v5", SOCKS_V5}, {"ssh -D v4", SOCKS_V4}}},
  };
  std::unique_ptr<SystemUser> account;  // dante checks its passwords against the system's
  std::vector<std::unique_ptr<SocksProxy>> proxies;
  for (const Wanted& w : wanted) {
    SocksProxy::Options options;
    options.kind = w.kind;
    options.require_password = w.password;
    std::string error;
    if (w.password && w.kind == SocksProxy::Kind::kDante) {
      account = SystemUser::Create(&error);
      if (!account) {
        std::printf("soak: %s skipped: %s\n", w.name, error.c_str());
        continue;
      }
      options.user = account->name();
      options.password = account->password();
    } else if (w.password) {
      // A throwaway pair for a proxy that lives as long as this run.
      std::random_device random;
      options.user = "soak";
      for (int i = 0; i < 16; ++i) options.password += static_cast<char>('a' + random() % 26);
    }
    std::unique_ptr<SocksProxy> proxy = SocksProxy::Start(options, &error);
    if (!proxy) {
      std::printf("soak: %s skipped: it could not start: %s\n", w.name, error.c_str());
      continue;
    }
    for (const auto& [name, version] : w.routes) {
      Route& route = routes.emplace_back();
      route.name = name;
      route.proxy = proxy.get();
      route.socks_version = version;
      route.user = options.user;
      route.password = options.password;
    }
    proxies.push_back(std::move(proxy));
  }
  std::printf("soak: %d connections over", connections);
  for (const Route& r : routes) std::printf(" %s", r.name.c_str());
  std::printf("; payload 1 to %u bytes; seed %llu; %d minutes\n", max_bytes,
              static_cast<unsigned long long>(seed), minutes);

  // The library starts with its first object; the descriptors it keeps from then on are
  // part of the baseline.
  { Ref<kxSocket> probe = kxSocket::Create(); }
  for (int i = 0; i < 5; ++i) PumpOnce(10);
  const long fds_before = OpenDescriptors();
  const long rss_before = ResidentKiB();
  std::printf("soak: before the first connection: VmRSS %ld KiB, %ld descriptors\n", rss_before,
              fds_before);
  std::fflush(stdout);

  std::vector<Sample> samples;
  bool ok = true;
  {
    Soak soak(echo.port, routes, connections, max_bytes, seed);
    const Clock::time_point start = Clock::now();
    Clock::time_point next_watch = start + std::chrono::seconds(1);
    int minute = 0;
    uint64_t last_made = 0;
    while (minute < minutes) {
      PumpOnce(20);
      soak.Serve();
      Clock::time_point now = Clock::now();
      if (now >= next_watch) {
        soak.Watch(now);
        next_watch = now + std::chrono::seconds(1);
      }
      if (now >= start + std::chrono::minutes(minute + 1)) {
        ++minute;
        const Totals& t = soak.totals();
        Sample s{minute, ResidentKiB(), HeapInUseKiB(), OpenDescriptors(), soak.LiveSockets()};
        samples.push_back(s);
        std::printf(
            "soak: minute %d: connections %llu (+%llu), opened %llu, moved %.1f MiB, "
            "checked %.1f MiB, wrong %llu, lost %llu, failed %llu, errors %llu, stalled %llu, "
            "VmRSS %ld KiB (heap in use %ld KiB), "
            "descriptors %ld (live sockets %ld, others %ld)\n",
            minute, static_cast<unsigned long long>(t.made),
            static_cast<unsigned long long>(t.made - last_made),
            static_cast<unsigned long long>(t.opened), MiB(t.bytes_sent + t.bytes_received),
            MiB(t.bytes_checked), static_cast<unsigned long long>(t.bytes_wrong),
            static_cast<unsigned long long>(t.lost), static_cast<unsigned long long>(t.failed),
            static_cast<unsigned long long>(t.errors), static_cast<unsigned long long>(t.stalled),
            s.rss_kib, s.heap_kib, s.fds, s.live, s.fds - s.live);
        std::fflush(stdout);
        last_made = t.made;
      }
    }
    soak.WindDown();
    const Totals& t = soak.totals();
    for (const Route& r : routes) {
      std::printf(
          "soak: %s: %llu connections, %llu failed to open, %llu errors, %llu lost, "
          "%llu stalled",
          r.name.c_str(), static_cast<unsigned long long>(r.made),
          static_cast<unsigned long long>(r.failed), static_cast<unsigned long long>(r.errors),
          static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.stalled));
      for (const auto& [code, count] : r.error_codes) {
        std::printf(" [error %d x%llu]", code, static_cast<unsigned long long>(count));
      }
      std::printf("\n");
      if (r.proxy && r.failed != 0) PrintLogSample(r);
    }
    if (t.bytes_wrong != 0 || t.lost != 0) ok = false;
    if (t.stray != 0) {
      std::printf("soak: %llu events came for a connection that could not have them\n",
                  static_cast<unsigned long long>(t.stray));
      ok = false;
    }
    std::printf(
        "soak: bytes: %.1f MiB moved, %.1f MiB checked, %llu wrong, %llu connections lost\n",
        MiB(t.bytes_sent + t.bytes_received), MiB(t.bytes_checked),
        static_cast<unsigned long long>(t.bytes_wrong), static_cast<unsigned long long>(t.lost));
  }

  const Sample& first = samples.front();
  const long rss_limit =
      first.rss_kib +
      std::max<long>(kRssGrowthFloorKiB, static_cast<long>(first.rss_kib * kRssGrowthFraction));
  const long spare_limit = first.fds - first.live + kSpareFdGrowth;
  long rss_max = 0, spare_max = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    rss_max = std::max(rss_max, samples[i].rss_kib);
    spare_max = std::max(spare_max, samples[i].fds - samples[i].live);
  }
  const bool rss_flat = rss_max <= rss_limit;
  const bool fds_flat = spare_max <= spare_limit;
  const long fds_after = OpenDescriptors();
  const bool fds_back = fds_after <= fds_before;
  std::printf(
      "soak: memory after minute 1: VmRSS at most %ld KiB, limit %ld KiB (minute 1: %ld): %s\n",
      rss_max, rss_limit, first.rss_kib, rss_flat ? "flat" : "GROWING");
  std::printf(
      "soak: descriptors after minute 1 not held by a live socket: at most %ld, limit %ld "
      "(minute 1: %ld): %s\n",
      spare_max, spare_limit, first.fds - first.live, fds_flat ? "flat" : "GROWING");
  std::printf("soak: descriptors after every socket was released: %ld (before: %ld): %s\n",
              fds_after, fds_before, fds_back ? "back" : "LEFT OPEN");
  ok = ok && rss_flat && fds_flat && fds_back;
  std::printf("soak: verdict: %s\n", ok ? "PASS" : "FAIL");
  std::fflush(stdout);

  kill(echo.pid, SIGTERM);
  waitpid(echo.pid, nullptr, 0);
  return ok ? 0 : 1;
}

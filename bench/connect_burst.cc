// A burst of clients connecting at once: N non-blocking connects (1,000 by default) made
// together from one thread, each sending 64 bytes once connected and waiting for them to
// come back, against `kxcat listen 0 --echo` and, in the same run, against the libuv and
// Asio echo servers of bench/echo and a plain epoll echo server of this program (each
// listening with SOMAXCONN, one thread). Prints how many connected and how many were
// answered, how long the last answer took, and kxcat's ratio to the better of libuv and
// Asio.
//
//   bench_connect_burst [--clients N] [--limit SECONDS] [--runs N] [--kxcat PATH]
//                       [--server-cpu N] [--client-cpu N]
//
// The clients reset their connections at the end, so no TIME_WAIT is left behind to
// fill the loopback port range.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_support.h"

namespace korvex_bench {
const char kProgram[] = "connect_burst";
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace korvex_bench;

constexpr size_t kMessageBytes = 64;

int g_clients = 1000;
std::chrono::milliseconds g_limit{10000};
int g_server_cpu = -1;
int g_client_cpu = -1;

struct BurstResult {
  int connected = 0;
  int answered = 0;
  double last_answer_ms = 0;  // when the last client was answered, from the first connect
};

// One client: connecting, then sending its message, then reading the echo.
struct Client {
  int fd = -1;
  bool connected = false;
  size_t sent = 0;
  size_t received = 0;
  bool answered = false;
};

BurstResult Burst(uint16_t port) {
  if (g_client_cpu >= 0) PinToCpu(g_client_cpu);
  const Clock::time_point start = Clock::now();
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Client> clients(static_cast<size_t>(g_clients));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (size_t i = 0; i < clients.size(); ++i) {
    Client& c = clients[i];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) Fail("cannot make a socket (descriptor limit?)");
    if (connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS) {
      continue;
    }
    epoll_event interest{};
    interest.events = EPOLLOUT | EPOLLIN;
    interest.data.u64 = i;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.fd, &interest);
  }
  const char message[kMessageBytes] = {'b'};
  char echo[kMessageBytes];
  BurstResult result;
  while (result.answered < g_clients && Clock::now() - start < g_limit) {
    epoll_event ready[256];
    const int n = epoll_wait(epoll_fd, ready, 256, 20);
    for (int k = 0; k < n; ++k) {
      Client& c = clients[ready[k].data.u64];
      if (!c.connected && (ready[k].events & EPOLLOUT)) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
          epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
          continue;
        }
        c.connected = true;
        ++result.connected;
      }
      if (c.connected && c.sent < kMessageBytes) {
        const ssize_t s = send(c.fd, message + c.sent, kMessageBytes - c.sent, MSG_NOSIGNAL);
        if (s > 0) c.sent += static_cast<size_t>(s);
        if (c.sent == kMessageBytes) {
          epoll_event interest{};
          interest.events = EPOLLIN;
          interest.data.u64 = ready[k].data.u64;
          epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &interest);
        }
      }
      if (ready[k].events & EPOLLIN) {
        const ssize_t r = recv(c.fd, echo, kMessageBytes - c.received, 0);
        if (r > 0) c.received += static_cast<size_t>(r);
        if (!c.answered && c.received == kMessageBytes) {
          c.answered = true;
          ++result.answered;
          result.last_answer_ms =
              std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
        } else if (r == 0) {
          epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
        }
      }
    }
  }
  for (const Client& c : clients) {
    const linger reset{1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(c.fd);
  }
  close(epoll_fd);
  return result;
}

// --- kxcat listen 0 --echo and the libuv and Asio echo servers, processes of their own --

std::string g_kxcat;
std::string g_uv_server;
std::string g_asio_server;

// Starts `args`, a server that prints `listening <port>` on stderr, pinned where the
// servers run, and bursts against it.
BurstResult ProgramRun(const std::vector<std::string>& args) {
  // The child inherits this thread's CPU.
  if (g_server_cpu >= 0) PinToCpu(g_server_cpu);
  Program server = Spawn(args);
  const uint16_t port = ReadListeningPort(server);
  if (port == 0) {
    kill(server.pid, SIGKILL);
    waitpid(server.pid, nullptr, 0);
    Fail(args[0] + " did not print its port");
  }
  BurstResult result = Burst(port);
  kill(server.pid, SIGTERM);
  waitpid(server.pid, nullptr, 0);
  close(server.stderr_fd);
  return result;
}

// --- The plain epoll echo server --------------------------------------------------------

BurstResult PlainRun() {
  const Listener listener = ListenOrFail(SOMAXCONN, true);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    if (g_server_cpu >= 0) PinToCpu(g_server_cpu);
    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.fd = listener.fd;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listener.fd, &interest);
    std::vector<int> connections;
    char buffer[4096];
    while (!stop.load()) {
      epoll_event ready[256];
      const int n = epoll_wait(epoll_fd, ready, 256, 20);
      for (int k = 0; k < n; ++k) {
        const int fd = ready[k].data.fd;
        if (fd == listener.fd) {
          for (;;) {
            const int c = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            connections.push_back(c);
            epoll_event read_interest{};
            read_interest.events = EPOLLIN;
            read_interest.data.fd = c;
            epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c, &read_interest);
          }
          continue;
        }
        const ssize_t r = recv(fd, buffer, sizeof buffer, 0);
        if (r > 0) {
          (void)!send(fd, buffer, static_cast<size_t>(r), MSG_NOSIGNAL);
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        }
      }
    }
    for (int c : connections) close(c);
    close(epoll_fd);
  });
  BurstResult result = Burst(listener.port);
  stop = true;
  server.join();
  close(listener.fd);
  return result;
}

// `relative` to the folder of this program in the build tree.
std::string BesideThisProgram(const std::string& relative) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return relative;
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/')) + "/" + relative;
}

void Print(const char* name, const BurstResult& r) {
  std::printf("connect_burst %s: %d of %d connected, %d answered, the last after %.0f ms\n", name,
              r.connected, g_clients, r.answered, r.last_answer_ms);
}

}  // namespace

int main(int argc, char** argv) {
  g_kxcat = BesideThisProgram("../tools/kxcat/kxcat");
  g_uv_server = BesideThisProgram("echo/bench_echo_uv");
  g_asio_server = BesideThisProgram("echo/bench_echo_asio");
  int runs = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--clients") == 0 && i + 1 < argc) {
      g_clients = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc) {
      g_limit = std::chrono::milliseconds(static_cast<long>(std::atof(argv[++i]) * 1000));
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--kxcat") == 0 && i + 1 < argc) {
      g_kxcat = argv[++i];
    } else if (std::strcmp(argv[i], "--server-cpu") == 0 && i + 1 < argc) {
      g_server_cpu = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--client-cpu") == 0 && i + 1 < argc) {
      g_client_cpu = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: bench_connect_burst [--clients N] [--limit SECONDS] [--runs N] "
                   "[--kxcat PATH] [--server-cpu N] [--client-cpu N]\n");
      return 1;
    }
  }
  // The clients and the plain server's ends are all descriptors of this process.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t needed = 2 * static_cast<rlim_t>(g_clients) + 256;
  if (files.rlim_cur < needed) {
    files.rlim_cur = std::min(needed, files.rlim_max);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  for (int run = 0; run < runs; ++run) {
    const BurstResult kxcat = ProgramRun({g_kxcat, "listen", "0", "--echo"});
    const BurstResult uv = ProgramRun({g_uv_server});
    const BurstResult asio = ProgramRun({g_asio_server});
    const BurstResult plain = PlainRun();
    Print("kxcat listen 0 --echo", kxcat);
    Print("libuv echo server", uv);
    Print("Asio echo server", asio);
    Print("plain epoll", plain);
    // The better peer is the one whose last client was answered first, of those that
    // answered every client.
    const BurstResult& best = uv.answered != g_clients ||
                                      (asio.answered == g_clients &&
                                       asio.last_answer_ms < uv.last_answer_ms)
                                  ? asio
                                  : uv;
    std::printf(
        "connect_burst answered kxcat %d %s %d of %d; last answer kxcat %.0f ms %s %.0f ms "
        "ratio %.2f\n",
        kxcat.answered, &best == &uv ? "libuv" : "asio", best.answered, g_clients,
        kxcat.last_answer_ms, &best == &uv ? "libuv" : "asio", best.last_answer_ms,
        Ratio(best.last_answer_ms, kxcat.last_answer_ms));
  }
  return 0;
}

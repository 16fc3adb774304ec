// What the benchmark programs share: pinning a thread to a core, giving up with a
// message, starting a peer program and reading the port it listens on, the tests' TCP
// listener on 127.0.0.1 (tests/support/loopback.h), a thread that drains one connection
// and one that writes a stream into one, and the arithmetic of their figures. Each
// program is built alone and names itself once by defining korvex_bench::kProgram, which
// prefixes what Fail prints.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

extern char** environ;

namespace korvex_bench {

// The program's name as its messages start, e.g. "tcp_send"; each program defines it.
extern const char kProgram[];

// Whether PinToCpu pins at all; a program's --unpinned clears it.
inline bool g_pinned = true;

// Pins the calling thread to `cpu`, unless pinning is off.
inline void PinToCpu(int cpu) {
  if (!g_pinned) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// A benchmark that cannot measure what it set out to says why and exits with 2.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", kProgram, what.c_str());
  std::exit(2);
}

// Memory to receive into that starts `offset` bytes past a page (0: on the page), as the
// library's receive arrays start on one. The kernel's copy into a destination part-way
// into a cache line is several times slower, so a peer reading into a plain vector (16
// bytes past a line) would hide that fault when the library shares it.
class ReceiveBuffer {
 public:
  explicit ReceiveBuffer(std::size_t size, std::size_t offset = 0) : size_(size) {
    constexpr std::size_t kPage = 4096;
    const std::size_t whole = (offset + size + kPage - 1) / kPage * kPage;
    storage_ = static_cast<char*>(std::aligned_alloc(kPage, whole == 0 ? kPage : whole));
    if (!storage_) {
      std::fprintf(stderr, "%s: out of memory\n", kProgram);
      std::exit(2);
    }
    data_ = storage_ + offset;
  }
  ~ReceiveBuffer() { std::free(storage_); }
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

  char* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* storage_ = nullptr;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

using Listener = KorvexLib::LoopbackListener;

// The tests' loopback listener at a port the kernel picks (non-blocking for an epoll
// loop); a benchmark that cannot listen stops.
inline Listener ListenOrFail(int backlog = 4, bool nonblocking = false, bool ipv6 = false) {
  const Listener listener = KorvexLib::ListenOnLoopback(
      {.backlog = backlog, .nonblocking = nonblocking, .ipv6 = ipv6});
  if (listener.fd < 0) {
    Fail(std::string("cannot listen on ") + (ipv6 ? "::1" : "127.0.0.1") + ": " +
         std::strerror(errno));
  }
  return listener;
}

// Listens on 127.0.0.1, accepts one connection and reads it to its end on a thread of its
// own (pinned to `cpu` as PinToCpu pins), `read_chunk` bytes at most per recv, counting
// the bytes.
class Reader {
 public:
  explicit Reader(int cpu = 0, std::size_t read_chunk = 256 * 1024) {
    const Listener listener = ListenOrFail();
    listen_fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this, cpu, read_chunk] {
      PinToCpu(cpu);
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ReceiveBuffer buffer(read_chunk);
      for (;;) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        received_ += static_cast<uint64_t>(n);
      }
      close(fd);
    });
  }
  ~Reader() {
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  uint16_t port() const { return port_; }
  // Waits for the end of the stream; the bytes read.
  uint64_t Finish() {
    thread_.join();
    return received_;
  }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

// Accepts one connection on `listener_fd` on a thread of its own, writes `total` bytes to
// it with plain send calls, `chunk_size` at a time, and closes it. Byte i of each chunk is
// byte_at(i). The thread is pinned to `cpu` as PinToCpu pins, or left to the scheduler
// when `cpu` is -1; `accepted_at`, when given, gets the moment of the accept.
template <typename ByteAt>
std::thread StartSender(int listener_fd, uint64_t total, std::size_t chunk_size, ByteAt byte_at,
                        int cpu = -1,
                        std::chrono::steady_clock::time_point* accepted_at = nullptr) {
  return std::thread([=] {
    if (cpu >= 0) PinToCpu(cpu);
    int fd = accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted_at) *accepted_at = std::chrono::steady_clock::now();
    if (fd < 0) return;
    std::vector<char> chunk(chunk_size);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = byte_at(i);
    uint64_t sent = 0;
    while (sent < total) {
      std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(chunk.size(), total - sent));
      ssize_t r = send(fd, chunk.data(), n, MSG_NOSIGNAL);
      if (r <= 0) break;
      sent += static_cast<uint64_t>(r);
    }
    close(fd);
  });
}

inline double GiBPerSecond(uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
  return static_cast<double>(bytes) / std::chrono::duration<double>(elapsed).count() /
         static_cast<double>(uint64_t{1} << 30);
}

// A program a benchmark measures beside the library (socat, kxcat), a process of its own.
struct Program {
  pid_t pid = -1;
  int stderr_fd = -1;  // the read end of a pipe from the program's stderr
};

// Starts `args` with stdin and stdout on /dev/null and stderr into a pipe. A child
// inherits the calling thread's CPU: the program runs where the thread was pinned.
inline Program Spawn(const std::vector<std::string>& args) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) Fail("cannot make a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  Program program;
  const int spawned = posix_spawnp(&program.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  if (spawned != 0) Fail("cannot start " + args[0] + ": " + std::strerror(spawned));
  program.stderr_fd = err[0];
  return program;
}

// The port of kxcat's `listening <port>` line, or 0 when it does not come within `limit_after`.
inline uint16_t ReadListeningPort(const Program& program,
                                  std::chrono::milliseconds limit_after = std::chrono::seconds(10)) {
  std::string text;
  const auto limit = std::chrono::steady_clock::now() + limit_after;
  while (std::chrono::steady_clock::now() < limit && text.find('\n') == std::string::npos) {
    pollfd readable{program.stderr_fd, POLLIN, 0};
    if (poll(&readable, 1, 100) <= 0) continue;
    char piece[256];
    const ssize_t n = read(program.stderr_fd, piece, sizeof piece);
    if (n <= 0) break;
    text.append(piece, static_cast<size_t>(n));
  }
  unsigned port = 0;
  if (std::sscanf(text.c_str(), "listening %u", &port) != 1 || port == 0 || port > 65535) return 0;
  return static_cast<uint16_t>(port);
}

// a / b, or 0 when there is nothing to compare with.
inline double Ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

}  // namespace korvex_bench

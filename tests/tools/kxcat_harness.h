// What the kxcat tests share: kxcat run as a background process whose streams are
// collected all the time it runs, a plain loopback reader of the test's own, files and
// streams of pseudo-random bytes with their checksums, and the child's peak memory.
// Every wait is bounded; a process still running at the end is killed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/subprocess.h"

extern char** environ;

namespace KorvexLib::kxcat_test {

using Clock = std::chrono::steady_clock;

inline int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> EventLines(const std::string& err) {
  std::vector<std::string> events;
  for (const std::string& line : Lines(err)) {
    if (line.rfind("event ", 0) == 0) events.push_back(line);
  }
  return events;
}

inline constexpr uint64_t kFnvStart = 14695981039346656037ull;

inline uint64_t Fnv1a(std::string_view bytes, uint64_t hash = kFnvStart) {
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// Pseudo-random bytes, the same for the same seed however they are taken in pieces of
// whole 8-byte words, so that a large input never has to be held whole.
class RandomStream {
 public:
  explicit RandomStream(uint64_t seed) : generator_(seed) {}
  std::string Next(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
      uint64_t word = generator_();
      std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, size - i));
    }
    return bytes;
  }

 private:
  std::mt19937_64 generator_;
};

inline std::string RandomBytes(std::size_t size, uint64_t seed) {
  return RandomStream(seed).Next(size);
}

// The resident size of this process now, from /proc.
inline long CurrentRssKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The kernel reports as a child's peak resident size the larger of the child's own peak
// and the peak of the memory it was spawned from (exec records the old image's high-water
// mark). This sets our high-water mark back to our present size, so that a child spawned
// next is measured against what we hold now, not against the largest moment of the test.
inline void ResetPeakRssOfThisProcess() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
}

// A kxcat process in the background. Its stdin is ours to write and close; a thread of
// the test collects its stdout and stderr all the time it runs, so that the program never
// waits for us to read (a listener echoing a large input blocks in its own stdout
// otherwise, and its peer then sees a silent connection).
class Kxcat {
 public:
  explicit Kxcat(const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& extra_environment = {}) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
    std::vector<std::string> words = {KXCAT_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_words;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (!extra_environment.count(entry.substr(0, entry.find('=')))) env_words.push_back(entry);
    }
    for (const auto& [name, value] : extra_environment) env_words.push_back(name + "=" + value);
    ResetPeakRssOfThisProcess();
    rss_at_spawn_kib_ = CurrentRssKib();
    // Tied to the test: a listener started here would otherwise outlive a crashed test.
    pid_ = SpawnTiedToTest(KXCAT_PATH, words, env_words, in[0], out[1], err[1]);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    fcntl(in_, F_SETFL, O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
    if (pid_ <= 0) {
      close(out[0]);
      close(err[0]);
      streams_ended_ = true;
      return;
    }
    collector_ = std::thread([this, out_fd = out[0], err_fd = err[0]] { Collect(out_fd, err_fd); });
  }
  Kxcat(const Kxcat&) = delete;
  Kxcat& operator=(const Kxcat&) = delete;
  ~Kxcat() {
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    stop_ = true;
    if (collector_.joinable()) collector_.join();
    if (in_ >= 0) close(in_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_text_;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_text_;
  }
  // The child's peak resident size, once it has ended: at least `rss_at_spawn_kib`, see
  // ResetPeakRssOfThisProcess. A test that bounds it keeps its own data small until the
  // spawn and checks that figure too.
  long peak_rss_kib() const { return peak_rss_kib_; }
  long rss_at_spawn_kib() const { return rss_at_spawn_kib_; }

  // The port of the `listening <port>` line, once it is there.
  std::optional<int> ListeningPort(int time_limit_ms = 10000) {
    static const std::regex kListening("(^|\n)listening ([0-9]+)\n");
    std::optional<int> port;
    WaitUntil(time_limit_ms, [&] {
      std::smatch match;
      if (std::regex_search(err_text_, match, kListening)) port = std::stoi(match[2]);
      return port.has_value();
    });
    return port;
  }

  // Waits until stderr holds `text`.
  bool WaitForErr(const std::string& text, int time_limit_ms = 10000) {
    return WaitUntil(time_limit_ms, [&] { return err_text_.find(text) != std::string::npos; });
  }

  // Writes all of `bytes` to stdin.
  bool Write(std::string_view bytes, int time_limit_ms = 20000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(time_limit_ms);
    std::size_t done = 0;
    while (done < bytes.size() && in_ >= 0) {
      if (MsLeft(deadline) == 0) return false;
      pollfd p = {in_, POLLOUT, 0};
      if (poll(&p, 1, MsLeft(deadline)) <= 0) continue;
      if (p.revents & (POLLERR | POLLHUP)) return false;
      ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
      if (n > 0) done += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    return done == bytes.size();
  }

  void CloseStdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // Waits for the exit and returns its status; -1 when it had to be killed.
  int Wait(int time_limit_ms = 20000) {
    if (exit_code_) return *exit_code_;
    if (pid_ <= 0) return -1;
    if (!WaitUntil(time_limit_ms, [] { return false; })) kill(pid_, SIGKILL);
    int status = 0;
    rusage usage{};
    wait4(pid_, &status, 0, &usage);
    peak_rss_kib_ = usage.ru_maxrss;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (collector_.joinable()) collector_.join();
    return *exit_code_;
  }

  // Still running after `ms`.
  bool StillRunningAfter(int ms) {
    WaitUntil(ms, [] { return false; });
    return waitpid(pid_, nullptr, WNOHANG) == 0;
  }

 private:
  // Waits, at most `time_limit_ms`, until `done` (called with the lock held) holds or
  // both streams have ended; returns whether the streams ended or `done` held.
  template <typename Done>
  bool WaitUntil(int time_limit_ms, Done done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(time_limit_ms),
                             [&] { return done() || streams_ended_; });
  }

  void Collect(int out_fd, int err_fd) {
    int fds_open[2] = {out_fd, err_fd};
    while ((fds_open[0] >= 0 || fds_open[1] >= 0) && !stop_) {
      pollfd fds[2] = {{fds_open[0], POLLIN, 0}, {fds_open[1], POLLIN, 0}};
      if (poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds_open[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[65536];
        ssize_t n = read(fds_open[i], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        if (n > 0) {
          (i == 0 ? out_text_ : err_text_).append(buffer, static_cast<std::size_t>(n));
        } else {
          close(fds_open[i]);
          fds_open[i] = -1;
        }
        changed_.notify_all();
      }
    }
    for (int fd : fds_open) {
      if (fd >= 0) close(fd);
    }
    std::lock_guard lock(mutex_);
    streams_ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_text_, err_text_;
  bool streams_ended_ = false;
  std::atomic<bool> stop_{false};
  std::thread collector_;
  std::optional<int> exit_code_;
  long peak_rss_kib_ = 0;
  long rss_at_spawn_kib_ = 0;
};

// A TCP port on 127.0.0.1 that nobody listens on (bound and released at once).
inline int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A plain TCP listener of the test's own on 127.0.0.1. Its one connection is read on a
// thread after a pause (so a fast sender meets a full send buffer), up to `stop_after`
// bytes, each read bounded by a receive time-out.
class PlainReader {
 public:
  explicit PlainReader(int pause_ms, std::size_t stop_after = SIZE_MAX) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, pause_ms, stop_after] { Read(pause_ms, stop_after); });
  }
  ~PlainReader() {
    hangup_ = true;
    Join();
    close(listener_);
  }
  int port() const { return port_; }
  // Waits until the peer closed (or the reader stopped).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::size_t received() const { return received_; }
  uint64_t checksum() const { return checksum_; }
  // The peer's first bytes, up to 64 KiB, for tests that look at what it sent.
  const std::string& head() const { return head_; }
  // From the last byte to the end of the stream, when the peer closed it.
  std::optional<Clock::duration> silence_before_end() const { return silence_before_end_; }
  // The accepted connection is there (for tests that look at the client meanwhile).
  bool WaitForConnection(int time_limit_ms = 10000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(time_limit_ms);
    while (!connected_ && MsLeft(deadline) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return connected_;
  }
  // Ends the connection from this side (the reader stops at its next read).
  void Hangup() { hangup_ = true; }

 private:
  void Read(int pause_ms, std::size_t stop_after) {
    pollfd p = {listener_, POLLIN, 0};
    auto accept_deadline = Clock::now() + std::chrono::seconds(20);
    while (!hangup_ && MsLeft(accept_deadline) > 0 && poll(&p, 1, 100) != 1) {
    }
    if (!(p.revents & POLLIN)) return;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    connected_ = true;
    timeval limit = {0, 100 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    std::vector<char> buffer(1 << 20);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    Clock::time_point last_byte_at{};
    while (received_ < stop_after && !hangup_ && MsLeft(deadline) > 0) {
      ssize_t n = recv(fd, buffer.data(), std::min(buffer.size(), stop_after - received_), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n == 0 && received_ > 0) silence_before_end_ = Clock::now() - last_byte_at;
      if (n <= 0) break;
      last_byte_at = Clock::now();
      std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
      if (head_.size() < 65536) head_.append(piece.substr(0, 65536 - head_.size()));
      checksum_ = Fnv1a(piece, checksum_);
      received_ += static_cast<std::size_t>(n);
    }
    close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> hangup_{false};
  std::size_t received_ = 0;
  uint64_t checksum_ = kFnvStart;
  std::string head_;
  std::optional<Clock::duration> silence_before_end_;
};

// A file of pseudo-random bytes in the test's temporary directory, written a piece at a
// time (the test never holds it whole), removed afterwards.
class TempFile {
 public:
  TempFile(std::size_t size, uint64_t seed) : size_(size) {
    path_ = testing::TempDir() + "kxcat_send_file_XXXXXX";
    int fd = mkstemp(path_.data());
    RandomStream stream(seed);
    std::size_t written = 0;
    while (fd >= 0 && written < size) {
      const std::string piece = stream.Next(std::min<std::size_t>(1 << 20, size - written));
      checksum_ = Fnv1a(piece, checksum_);
      std::size_t done = 0;
      while (done < piece.size()) {
        ssize_t n = write(fd, piece.data() + done, piece.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (done < piece.size()) break;
      written += piece.size();
    }
    complete_ = written == size;
    if (fd >= 0) close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::size_t size() const { return size_; }
  uint64_t checksum() const { return checksum_; }
  bool complete() const { return complete_; }

 private:
  std::string path_;
  std::size_t size_ = 0;
  uint64_t checksum_ = kFnvStart;
  bool complete_ = false;
};

}  // namespace KorvexLib::kxcat_test

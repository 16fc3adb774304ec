/*
 * Plays a table of steps against one client connection, or against two in turn, on a background
 * thread. The constructors open the listener and an eventfd and start the thread; Run hands each
 * script to Serve, which accepts a connection, walks the steps and then keeps reading until the
 * peer closes or the object goes. Received bytes and the first failure text sit behind one mutex,
 * while the progress flags are atomics the test thread can read at will. The destructor raises the
 * stop flag, wakes the thread through the eventfd and joins it before closing the descriptors.
 */
#include "support/scripted_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "support/loopback.h"

namespace KorvexLib {
namespace {

// Serve's failure text spells this out as 10 s, so the two have to change together.
constexpr int kAcceptWaitMs = 10000;
constexpr int kExpectWaitMs = 10000;
constexpr int kHoldSliceMs = 100;

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit. The cast truncates, so 0.9 ms
// left already counts as expired.
int MillisecondsLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

ProxyStep Expect(std::size_t count) { return {ProxyStep::Kind::kExpect, {}, count, 0}; }
ProxyStep ExpectSuffix(std::string bytes) {
  return {ProxyStep::Kind::kExpectSuffix, std::move(bytes), 0, 0};
}
ProxyStep Answer(std::string bytes) { return {ProxyStep::Kind::kSend, std::move(bytes), 0, 0}; }
ProxyStep Pause(int ms) { return {ProxyStep::Kind::kPause, {}, 0, ms}; }
ProxyStep Hangup() { return {ProxyStep::Kind::kClose, {}, 0, 0}; }
ProxyStep Reset() { return {ProxyStep::Kind::kReset, {}, 0, 0}; }

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  // Keeps the low eight bits: 0x15a becomes 0x5a and -1 becomes 0xff.
  for (int v : values) bytes.push_back(static_cast<char>(v & 0xFF));
  return bytes;
}

std::string Hex(const std::string& bytes) {
  std::string text;
  char part[4];
  // Unsigned, so a byte from 0x80 up is not sign-extended into more than the two digits that fit
  // in part.
  for (unsigned char c : bytes) {
    std::snprintf(part, sizeof part, "%02x", c);
    if (!text.empty()) text.push_back(' ');
    text += part;
  }
  return text;
}

ScriptedProxy::ScriptedProxy(std::vector<ProxyStep> script)
    : ScriptedProxy(std::move(script), {}, false) {}

ScriptedProxy::ScriptedProxy(std::vector<ProxyStep> script, std::vector<ProxyStep> then)
    : ScriptedProxy(std::move(script), std::move(then), true) {}

ScriptedProxy::ScriptedProxy(std::vector<ProxyStep> script, std::vector<ProxyStep> then,
                             bool has_then)
    : script_(std::move(script)), then_(std::move(then)), has_then_(has_then) {
  // The backlog lets a second client connect while the first script is still playing; it waits in
  // the queue until Serve accepts again.
  const LoopbackListener listener = ListenOnLoopback({.backlog = 4});
  listen_fd_ = listener.fd;
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (listen_fd_ < 0 || stop_fd_ < 0) {
    Fail(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
    // No thread will run, so a test waiting for done() ends at once and finds the reason in
    // failure().
    done_ = true;
    return;
  }
  port_ = listener.port;
  thread_ = std::thread([this] { Run(); });
}

ScriptedProxy::~ScriptedProxy() {
  stopping_ = true;
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

std::string ScriptedProxy::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::string ScriptedProxy::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

void ScriptedProxy::Fail(const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Keeps the first reason, as later failures are often only its consequences.
  if (failure_.empty()) failure_ = why;
}

// Waits for one chunk and appends it to received_. A plain timeout returns true with nothing
// added, so callers need a deadline or a flag of their own to stop.
bool ScriptedProxy::ReadSome(int fd, int wait_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  int ready = poll(fds, 2, wait_ms);
  if (ready <= 0 || stopping_) return ready == 0 && !stopping_;
  if (fds[1].revents) return false;
  char buffer[65536];
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) {
    // A reset or other receive error counts as closed too, not just an orderly end.
    peer_closed_ = true;
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  received_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

void ScriptedProxy::Run() {
  if (!Serve(script_, !has_then_) || !has_then_ || stopping_) return;
  // The first connection may have left this set, and then the hold loop of the second would end at
  // once.
  peer_closed_ = false;
  Serve(then_, true);
}

bool ScriptedProxy::Serve(const std::vector<ProxyStep>& script, bool last) {
  pollfd waiting[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  if (poll(waiting, 2, kAcceptWaitMs) <= 0 || waiting[1].revents) {
    if (!stopping_) Fail("no connection came within 10 s");
    done_ = true;
    return false;
  }
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    Fail(std::string("accept failed: ") + std::strerror(errno));
    done_ = true;
    return false;
  }
  // Each answer leaves as one segment, so a split reply arrives split.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool open = true;
  for (const ProxyStep& step : script) {
    if (stopping_ || !open) break;
    switch (step.kind) {
      case ProxyStep::Kind::kExpect:
      case ProxyStep::Kind::kExpectSuffix: {
        auto until = Clock::now() + std::chrono::milliseconds(kExpectWaitMs);
        // received_ is never cleared, so kExpect counts from here: with 3 bytes recorded and a
        // count of 4 it waits for 7. kExpectSuffix looks at the whole record, so earlier bytes can
        // satisfy it.
        std::size_t start = received().size();
        auto satisfied = [&] {
          std::string got = received();
          if (step.kind == ProxyStep::Kind::kExpect) return got.size() >= start + step.count;
          return got.size() >= step.bytes.size() &&
                 got.compare(got.size() - step.bytes.size(), step.bytes.size(), step.bytes) == 0;
        };
        while (!satisfied() && !stopping_) {
          int left = MillisecondsLeft(until);
          if (left == 0 || !ReadSome(fd, left)) break;
        }
        if (!satisfied() && !stopping_) {
          Fail("expected " +
               (step.kind == ProxyStep::Kind::kExpect ? std::to_string(step.count) + " bytes"
                                                      : "[" + Hex(step.bytes) + "]") +
               ", received [" + Hex(received()) + "]");
          // After a mere timeout the script goes on with its next step; it stops here only when
          // the peer has gone.
          open = !peer_closed_;
        }
        break;
      }
      case ProxyStep::Kind::kSend: {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test process.
        ssize_t n = send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
        if (n != static_cast<ssize_t>(step.bytes.size())) {
          Fail("could not send [" + Hex(step.bytes) + "]");
          open = false;
        }
        break;
      }
      case ProxyStep::Kind::kPause: {
        pollfd stop{stop_fd_, POLLIN, 0};
        // Sleeps by polling the stop eventfd, so the destructor can cut the pause short.
        poll(&stop, 1, step.ms);
        break;
      }
      case ProxyStep::Kind::kReset: {
        // Lingering on with zero time makes close send a reset and drop unsent data.
        linger abort_close{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
        close(fd);
        fd = -1;
        open = false;
        break;
      }
      case ProxyStep::Kind::kClose:
        close(fd);
        fd = -1;
        open = false;
        break;
    }
  }
  // Set before the hold loop, so a test can see done() while the connection is still open. The
  // first of two scripts leaves it unset.
  if (last) done_ = true;
  // Held open and recorded until the client closes or the test ends.
  while (fd >= 0 && !stopping_ && !peer_closed_) {
    if (!ReadSome(fd, kHoldSliceMs) && (peer_closed_ || stopping_)) break;
  }
  if (fd >= 0) close(fd);
  // Failed steps still return true, so a second script gets its connection; only a missing or
  // failed accept returns false.
  return true;
}

}  // namespace KorvexLib

/*
 * Records what a socket under test sends over loopback, with one peer for TCP and one for UDP, and
 * logs that socket's events as text lines. Each peer's thread polls in short slices, stores
 * arrivals under a mutex and notifies the condition variable that the waiting methods sleep on.
 * The test thread steers the TCP reader through atomics that its loop looks at between reads.
 * Destructors set the stop flag and join the thread before closing the descriptor it uses. The
 * event log has neither thread nor lock.
 */
#include "support/send_peer.h"

#include <arpa/inet.h>
#include <korvex/text.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "support/loopback.h"

namespace KorvexLib {
namespace {

// Also the ceiling for ReadSlowly: a larger bytes_per_read is cut to this.
constexpr std::size_t kScratchBytes = 256 * 1024;
// No descriptor wakes these threads, so this bounds how long a poll can keep a stop, pause or
// reset request waiting.
constexpr int kPollSliceMs = 5;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// Reads back the port the system chose for a bind to port 0; 0 when that fails.
uint16_t BoundPort(int fd) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return 0;
  return ntohs(sa.sin_port);
}

// The predicate runs with the mutex held, so it may read guarded fields directly. It is tested
// before the first sleep and once more at the timeout, so a state already reached returns at once.
template <typename Predicate>
bool WaitFor(std::mutex& mutex, std::condition_variable& changed, int timeout_ms, Predicate done) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
}

}  // namespace

TcpRecordingPeer::TcpRecordingPeer(int receive_buffer_bytes) {
  const LoopbackListener listener =
      ListenOnLoopback({.backlog = 1, .receive_buffer = receive_buffer_bytes});
  listen_fd_ = listener.fd;
  // On failure port() stays 0 and no thread runs, so a wait for data lasts its full timeout and
  // returns false.
  if (listen_fd_ < 0) return;
  port_ = listener.port;
  thread_ = std::thread([this] { Run(); });
}

TcpRecordingPeer::~TcpRecordingPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

void TcpRecordingPeer::PauseReading(bool paused) { paused_ = paused; }

// Zero bytes_per_read goes back to full-size reads, and zero pause_us to reading without pauses.
void TcpRecordingPeer::ReadSlowly(std::size_t bytes_per_read, int pause_us) {
  bytes_per_read_ = bytes_per_read;
  pause_us_ = pause_us;
}

void TcpRecordingPeer::Run() {
  int fd = -1;
  while (!stop_ && fd < 0) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, kPollSliceMs) == 1) fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (fd < 0) return;
  {
    std::lock_guard lock(mutex_);
    // Reset waits for this flag; changing it under the mutex keeps the notification from slipping
    // between its check and its sleep.
    connected_ = true;
  }
  changed_.notify_all();
  std::vector<uint8_t> scratch(kScratchBytes);
  bool ended = false;
  while (!stop_) {
    // Looked at before the paused and ended states, so a reset also works on a connection that is
    // not being read.
    if (reset_requested_) {
      linger abort{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      close(fd);
      fd = -1;
      std::lock_guard lock(mutex_);
      reset_done_ = true;
      changed_.notify_all();
      break;
    }
    // After the end of the stream the thread stays and keeps the descriptor open, so the sender
    // gets no close in return and Reset can still act. It sleeps because poll would report the
    // ended stream as ready on every round.
    if (ended || paused_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    pollfd p{fd, POLLIN | POLLPRI, 0};
    if (poll(&p, 1, kPollSliceMs) != 1) continue;
    if (p.revents & POLLPRI) {
      // Urgent data is read apart from the stream; EAGAIN means it was announced but
      // has not arrived yet, so the next round tries again.
      uint8_t urgent = 0;
      if (recv(fd, &urgent, 1, MSG_OOB | MSG_DONTWAIT) == 1) {
        std::lock_guard lock(mutex_);
        urgent_.push_back(urgent);
        changed_.notify_all();
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      std::size_t want = bytes_per_read_ != 0 ? bytes_per_read_.load() : scratch.size();
      if (want > scratch.size()) want = scratch.size();
      ssize_t n = recv(fd, scratch.data(), want, MSG_DONTWAIT);
      if (n > 0) {
        std::lock_guard lock(mutex_);
        bytes_.insert(bytes_.end(), scratch.begin(), scratch.begin() + n);
        changed_.notify_all();
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // A connection error ends the recording just as an orderly close does, so WaitForEnd does
        // not tell them apart. EAGAIN and EINTR only lead to another round.
        ended = true;
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
      }
      // The lock above is already released, so waiting tests can look at the bytes during the
      // pause.
      if (n > 0 && pause_us_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us_));
    }
  }
  if (fd >= 0) close(fd);
}

bool TcpRecordingPeer::WaitForBytes(std::size_t count, int timeout_ms) {
  return WaitFor(mutex_, changed_, timeout_ms, [&] { return bytes_.size() >= count; });
}

bool TcpRecordingPeer::WaitForUrgent(std::size_t count, int timeout_ms) {
  return WaitFor(mutex_, changed_, timeout_ms, [&] { return urgent_.size() >= count; });
}

bool TcpRecordingPeer::WaitForEnd(int timeout_ms) {
  return WaitFor(mutex_, changed_, timeout_ms, [&] { return ended_; });
}

PeerBytes TcpRecordingPeer::Bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

PeerBytes TcpRecordingPeer::Urgent() const {
  std::lock_guard lock(mutex_);
  return urgent_;
}

std::size_t TcpRecordingPeer::ByteCount() const {
  std::lock_guard lock(mutex_);
  return bytes_.size();
}

// Each of the two waits gets the full timeout, so a call with 5000 can take up to about 10 s.
bool TcpRecordingPeer::Reset(int timeout_ms) {
  if (!WaitFor(mutex_, changed_, timeout_ms, [&] { return connected_; })) return false;
  reset_requested_ = true;
  return WaitFor(mutex_, changed_, timeout_ms, [&] { return reset_done_; });
}

UdpRecordingPeer::UdpRecordingPeer(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Room for every datagram a test sends in a burst: a dropped one would read as a
  // send fault.
  int room = 8 << 20;
  // The forced form ignores the system's receive buffer limit but needs a privilege; the plain one
  // is the fallback and may be capped below 8 MiB.
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  sockaddr_in sa = Loopback(port);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd_);
    // Cleared so that the destructor does not close the same number again.
    fd_ = -1;
    return;
  }
  port_ = BoundPort(fd_);
  thread_ = std::thread([this] { Run(); });
}

UdpRecordingPeer::~UdpRecordingPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

void UdpRecordingPeer::Run() {
  // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut.
  std::vector<uint8_t> scratch(65536);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, kPollSliceMs) != 1) continue;
    ssize_t n = recv(fd_, scratch.data(), scratch.size(), MSG_DONTWAIT);
    // Only negative results are skipped: 0 is an empty datagram and is recorded as an empty entry.
    if (n < 0) continue;
    std::lock_guard lock(mutex_);
    datagrams_.emplace_back(scratch.begin(), scratch.begin() + n);
    changed_.notify_all();
  }
}

bool UdpRecordingPeer::WaitForDatagrams(std::size_t count, int timeout_ms) {
  return WaitFor(mutex_, changed_, timeout_ms, [&] { return datagrams_.size() >= count; });
}

std::vector<PeerBytes> UdpRecordingPeer::Datagrams() const {
  std::lock_guard lock(mutex_);
  return datagrams_;
}

// The handlers capture this, so the log must stay at its address for as long as the socket can
// raise events.
void SocketEventLog::Attach(kxSocket& socket) {
  kxSocketEvents& events = socket.Events();
  events.Opened = [this](const std::u16string&, int32_t, const std::u16string&, int32_t,
                         VariantBool) { lines.push_back("Opened"); };
  events.Closed = [this](const std::u16string&, int32_t, VariantBool remote, VariantBool grace,
                         VariantBool kept) {
    // Comparing with 0 prints 1 for any non-zero VariantBool, whichever value stands for true.
    lines.push_back("Closed remote=" + std::to_string(remote != 0) +
                    " grace=" + std::to_string(grace != 0) + " kept=" + std::to_string(kept != 0));
  };
  events.Error = [this](int32_t code, const std::u16string& text) {
    lines.push_back("Error " + std::to_string(code) + " " + ToUtf8(text));
  };
  events.StateChanged = [this](kxSocketState state) {
    lines.push_back("State " + std::to_string(state));
  };
  events.Binded = [this](int32_t port, VariantBool) {
    lines.push_back("Binded " + std::to_string(port));
  };
}

std::vector<std::string> SocketEventLog::With(const std::string& prefix) const {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    // Searching backwards from position 0 can match only at the start of the line, so the rest is
    // not scanned. An empty prefix matches every line.
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

}  // namespace KorvexLib

// Loopback peers for the re-entrancy stress driver, all run on the test's own thread and
// serviced between pump rounds, so a scenario depends on its seed and not on how other
// threads were scheduled. A stream peer sends a self-describing byte stream (a header
// naming the stream and its length, then bytes that are a function of the stream and
// the offset), so the receiving side can tell a lost, doubled or reordered byte from the
// bytes alone, through a proxy too; and it records every byte it receives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace KorvexLib {
namespace stress {

// splitmix64: small, fast, and the same sequence on every platform.
inline uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    state_ = Mix(state_);
    return state_;
  }
  // 0 .. n-1; n 0 gives 0.
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(Next() % n); }
  bool Percent(uint32_t p) { return Below(100) < p; }

 private:
  uint64_t state_;
};

// The byte at `offset` of stream `id`'s payload.
inline uint8_t StreamByte(uint32_t id, uint64_t offset) {
  uint64_t word = Mix((static_cast<uint64_t>(id) << 40) ^ (offset / 8));
  return static_cast<uint8_t>(word >> ((offset % 8) * 8));
}

inline constexpr std::size_t kStreamHeaderSize = 10;  // 'K' 'S' id(4) length(4), little-endian

inline void PutLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline uint32_t GetLe32(const std::string& in, std::size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return v;
}

inline std::string StreamHeader(uint32_t id, uint32_t length) {
  std::string h = "KS";
  PutLe32(h, id);
  PutLe32(h, length);
  return h;
}

// A datagram of a UDP stream: 'U' 'D' id(4) seq(4) payload; its payload length follows
// from id and seq, so a cut datagram shows.
inline std::size_t DatagramPayloadSize(uint32_t id, uint32_t seq) {
  return static_cast<std::size_t>(Mix((static_cast<uint64_t>(id) << 32) | seq) % 1200);
}
inline std::string Datagram(uint32_t id, uint32_t seq) {
  std::string d = "UD";
  PutLe32(d, id);
  PutLe32(d, seq);
  std::size_t n = DatagramPayloadSize(id, seq);
  for (std::size_t i = 0; i < n; ++i)
    d.push_back(static_cast<char>(StreamByte(id, seq * 4096ull + i)));
  return d;
}

inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

inline int BoundPortOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}

// Keeps the UDP port of the same number out of the kernel's hands (-1 when it is taken
// already): a library UDP socket sent to a TCP peer's port could otherwise be given that
// very number as its own and read back what it sent, which the scenario would take for
// a datagram from nobody. Connected elsewhere, it takes no datagram, so a send to the
// port is still refused as before.
inline int ReserveUdpPort(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddress(port);
  sockaddr_in nowhere = LoopbackAddress(9);
  if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                  connect(fd, reinterpret_cast<sockaddr*>(&nowhere), sizeof nowhere) != 0)) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// How a stream peer ends once it sent everything.
enum class StreamEnd {
  kShutdown,  // FIN after the last byte, then reads until the other side closes
  kReset,     // a reset right after the last byte: the receiver may lose the tail
  kHold,      // stays open until the scenario ends
};

struct StreamPlan {
  uint32_t length = 0;  // payload bytes after the header
  uint32_t chunk = 1;   // at most this much per service round
  int delay_rounds = 0;
  StreamEnd end = StreamEnd::kShutdown;
};

// One TCP connection of a peer: sends header and payload as planned, reads everything
// the other side sends. Non-blocking; Service does a bounded amount of work.
class StreamPeer {
 public:
  StreamPeer(int fd, uint32_t id, const StreamPlan& plan) : fd_(fd), id_(id), plan_(plan) {}
  // The scenario is over: a reset instead of an orderly close, so no TIME_WAIT is left
  // on the test's side (thousands of scenarios would fill the loopback port range).
  ~StreamPeer() {
    if (fd_ >= 0) {
      linger option{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    }
    CloseFd();
  }
  StreamPeer(const StreamPeer&) = delete;
  StreamPeer& operator=(const StreamPeer&) = delete;

  uint32_t id() const { return id_; }
  const StreamPlan& plan() const { return plan_; }
  // Payload bytes handed to the kernel (the header not counted).
  uint64_t payload_sent() const {
    return sent_ > kStreamHeaderSize ? sent_ - kStreamHeaderSize : 0;
  }
  bool finished_sending() const { return write_done_; }
  // Everything planned was sent and the stream ended as planned (FIN or reset).
  bool ended_as_planned() const { return write_done_ && !broken_; }
  bool broken() const { return broken_; }
  bool saw_end_of_stream() const { return eof_seen_; }
  bool saw_reset() const { return reset_seen_; }
  bool closed() const { return fd_ < 0; }
  const std::string& received() const { return in_; }

  void Service() {
    if (fd_ < 0) return;
    ++rounds_;
    char chunk[65536];
    for (int i = 0; i < 16 && !eof_seen_; ++i) {
      ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        in_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        eof_seen_ = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        reset_seen_ = true;
        eof_seen_ = true;
      }
      break;
    }
    if (!write_done_ && rounds_ > plan_.delay_rounds) SendSome();
    if (!write_done_ && sent_ == kStreamHeaderSize + plan_.length) FinishSending();
    if (fd_ >= 0 && write_done_ && eof_seen_ && plan_.end != StreamEnd::kHold) CloseFd();
  }

  // Ends the connection at the scenario's end: FIN, then the reads go on.
  void ShutdownNow() {
    if (fd_ >= 0 && !write_done_) {
      shutdown(fd_, SHUT_WR);
      write_done_ = true;
      broken_ = true;  // not what was planned: the receiver need not see every byte
    }
    if (fd_ >= 0 && plan_.end == StreamEnd::kHold) {
      shutdown(fd_, SHUT_WR);
      plan_.end = StreamEnd::kShutdown;
    }
  }
  void CloseFd() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  void SendSome() {
    const uint64_t total = kStreamHeaderSize + plan_.length;
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(plan_.chunk, total - sent_));
    std::string out;
    out.reserve(want);
    for (std::size_t i = 0; i < want; ++i) {
      uint64_t at = sent_ + i;
      out.push_back(at < kStreamHeaderSize
                        ? header_[at]
                        : static_cast<char>(StreamByte(id_, at - kStreamHeaderSize)));
    }
    ssize_t n = send(fd_, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent_ += static_cast<uint64_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      write_done_ = true;
      broken_ = true;
    }
  }
  void FinishSending() {
    write_done_ = true;
    switch (plan_.end) {
      case StreamEnd::kShutdown:
        shutdown(fd_, SHUT_WR);
        break;
      case StreamEnd::kReset: {
        linger option{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        CloseFd();
        break;
      }
      case StreamEnd::kHold:
        break;
    }
  }

  int fd_;
  uint32_t id_;
  StreamPlan plan_;
  std::string header_ = StreamHeader(id_, plan_.length);
  uint64_t sent_ = 0;
  std::string in_;
  bool write_done_ = false;
  bool broken_ = false;
  bool eof_seen_ = false;
  bool reset_seen_ = false;
  int rounds_ = 0;
};

// A listener on 127.0.0.1 whose every accepted connection becomes a StreamPeer.
class StreamServer {
 public:
  StreamServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = LoopbackAddress(0);
    // A port whose earlier connections wait in TIME_WAIT is as good as a free one.
    int on = 1;
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        listen(fd_, 64) == 0) {
      port_ = BoundPortOf(fd_);
      udp_fd_ = ReserveUdpPort(port_);
    }
  }
  ~StreamServer() {
    if (fd_ >= 0) close(fd_);
    if (udp_fd_ >= 0) close(udp_fd_);
  }
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  int port() const { return port_; }
  // Accepts what is waiting (bounded) and hands each new descriptor to `adopt`.
  template <typename Adopt>
  void Accept(Adopt&& adopt) {
    for (int i = 0; i < 8; ++i) {
      int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      adopt(fd);
    }
  }

 private:
  int fd_ = -1;
  int udp_fd_ = -1;
  int port_ = 0;
};

// A TCP port on 127.0.0.1 that refuses every connection for as long as this lives: bound,
// never listening. Merely released, the number could be handed to the next port-0 bind,
// one of the scenario's own listeners, and "refused" would become an accepted connection.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = LoopbackAddress(0);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      port_ = BoundPortOf(fd_);
      udp_fd_ = ReserveUdpPort(port_);
    }
  }
  ~ClosedPort() {
    if (fd_ >= 0) close(fd_);
    if (udp_fd_ >= 0) close(udp_fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int udp_fd_ = -1;
  int port_ = 0;
};

// A UDP endpoint on 127.0.0.1 that sends numbered datagram streams to given ports and
// drains whatever it receives.
class DatagramPeer {
 public:
  struct Stream {
    uint32_t id = 0;
    int port = 0;
    uint32_t count = 0;
    uint32_t next = 0;
  };

  DatagramPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = LoopbackAddress(0);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      port_ = BoundPortOf(fd_);
  }
  ~DatagramPeer() {
    if (fd_ >= 0) close(fd_);
  }
  DatagramPeer(const DatagramPeer&) = delete;
  DatagramPeer& operator=(const DatagramPeer&) = delete;

  int port() const { return port_; }
  std::size_t datagrams_received() const { return received_; }
  Stream& Start(uint32_t id, int port, uint32_t count) {
    streams_.push_back(std::make_unique<Stream>(Stream{id, port, count, 0}));
    return *streams_.back();
  }
  const std::vector<std::unique_ptr<Stream>>& streams() const { return streams_; }
  bool AllSent() const {
    for (const auto& s : streams_) {
      if (s->next < s->count) return false;
    }
    return true;
  }
  // An empty datagram, which must not stall the ones after it.
  void SendEmpty(int port) {
    sockaddr_in to = LoopbackAddress(port);
    sendto(fd_, "", 0, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  void Service() {
    char chunk[65536];
    for (int i = 0; i < 64; ++i) {
      ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0) break;
      ++received_;
    }
    for (auto& s : streams_) {
      for (int i = 0; i < 2 && s->next < s->count; ++i) {
        std::string d = Datagram(s->id, s->next);
        sockaddr_in to = LoopbackAddress(s->port);
        ssize_t n = sendto(fd_, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                           sizeof to);
        if (n != static_cast<ssize_t>(d.size())) break;
        ++s->next;
      }
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::size_t received_ = 0;
  std::vector<std::unique_ptr<Stream>> streams_;
};

// A non-blocking connection from the test to 127.0.0.1:port (a library listener).
inline int ConnectNonBlocking(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a = LoopbackAddress(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace stress
}  // namespace KorvexLib

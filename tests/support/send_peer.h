// Real loopback peers for sending tests: each runs on a thread of its own and records
// exactly what arrives from the socket under test, so the test thread stays free to
// run the library's message loop. All waits are bounded in time.
#pragma once

#include <korvex/kx_socket.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loop.h"

namespace KorvexLib {

using PeerBytes = std::vector<uint8_t>;

// Listens on 127.0.0.1 (port chosen by the system), takes one connection and records
// its ordinary stream and, separately, every byte that arrives as urgent data.
class TcpRecordingPeer {
 public:
  // A positive `receive_buffer_bytes` is set on the listener before listen, so the
  // accepted connection starts with it (a small window makes back-pressure quick).
  explicit TcpRecordingPeer(int receive_buffer_bytes = 0);
  ~TcpRecordingPeer();
  TcpRecordingPeer(const TcpRecordingPeer&) = delete;
  TcpRecordingPeer& operator=(const TcpRecordingPeer&) = delete;

  uint16_t port() const { return port_; }

  // While paused nothing is read, so the sender's buffers fill up.
  void PauseReading(bool paused);
  // Reads at most `bytes_per_read` per read and waits `pause_us` after each one.
  void ReadSlowly(std::size_t bytes_per_read, int pause_us);

  // Waits until the stream holds at least `count` bytes; whether it does.
  bool WaitForBytes(std::size_t count, int timeout_ms = 5000);
  bool WaitForUrgent(std::size_t count, int timeout_ms = 5000);
  // Waits until the sender closed its side (end of stream seen).
  bool WaitForEnd(int timeout_ms = 5000);

  PeerBytes Bytes() const;
  PeerBytes Urgent() const;
  std::size_t ByteCount() const;

  // Resets the connection (SO_LINGER with time 0, then close) and waits until that
  // happened; false when there was no connection to reset.
  bool Reset(int timeout_ms = 5000);

 private:
  void Run();

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<std::size_t> bytes_per_read_{0};
  std::atomic<int> pause_us_{0};
  std::atomic<bool> reset_requested_{false};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  PeerBytes bytes_;
  PeerBytes urgent_;
  bool ended_ = false;
  bool reset_done_ = false;
  bool connected_ = false;
  std::thread thread_;
};

// A UDP socket bound to 127.0.0.1 that records every datagram, whole and in order.
class UdpRecordingPeer {
 public:
  // `port` 0: chosen by the system. A port that cannot be bound leaves port() 0.
  explicit UdpRecordingPeer(uint16_t port = 0);
  ~UdpRecordingPeer();
  UdpRecordingPeer(const UdpRecordingPeer&) = delete;
  UdpRecordingPeer& operator=(const UdpRecordingPeer&) = delete;

  uint16_t port() const { return port_; }
  bool WaitForDatagrams(std::size_t count, int timeout_ms = 5000);
  std::vector<PeerBytes> Datagrams() const;

 private:
  void Run();

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PeerBytes> datagrams_;
  std::thread thread_;
};

// What a client of a socket sees, one line per event: "Opened", "Error 10354 Can not
// use data type", "State 7", "Closed remote=0 grace=0 kept=0", "Binded 5000".
struct SocketEventLog {
  std::vector<std::string> lines;

  // Attaches handlers to the socket's own events (the socket must have no other sink).
  void Attach(kxSocket& socket);
  // Lines starting with `prefix`.
  std::vector<std::string> With(const std::string& prefix) const;
  void Clear() { lines.clear(); }
};

}  // namespace KorvexLib

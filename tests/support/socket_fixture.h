// Support for kxSocket tests: an event recorder that writes every event of a socket as
// one line of text, the bounded pump and sent tick of support/loop.h, plain POSIX peers
// on loopback (a listener on port 0, connections, UDP endpoints), and a
// fixture that checks each test leaves nothing behind. Everything runs on the test's
// own thread.
#pragma once

#include <gtest/gtest.h>
#include <korvex/korvex.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/message_window.h"
#include "support/loop.h"

namespace KorvexLib {

// "True", "False", or the number for any other value.
std::string BoolText(VariantBool value);

// Records the events of one socket, each as a line:
//   "Opened 127.0.0.1 5000 127.0.0.1 40000 False"   (peer, port, local peer, port, bFromListen)
//   "Closed 127.0.0.1 5000 True True False"          (peer, port, remote, grace, kept data)
//   "Error 10061 Connection refused"
//   "AcceptConnection 127.0.0.1 40000 7"             (peer, port, SocketID)
//   "DNSLookUpStarted localhost True"
//   "DNSLookUpDone localhost True localhost False 0 "
//   "StateChanged 6", "SocketChanged 7 12", "DataRead 5 2 False", "Binded 5000 False"
// It serves as a sink (SetEventInterface) or through the socket's own handlers (Attach).
// Declare it before the socket it records: the socket's last release still delivers.
class EventRecorder final : public _kxSocketEvent {
 public:
  // Routes the socket's own handlers (Events()) here.
  void Attach(kxSocket& socket);

  // Runs `action` each time `event` (its name, e.g. "Closed") has been recorded.
  void On(std::string_view event, std::function<void()> action);

  // The lines recorded so far, without those of the events named.
  std::vector<std::string> Without(std::initializer_list<std::string_view> events) const;
  // The lines of one event only.
  std::vector<std::string> Of(std::string_view event) const;
  std::size_t Count(std::string_view event) const { return Of(event).size(); }
  bool Saw(std::string_view line) const;
  void Clear();

  std::vector<std::string> lines;
  std::string received;  // the bytes of every DataRead, in order
  // What the last DataRead carried besides its bytes.
  std::size_t last_array_size = 0;
  int32_t last_array_lower_bound = -1;
  bool data_ptr_ok = true;  // every DataPtr was the address of its Data's first byte
  // Sink use: how often thiskxSocket came, with which socket, and whether every other
  // callback came right after one.
  int announcements = 0;
  kxSocket* announced = nullptr;
  bool every_call_announced = true;

  void Opened(const std::u16string& RemotePeer, int32_t RemotePort, const std::u16string& LocalPeer,
              int32_t LocalPort, VariantBool bFromListen) override;
  void Closed(const std::u16string& RemotePeer, int32_t RemotePort, VariantBool bRemoteClosure,
              VariantBool bGrace, VariantBool bKeptData) override;
  void Error(int32_t ErrorCode, const std::u16string& ErrorString) override;
  void AcceptConnection(const std::u16string& RemotePeer, int32_t RemotePort,
                        int32_t SocketID) override;
  void DNSLookUpStarted(const std::u16string& Host, VariantBool bIsHost) override;
  void DNSLookUpDone(const std::u16string& Host, VariantBool bIsHost,
                     const std::u16string& PassedHost, VariantBool bError, int32_t ErrorCode,
                     const std::u16string& ErrorCodeMessage) override;
  void StateChanged(kxSocketState NewState) override;
  void SocketChanged(int32_t NewHandle, int32_t SelfPtr) override;
  void DataRead(int32_t BufferLen, kxSocketReadDataEnum Buffered, intptr_t DataPtr, SafeArray& Data,
                VariantBool IsOOB) override;
  void Binded(int32_t Port, VariantBool bRemote) override;
  void thiskxSocket(kxSocket* ido) override;

 private:
  void Record(std::string line);

  std::multimap<std::string, std::function<void()>, std::less<>> actions_;
  bool announced_pending_ = false;
  bool as_sink_ = false;
};

// A plain connected TCP socket of the test, outside the library.
class PeerConnection {
 public:
  PeerConnection() = default;
  explicit PeerConnection(int fd) : fd_(fd) {}
  PeerConnection(PeerConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PeerConnection& operator=(PeerConnection&& other) noexcept;
  ~PeerConnection() { Close(); }

  // Connects to 127.0.0.1:port (loopback completes without the other side accepting);
  // invalid when refused or not complete within `limit_ms` (a full backlog).
  static PeerConnection Connect(int port, int limit_ms = 5000);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int local_port() const;
  int remote_port() const;
  // Sends everything, pumping the library's loop whenever the socket is full, so a
  // library socket on this thread can read meanwhile; bounded by `limit_ms`.
  bool SendAll(std::string_view bytes, int limit_ms = 10000);
  // Reads until `count` bytes came, the peer closed, or `limit_ms` passed, pumping the
  // library's loop meanwhile.
  std::string Receive(std::size_t count, int limit_ms = 5000);
  // Whether the other side closed (end of stream seen), pumping meanwhile.
  bool SeesEndOfStream(int limit_ms = 5000);
  void Close();
  // Closes with SO_LINGER 0: the other side gets a reset instead of an orderly close.
  void Reset();

 private:
  int fd_ = -1;
};

// A plain TCP listener of the test on 127.0.0.1, port chosen by the system.
class PeerListener {
 public:
  // `port` 0: the system chooses.
  explicit PeerListener(int backlog = 16, int port = 0);
  ~PeerListener();
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;

  int port() const { return port_; }
  // The next connection, pumping the library's loop while waiting unless `pump` is
  // false; invalid on time-out.
  PeerConnection Accept(int limit_ms = 5000, bool pump = true);
  // Whether a connection is waiting, without accepting it or pumping.
  bool HasPending(int wait_ms = 0) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listener whose backlog is full: two connections wait unaccepted, so the SYN of a
// third connect is dropped and that connect does not complete until room is made (a
// black hole on loopback: the kernel retries the SYN for about two minutes).
class FullListener {
 public:
  FullListener()
      : first_(PeerConnection::Connect(listener_.port())),
        second_(PeerConnection::Connect(listener_.port())) {}
  bool ready() const { return first_.valid() && second_.valid(); }
  int port() const { return listener_.port(); }
  PeerListener& listener() { return listener_; }

 private:
  PeerListener listener_{1};
  PeerConnection first_, second_;
};

// A plain UDP socket of the test bound on 127.0.0.1.
class PeerUdp {
 public:
  PeerUdp();
  ~PeerUdp();
  PeerUdp(const PeerUdp&) = delete;
  PeerUdp& operator=(const PeerUdp&) = delete;

  int port() const { return port_; }
  bool SendTo(int port, std::string_view bytes);
  // The next datagram, pumping the library's loop while waiting; false on time-out.
  bool ReceiveFrom(std::string* bytes, int* from_port, int limit_ms = 5000);

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Opens `socket` to `listener` on 127.0.0.1 and waits, bounded, for its Opened; the
// peer's end of the connection (invalid when it did not open).
PeerConnection OpenTo(kxSocket& socket, EventRecorder& events, PeerListener& listener);

// A loopback port with nothing listening on it (bound once, then given up).
int UnusedPort();

// Fixture of the socket tests: the real tick is stopped, so every tick a test sees is
// one it sent; afterwards nothing of the library may be left behind (directory keys,
// sockets, memory blocks, timers other than the tick), and the tick runs again.
class SocketTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The window's directory keys, optionally only those starting with `prefix`.
  static std::vector<std::string> PropKeys(std::string_view prefix = "");

 private:
  std::size_t blocks_before_ = 0;
};

}  // namespace KorvexLib

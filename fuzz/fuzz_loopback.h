// What the socket fuzz targets share: the thread's message window with only the input's
// own ticks counting time (the library starts before the first input and its timer's
// tick is stopped), the tests' bounded pump (support/loop.h), raw loopback peers made with
// the system's own calls (so what they see is what really crossed the wire), a reader
// that turns fuzzer bytes into values, and the check that a finished input left nothing
// behind.
#pragma once

#include <korvex/korvex.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/loop.h"
#include "support/loopback.h"

namespace KorvexLib::fuzz {

// Rounds of the message loop allowed for one wait; every wait is bounded by them.
inline constexpr int kPumpRounds = 64;

// Reports a broken invariant and aborts, which the fuzzer records as a crash.
[[noreturn]] void Broken(const char* what);

// One tick of the library's clock, as the timer would send it, and what it set off.
void TickAndPump();

// The tests' loopback listener (non-blocking, port 0), made once per process; with
// `ipv6` the one on ::1.
const LoopbackListener& TheListener(bool ipv6 = false);
// The connection a socket just made to the listener, or -1 after a bounded wait.
int AcceptBounded(bool ipv6 = false);

// A raw UDP socket bound to 127.0.0.1 (or ::1) (port 0, read back); closed with the
// object. It sends to the same loopback address.
class UdpPeer {
 public:
  explicit UdpPeer(bool ipv6 = false);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  bool SendTo(uint16_t port, const void* bytes, std::size_t length) const;
  // Every datagram waiting, in order (bounded in count).
  std::vector<std::vector<uint8_t>> Drain() const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  bool ipv6_ = false;
};

// Everything waiting on a stream descriptor, without waiting, appended to `out`;
// false when the peer's end is closed or broken.
bool ReadAvailable(int fd, std::vector<uint8_t>& out);
// Sends all of `bytes` on a stream, pumping the window while the socket's buffer is
// full; false if it could not be done within the bounded rounds.
bool SendAllPumping(int fd, const uint8_t* bytes, std::size_t length);
void CloseFd(int fd, bool reset);

// Fuzzer bytes read front to back; past the end every read gives 0.
class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::size_t remaining() const { return size_ - pos_; }
  uint8_t Byte();
  uint16_t U16();
  int32_t I32();
  // Up to `most` bytes, fewer at the end.
  std::vector<uint8_t> Bytes(std::size_t most);
  // A pointer to the next `length` bytes (clamped to what is left) and skips them.
  const uint8_t* Take(std::size_t& length);

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A text of up to `most` UTF-16 units: mostly digits, dots, blanks and letters, with
// now and then any unit at all (NUL and lone surrogates included).
std::u16string MakeText(Input& in, std::size_t most);

// An arbitrary value: every scalar type, arrays of every element type with arbitrary
// bounds and lengths (and arrays never sized), and references to other values up to
// two levels deep. `store` keeps the targets of references alive for the value's use.
Variant MakeVariant(Input& in, std::vector<std::unique_ptr<Variant>>& store, int depth = 0);

// Aborts unless the message window holds no keys and no socket is open.
void CheckNothingLeft();

}  // namespace KorvexLib::fuzz

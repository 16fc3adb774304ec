/*
 * Gives the socket fuzz targets non-blocking loopback peers, waits that turn the message loop a
 * bounded number of rounds instead of blocking, and builders that turn input bytes into texts and
 * Variants. LLVMFuzzerInitialize has to run before any input, because it starts the library and
 * stops its tick timer; from then on TickAndPump supplies the ticks. The listeners are static and
 * outlive each input, so a connection left unaccepted is still queued for the next one. Failed
 * setup and broken invariants go to Broken, which aborts.
 */
#include "fuzz_loopback.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/message_window.h"
#include "platform/net.h"
#include "runtime/library.h"

namespace KorvexLib::fuzz {
namespace {

// Reads back the port the kernel chose for a bind to port 0, in host byte order.
uint16_t BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Broken("getsockname failed");
  }
  return address.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

}  // namespace

void Broken(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

void TickAndPump() {
  Tick();
  PumpPending();
}

const LoopbackListener& TheListener(bool ipv6) {
  if (ipv6) {
    // Made on the first IPv6 request, so a run that stays on IPv4 does not need ::1.
    static const LoopbackListener listener6 = [] {
      const LoopbackListener l =
          ListenOnLoopback({.backlog = 16, .nonblocking = true, .ipv6 = true});
      if (l.fd < 0) Broken("cannot listen on ::1");
      return l;
    }();
    return listener6;
  }
  static const LoopbackListener listener = [] {
    const LoopbackListener l = ListenOnLoopback({.backlog = 16, .nonblocking = true});
    if (l.fd < 0) Broken("cannot listen on 127.0.0.1");
    return l;
  }();
  return listener;
}

int AcceptBounded(bool ipv6) {
  for (int round = 0; round < kPumpRounds; ++round) {
    int fd = accept4(TheListener(ipv6).fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The caller owns the descriptor. Any accept4 failure, not just an empty queue, costs one
    // round and is tried again.
    if (fd >= 0) return fd;
    Window().PumpOnce(1);
  }
  return -1;
}

UdpPeer::UdpPeer(bool ipv6) : ipv6_(ipv6) {
  fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_storage address;
  const socklen_t length = LoopbackAddress(0, ipv6, &address);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    Broken("cannot bind a UDP socket on loopback");
  }
  port_ = BoundPort(fd_);
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) close(fd_);
}

bool UdpPeer::SendTo(uint16_t port, const void* bytes, std::size_t length) const {
  sockaddr_storage address;
  const socklen_t address_length = LoopbackAddress(port, ipv6_, &address);
  // A full socket buffer or an oversized datagram gives -1, which no length matches, so it reports
  // false without a retry.
  return sendto(fd_, bytes, length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
                address_length) == static_cast<ssize_t>(length);
}

std::vector<std::vector<uint8_t>> UdpPeer::Drain() const {
  std::vector<std::vector<uint8_t>> datagrams;
  // Larger than any UDP datagram can be (lengths are 16-bit), so recv cannot cut one short.
  std::vector<uint8_t> buffer(70000);
  for (int round = 0; round < 4096; ++round) {
    ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Only a negative result ends the loop: an empty datagram gives 0 and is kept as an empty
    // vector.
    if (n < 0) break;
    datagrams.emplace_back(buffer.begin(), buffer.begin() + n);
  }
  return datagrams;
}

bool ReadAvailable(int fd, std::vector<uint8_t>& out) {
  uint8_t buffer[16384];
  for (int round = 0; round < 4096; ++round) {
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      out.insert(out.end(), buffer, buffer + n);
      continue;
    }
    // The peer has shut down its side; bytes read in earlier rounds are already in `out`.
    if (n == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
  // Reached after 4096 full rounds, at most 64 MiB; more may still be waiting.
  return true;
}

bool SendAllPumping(int fd, const uint8_t* bytes, std::size_t length) {
  // Sends and waits draw on the same 64 rounds, so false can follow a partial send. A zero length
  // succeeds at once.
  for (int round = 0; round < kPumpRounds && length > 0; ++round) {
    ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes += n;
      length -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    Window().PumpOnce(1);
  }
  return length == 0;
}

void CloseFd(int fd, bool reset) {
  if (fd < 0) return;
  if (reset) {
    // Linger on with zero seconds makes close drop unsent data and send a reset, so it must be set
    // before the close.
    linger option{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  }
  close(fd);
}

uint8_t Input::Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

uint16_t Input::U16() {
  // The low byte is read in its own statement to fix the order: bytes 34 12 (hex) give 0x1234.
  uint16_t low = Byte();
  return static_cast<uint16_t>(low | (Byte() << 8));
}

int32_t Input::I32() {
  uint32_t value = U16();
  value |= static_cast<uint32_t>(U16()) << 16;
  return static_cast<int32_t>(value);
}

std::vector<uint8_t> Input::Bytes(std::size_t most) {
  std::size_t length = most;
  const uint8_t* start = Take(length);
  return {start, start + length};
}

// `length` is both request and result. The pointer borrows the fuzzer's buffer; with nothing left,
// `length` becomes 0 and the pointer must not be read.
const uint8_t* Input::Take(std::size_t& length) {
  if (length > remaining()) length = remaining();
  const uint8_t* start = data_ + pos_;
  pos_ += length;
  return start;
}

std::u16string MakeText(Input& in, std::size_t most) {
  static constexpr char16_t kCommon[] = u"0123456789.x Xabcdef\t\n7.";
  std::size_t length = in.Byte() % (most + 1);
  std::u16string text;
  for (std::size_t i = 0; i < length && !in.empty(); ++i) {
    uint8_t pick = in.Byte();
    if (pick < 0xC0) {
      // The -1 leaves out the literal's terminator, so 24 units remain: pick 30 gives index 6, the
      // digit 6.
      text.push_back(kCommon[pick % (sizeof kCommon / sizeof kCommon[0] - 1)]);
    } else if (pick < 0xF0) {
      text.push_back(static_cast<char16_t>(in.Byte()));
    } else {
      text.push_back(static_cast<char16_t>(in.U16()));
    }
  }
  return text;
}

Variant MakeVariant(Input& in, std::vector<std::unique_ptr<Variant>>& store, int depth) {
  static constexpr VarType kElementTypes[] = {
      VT_UI1, VT_I2,  VT_I4,  VT_BOOL, VT_BSTR,    VT_VARIANT,  VT_I1,
      VT_UI2, VT_UI4, VT_R4,  VT_R8,   VT_CY,      VT_DATE,     VT_ERROR,
      VT_I8,  VT_UI8, VT_INT, VT_UINT, VT_DECIMAL, VT_DISPATCH, VT_UNKNOWN};
  const uint8_t kind = in.Byte();
  // 0 to 14 return from their own case and 15 to 19 fall to the arrays below. Exhausted input
  // reads as 0, an empty Variant, which also ends recursion.
  switch (kind % 20) {
    case 0:
      return Variant();
    case 1:
      return Variant::Null();
    case 2:
      return Variant::FromI2(static_cast<int16_t>(in.U16()));
    case 3:
      return Variant::FromI4(in.I32());
    case 4: {
      uint32_t bits = static_cast<uint32_t>(in.I32());
      float value;
      // Copying the bits lets any pattern through, NaNs and infinities included.
      std::memcpy(&value, &bits, sizeof value);
      return Variant::FromR4(value);
    }
    case 5: {
      // Going through uint32_t keeps a negative low half from sign-extending over the high half.
      uint64_t bits = static_cast<uint32_t>(in.I32());
      bits |= static_cast<uint64_t>(static_cast<uint32_t>(in.I32())) << 32;
      double value;
      std::memcpy(&value, &bits, sizeof value);
      // The high bit is independent of the case: 5 makes an R8, 145 (also 5 modulo 20) a date.
      return (kind & 0x80) ? Variant::FromDate(value) : Variant::FromR8(value);
    }
    case 6: {
      int64_t value = static_cast<uint32_t>(in.I32());
      value |= static_cast<int64_t>(in.I32()) << 32;
      return Variant::FromCy(value);
    }
    case 7:
    case 8:
      return Variant(MakeText(in, 48));
    case 9:
      return Variant::FromBool(static_cast<VariantBool>(in.U16()));
    case 10:
      return Variant::FromUI1(in.Byte());
    case 11:
      return Variant::FromError(in.I32());
    case 12:
      return Variant::FromDispatch(nullptr);
    case 13:
    case 14: {
      if (depth >= 2) return Variant::FromI4(in.I32());
      auto target = std::make_unique<Variant>(MakeVariant(in, store, depth + 1));
      Variant reference = Variant::ByRef(target.get());
      // Moving the unique_ptr leaves the Variant where it is, so the reference stays valid as
      // `store` grows; `store` must outlive the value.
      store.push_back(std::move(target));
      return reference;
    }
    default:
      break;
  }
  const VarType element =
      kElementTypes[in.Byte() % (sizeof kElementTypes / sizeof kElementTypes[0])];
  const uint8_t shape = in.Byte();
  if (shape % 8 == 0) return Variant::Array(element);  // never sized
  // Shape 9 reads a full 32-bit bound, shape 1 a single signed byte, where 0xFF means -1.
  const int32_t lower_bound = (shape & 8) ? in.I32() : static_cast<int8_t>(in.Byte());
  const std::size_t count = in.Byte() % 65;
  SafeArray array(element, lower_bound, count);
  if (SafeArray::ElementSize(element) != 0) {
    std::size_t length = array.bytes().size();
    // Take may shorten `length` at the end of the input; the elements after that keep what the
    // constructor gave them.
    const uint8_t* bytes = in.Take(length);
    if (length > 0) std::memcpy(array.bytes().data(), bytes, length);
  } else if (element == VT_BSTR) {
    for (std::u16string& text : array.strings()) {
      if (in.empty()) break;
      text = MakeText(in, 16);
    }
  } else if (element == VT_VARIANT && depth < 2) {
    // Elements share the depth limit with references, so an array made at depth 2 keeps its
    // initial elements.
    for (Variant& value : array.variants()) {
      if (in.empty()) break;
      value = MakeVariant(in, store, depth + 1);
    }
  }
  return Variant(std::move(array));
}

void CheckNothingLeft() {
  // Queued messages run first, so work still pending is not counted as a leftover. Callers release
  // their objects before this.
  PumpPending();
  if (!Window().PropsForTesting().empty()) Broken("keys left on the message window");
  if (SocketCountForTesting() != 0) Broken("a socket left open");
}

}  // namespace KorvexLib::fuzz

// Before the first input: the library starts on the thread that runs the inputs, and only
// the inputs' own ticks count time, so a run does not depend on the clock.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace KorvexLib;
  EnsureLibraryStarted();
  MessageWindow* window = MessageWindow::Current();
  if (!window) fuzz::Broken("no message window");
  window->KillTimer(kTickTimerId);
  return 0;
}

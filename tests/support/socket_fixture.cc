/*
 * Supplies the pieces socket tests are built from: a recorder that turns socket events into text
 * lines, loopback peers driven by plain system calls, and a fixture that checks that a test leaves
 * nothing behind. No helper threads are used; waits such as SendAll and Receive alternate
 * non-blocking tries with PumpOnce, so the library's loop on the same thread can do its half of
 * the exchange. OpenTo joins the pieces by starting an open, pumping until the recorder shows it
 * and accepting the peer's end. SetUp and TearDown bracket each test with counts of sockets, keys,
 * timers and memory blocks.
 */
#include "support/socket_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/net.h"
#include "runtime/handle_registry.h"
#include "runtime/library.h"
#include "support/loopback.h"

namespace KorvexLib {
namespace {

// A second bound beside the clock. Rounds that move data skip the deadline check in the peers'
// loops, so this is what ends a stream that never stops.
constexpr int kMaxPumpRounds = 100000;

std::string Text(const std::u16string& text) { return ToUtf8(text); }

// The text before the first space, so "Error 5 text" gives "Error". Without a space, find returns
// npos and the whole line is the name.
std::string EventName(std::string_view line) { return std::string(line.substr(0, line.find(' '))); }

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

int BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// Waits for `events` on `fd`, pumping the library's loop between short polls.
bool WaitFor(int fd, short events, int limit_ms) {
  uint64_t end = MonotonicMs() + static_cast<uint64_t>(limit_ms);
  for (int round = 0; round < kMaxPumpRounds; ++round) {
    pollfd p{fd, events, 0};
    // Waits at most 1 ms before the library gets its turn. Errors and hang-ups also count as
    // ready, and the caller's next system call then reports them.
    if (poll(&p, 1, 1) > 0) return true;
    if (MonotonicMs() > end) return false;
    PumpOnce(0);
  }
  return false;
}

}  // namespace

// A value that is neither constant prints as its number, so a malformed boolean shows up in the
// compared line.
std::string BoolText(VariantBool value) {
  if (value == kTrue) return "True";
  if (value == kFalse) return "False";
  return std::to_string(value);
}

// --- EventRecorder ----------------------------------------------------------------------

void EventRecorder::Attach(kxSocket& socket) {
  kxSocketEvents& e = socket.Events();
  // The handlers capture this, so the recorder must outlive the socket's use of them. They call
  // the same methods a sink would, so both ways of listening produce the same lines.
  e.Opened = [this](auto&&... a) { Opened(a...); };
  e.Closed = [this](auto&&... a) { Closed(a...); };
  e.Error = [this](auto&&... a) { Error(a...); };
  e.AcceptConnection = [this](auto&&... a) { AcceptConnection(a...); };
  e.DNSLookUpStarted = [this](auto&&... a) { DNSLookUpStarted(a...); };
  e.DNSLookUpDone = [this](auto&&... a) { DNSLookUpDone(a...); };
  e.StateChanged = [this](auto&&... a) { StateChanged(a...); };
  e.SocketChanged = [this](auto&&... a) { SocketChanged(a...); };
  e.DataRead = [this](int32_t n, kxSocketReadDataEnum b, intptr_t p, SafeArray& d,
                      VariantBool oob) { DataRead(n, b, p, d, oob); };
  e.Binded = [this](auto&&... a) { Binded(a...); };
}

// An action stays registered after it has run, so it fires on each later event of that name; Clear
// does not remove it either.
void EventRecorder::On(std::string_view event, std::function<void()> action) {
  actions_.emplace(std::string(event), std::move(action));
}

std::vector<std::string> EventRecorder::Without(
    std::initializer_list<std::string_view> events) const {
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    std::string name = EventName(line);
    // Names are compared whole: leaving out "DNSLookUp" would keep both "DNSLookUpStarted" and
    // "DNSLookUpDone".
    if (std::find(events.begin(), events.end(), name) == events.end()) kept.push_back(line);
  }
  return kept;
}

std::vector<std::string> EventRecorder::Of(std::string_view event) const {
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    if (EventName(line) == event) kept.push_back(line);
  }
  return kept;
}

// Needs the full line with its arguments; Of is the one that goes by name alone.
bool EventRecorder::Saw(std::string_view line) const {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Registered actions, announcement state and the facts kept about the last array all survive this.
void EventRecorder::Clear() {
  lines.clear();
  received.clear();
}

void EventRecorder::Record(std::string line) {
  // Once the recorder serves as a sink, each event must follow a thiskxSocket call of its own. One
  // that does not clears the flag for good.
  if (as_sink_ && !announced_pending_) every_call_announced = false;
  // Used up here, before any action runs, so one announcement covers one event and an event raised
  // from within an action needs another.
  announced_pending_ = false;
  // Taken before the move below empties the line.
  std::string name = EventName(line);
  lines.push_back(std::move(line));
  // The actions may add more; take the ones for this event as they are now.
  std::vector<std::function<void()>> due;
  for (auto [it, end] = actions_.equal_range(name); it != end; ++it) due.push_back(it->second);
  // The line is already stored, so an action finds its own event in lines. It may also cause
  // further events, which come back through Record and are added after it.
  for (auto& action : due) action();
}

void EventRecorder::Opened(const std::u16string& RemotePeer, int32_t RemotePort,
                           const std::u16string& LocalPeer, int32_t LocalPort,
                           VariantBool bFromListen) {
  Record("Opened " + Text(RemotePeer) + " " + std::to_string(RemotePort) + " " + Text(LocalPeer) +
         " " + std::to_string(LocalPort) + " " + BoolText(bFromListen));
}

void EventRecorder::Closed(const std::u16string& RemotePeer, int32_t RemotePort,
                           VariantBool bRemoteClosure, VariantBool bGrace, VariantBool bKeptData) {
  Record("Closed " + Text(RemotePeer) + " " + std::to_string(RemotePort) + " " +
         BoolText(bRemoteClosure) + " " + BoolText(bGrace) + " " + BoolText(bKeptData));
}

void EventRecorder::Error(int32_t ErrorCode, const std::u16string& ErrorString) {
  Record("Error " + std::to_string(ErrorCode) + " " + Text(ErrorString));
}

void EventRecorder::AcceptConnection(const std::u16string& RemotePeer, int32_t RemotePort,
                                     int32_t SocketID) {
  Record("AcceptConnection " + Text(RemotePeer) + " " + std::to_string(RemotePort) + " " +
         std::to_string(SocketID));
}

void EventRecorder::DNSLookUpStarted(const std::u16string& Host, VariantBool bIsHost) {
  Record("DNSLookUpStarted " + Text(Host) + " " + BoolText(bIsHost));
}

void EventRecorder::DNSLookUpDone(const std::u16string& Host, VariantBool bIsHost,
                                  const std::u16string& PassedHost, VariantBool bError,
                                  int32_t ErrorCode, const std::u16string& ErrorCodeMessage) {
  Record("DNSLookUpDone " + Text(Host) + " " + BoolText(bIsHost) + " " + Text(PassedHost) + " " +
         BoolText(bError) + " " + std::to_string(ErrorCode) + " " + Text(ErrorCodeMessage));
}

void EventRecorder::StateChanged(kxSocketState NewState) {
  Record("StateChanged " + std::to_string(NewState));
}

void EventRecorder::SocketChanged(int32_t NewHandle, int32_t SelfPtr) {
  Record("SocketChanged " + std::to_string(NewHandle) + " " + std::to_string(SelfPtr));
}

void EventRecorder::DataRead(int32_t BufferLen, kxSocketReadDataEnum Buffered, intptr_t DataPtr,
                             SafeArray& Data, VariantBool IsOOB) {
  std::span<const std::byte> bytes = Data.bytes();
  // Clamps the reported length to the array: a negative one appends nothing, and 10 with a 4-byte
  // array appends 4. The recorded line keeps the length as reported, so a mismatch stays visible.
  std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(BufferLen, 0)), bytes.size());
  received.append(reinterpret_cast<const char*>(bytes.data()), n);
  last_array_size = Data.size();
  // An array that has no lower bound to give is noted as -1.
  last_array_lower_bound = Data.LowerBound().value_or(-1);
  // The pointer argument must address the same bytes as the array. A single mismatch leaves the
  // flag false from then on.
  if (DataPtr != reinterpret_cast<intptr_t>(bytes.data())) data_ptr_ok = false;
  Record("DataRead " + std::to_string(BufferLen) + " " + std::to_string(Buffered) + " " +
         BoolText(IsOOB));
}

void EventRecorder::Binded(int32_t Port, VariantBool bRemote) {
  Record("Binded " + std::to_string(Port) + " " + BoolText(bRemote));
}

// Marks the next event as announced. The first call also switches on the check in Record, so
// events before it are not held to the rule.
void EventRecorder::thiskxSocket(kxSocket* ido) {
  as_sink_ = true;
  ++announcements;
  announced = ido;
  announced_pending_ = true;
}

// --- Peers ------------------------------------------------------------------------------

PeerConnection& PeerConnection::operator=(PeerConnection&& other) noexcept {
  // Without this test a self-move would close the descriptor and leave the object empty.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PeerConnection PeerConnection::Connect(int port, int limit_ms) {
  // Non-blocking, so a listener whose backlog is full (its SYN dropped and retried for
  // minutes) fails the test within the limit instead of hanging it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return PeerConnection();
  PeerConnection connection(fd);
  sockaddr_in address = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // EINPROGRESS is the usual answer of a non-blocking connect; any other error is final.
    if (errno != EINPROGRESS) return PeerConnection();
    pollfd p{fd, POLLOUT, 0};
    // No pumping is needed: the kernel completes the handshake for a listening socket before
    // anyone accepts.
    if (poll(&p, 1, limit_ms) <= 0) return PeerConnection();
    int error = 0;
    socklen_t length = sizeof error;
    // A failed connect makes the socket writable as well, so only SO_ERROR tells success, which is
    // 0, from failure.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return PeerConnection();
    }
  }
  // Back to blocking, as the tests' own calls on fd() expect.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return connection;
}

int PeerConnection::local_port() const { return BoundPort(fd_); }

int PeerConnection::remote_port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// Sends in whatever pieces the socket buffer takes, resuming at sent. Empty input succeeds without
// a system call.
bool PeerConnection::SendAll(std::string_view bytes, int limit_ms) {
  uint64_t end = MonotonicMs() + static_cast<uint64_t>(limit_ms);
  std::size_t sent = 0;
  for (int round = 0; round < kMaxPumpRounds && sent < bytes.size(); ++round) {
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    // Reached only when nothing could be sent, so the limit is not checked while bytes are moving.
    if (MonotonicMs() > end) return false;
    // Gives the library the chance to read, which is what frees room in a full buffer.
    PumpOnce(1);
  }
  return sent == bytes.size();
}

// Returns what has arrived when the count is reached, the stream ends, an error occurs or the time
// is up. A short result is the only sign of the last three.
std::string PeerConnection::Receive(std::size_t count, int limit_ms) {
  uint64_t end = MonotonicMs() + static_cast<uint64_t>(limit_ms);
  std::string got;
  char chunk[65536];
  for (int round = 0; round < kMaxPumpRounds && got.size() < count; ++round) {
    // Never asks for more than is missing, so later bytes stay in the socket for the next call.
    // For 100000 bytes the first read takes at most 65536, and after a full one the next at most
    // 34464.
    ssize_t n = recv(fd_, chunk, std::min(sizeof chunk, count - got.size()), MSG_DONTWAIT);
    if (n > 0) {
      got.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    if (MonotonicMs() > end) break;
    PumpOnce(1);
  }
  return got;
}

// Reads and discards any data still ahead of the end, so call Receive first when the bytes matter.
bool PeerConnection::SeesEndOfStream(int limit_ms) {
  uint64_t end = MonotonicMs() + static_cast<uint64_t>(limit_ms);
  char chunk[4096];
  for (int round = 0; round < kMaxPumpRounds; ++round) {
    ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // A reset counts as an end too; other errors do not.
      return errno == ECONNRESET;
    }
    if (n < 0) {
      if (MonotonicMs() > end) return false;
      PumpOnce(1);
    }
  }
  return false;
}

void PeerConnection::Close() {
  // The member becomes -1 before the close, so calling this again does nothing.
  if (fd_ >= 0) close(std::exchange(fd_, -1));
}

void PeerConnection::Reset() {
  if (fd_ < 0) return;
  // With zero linger time the close below sends a reset instead of an orderly end.
  linger option{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  Close();
}

PeerListener::PeerListener(int backlog, int port) {
  const LoopbackListener listener = ListenOnLoopback(
      {.backlog = backlog, .port = static_cast<uint16_t>(port), .reuse_address = true});
  fd_ = listener.fd;
  port_ = listener.port;
}

PeerListener::~PeerListener() {
  if (fd_ >= 0) close(fd_);
}

PeerConnection PeerListener::Accept(int limit_ms, bool pump) {
  // With pump the library's loop runs during the wait, which a connection still being opened on
  // this thread may need. Without it the thread just blocks in poll and the library gets no turn.
  if (pump ? !WaitFor(fd_, POLLIN, limit_ms) : !HasPending(limit_ms)) return PeerConnection();
  int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return fd >= 0 ? PeerConnection(fd) : PeerConnection();
}

// Leaves the connection in the queue for a later Accept. A wait of 0 just looks.
bool PeerListener::HasPending(int wait_ms) const {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, wait_ms) > 0;
}

PeerUdp::PeerUdp() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    port_ = BoundPort(fd_);
  }
}

PeerUdp::~PeerUdp() {
  if (fd_ >= 0) close(fd_);
}

bool PeerUdp::SendTo(int port, std::string_view bytes) {
  sockaddr_in address = Loopback(port);
  // A datagram goes out whole or not at all, so anything but the full size is a failure.
  return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
                sizeof address) == static_cast<ssize_t>(bytes.size());
}

bool PeerUdp::ReceiveFrom(std::string* bytes, int* from_port, int limit_ms) {
  if (!WaitFor(fd_, POLLIN, limit_ms)) return false;
  char chunk[65536];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  // Readiness does not promise a datagram, since the kernel may still drop one with a bad
  // checksum; MSG_DONTWAIT makes that a failure instead of a hang.
  ssize_t n =
      recvfrom(fd_, chunk, sizeof chunk, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
  // Zero is an empty datagram and counts as received, with bytes left empty.
  if (n < 0) return false;
  bytes->assign(chunk, static_cast<std::size_t>(n));
  *from_port = ntohs(from.sin_port);
  return true;
}

PeerConnection OpenTo(kxSocket& socket, EventRecorder& events, PeerListener& listener) {
  // Counted beforehand so that earlier opens do not satisfy the wait: with 2 recorded, it takes a
  // third.
  std::size_t opened = events.Count("Opened");
  if (socket.wsOpen(u"127.0.0.1", listener.port()) != 1) return PeerConnection();
  if (!PumpUntil([&] { return events.Count("Opened") > opened; })) return PeerConnection();
  // The connection has been waiting in the listener's backlog since the handshake, so accepting it
  // after the Opened event loses nothing.
  return listener.Accept();
}

int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    port = BoundPort(fd);
  }
  // The socket never listened or connected, so the port is free again right away. Nothing reserves
  // it, and another program could take it before the test does.
  if (fd >= 0) close(fd);
  return port;
}

// --- Fixture ----------------------------------------------------------------------------

void SocketTest::SetUp() {
  EnsureLibraryStarted();
  // A fatal assertion leaves SetUp here, since the lines below use the window.
  ASSERT_NE(MessageWindow::Current(), nullptr);
  // The periodic tick would count as a timer in TearDown's check, so it is off during the test and
  // started again at the end.
  Window().KillTimer(kTickTimerId);
  // Notifications left over from an earlier test find no receiver; let them go now.
  DoEvents();
  // Taken after the drain, so blocks released by leftover notifications are not part of the
  // baseline.
  blocks_before_ = MemLiveBlockCountForTesting();
  EXPECT_EQ(SocketCountForTesting(), 0) << "a socket was left before this test began";
  EXPECT_EQ(PropKeys(), std::vector<std::string>{}) << "keys were left before this test began";
}

void SocketTest::TearDown() {
  SetDnsServersForThread("");
  // Lets work queued by the test's last calls finish first; a cleanup still waiting would be
  // counted as a leak.
  DoEvents();
  EXPECT_EQ(PropKeys(), std::vector<std::string>{}) << "nothing left in the window's directory";
  EXPECT_EQ(SocketCountForTesting(), 0) << "no socket left";
  // Compared with the count from SetUp, not with 0, as blocks that were alive before the test are
  // not its concern.
  EXPECT_EQ(MemLiveBlockCountForTesting(), blocks_before_) << "no memory block left";
  EXPECT_EQ(PendingDeferredOpenCountForTesting(), 0u) << "no deferred open left";
  EXPECT_EQ(Window().TimerCount(), 0u) << "no timer left but the (stopped) tick";
  // The checks above do not end the function when they fail, so the tick comes back even then for
  // whatever runs next.
  Window().SetTimer(kTickTimerId, kTickIntervalMs, nullptr);
  EXPECT_EQ(Window().TimerCount(), 1u);
}

std::vector<std::string> SocketTest::PropKeys(std::string_view prefix) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : Window().PropsForTesting()) {
    if (key.starts_with(prefix)) keys.push_back(key);
  }
  // Sorted so that a test can compare with a fixed list whatever the order of the window's
  // directory.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace KorvexLib

#include "platform/net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/fault_injection.h"
#include "platform/last_error.h"
#include "platform/message_window.h"
#include "platform/net_errors.h"
#include "platform/reactor.h"
#include "platform/unique_fd.h"
#include "platform/winsock_codes.h"

namespace KorvexLib {
namespace {

// Handles run from 1 to 2^31-1 and are never handed out twice on a thread, so a
// notification still queued for a closed socket can never reach its successor.
constexpr int32_t kLastHandle = INT32_MAX;

// After accept failed for lack of descriptors the listener stays silent this long, so a
// full descriptor table does not turn the loop into a stream of FD_ACCEPT and errors.
constexpr uint64_t kAcceptRetryAfterDescriptorShortageMs = 1000;

// A notification that was dispatched without the call that re-enables it (recv or
// FIONREAD for FD_READ, accept for FD_ACCEPT) counts as consumed all the same, so its
// condition is reported again, but only after this pause: a level-triggered re-arm would
// repost it at once and spin for as long as nobody takes the data or the connection.
constexpr uint64_t kIgnoredNotificationRetryMs = 100;

// Empty datagrams consumed in one readiness check; the rest wait for the next poll, so a
// flood of them cannot hold the thread.
constexpr int kMaxEmptyDatagramsPerCheck = 64;

// Enough for any single TCP peek: only the count is wanted, nothing is copied.
constexpr size_t kPeekCountLimit = size_t{1} << 30;

enum class StreamPhase : uint8_t {
  kFresh,       // neither connecting, connected nor listening: posts nothing
  kConnecting,  // a non-blocking connect is under way
  kConnected,
  kListening,
  kFailed,  // the connect failed; the socket is of no further use
};

template <typename Call>
auto RetryOnEintr(Call call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

class SocketEntry;
void OnNotificationDispatched(uint32_t msg, int32_t wparam, int32_t lparam);
void HandleReadiness(SocketEntry& e, uint32_t events);
void SyncInterest(SocketEntry& e);

// One open socket of the thread: its descriptor, its selection and what is outstanding.
// There is one per connection and a thread may hold many thousands, so its flags are
// single bits.
class SocketEntry final : public Reactor::IoHandler, public Reactor::DeadlineClient {
 public:
  SocketEntry(int32_t handle_in, int fd_in, bool is_stream_in)
      : handle(handle_in), descriptor(fd_in), fd(fd_in), is_stream(is_stream_in) {}

  void OnIoReady(int, uint32_t events) override {
    HandleReadiness(*this, events);
    SyncInterest(*this);
  }

  void OnDeadline() override;

  const int32_t handle;
  UniqueFd descriptor;  // closed when the entry goes
  const int fd;
  const bool is_stream;
  StreamPhase phase = StreamPhase::kFresh;

  // The selection.
  uint32_t hwnd = 0;
  uint32_t msg = 0;
  uint32_t mask = 0;

  // The window whose reactor holds the descriptor (0: not watched), and the one that
  // holds this entry's deadline.
  uint32_t watch_hwnd = 0;
  uint32_t deadline_hwnd = 0;

  // Accepted connections post nothing until their adopter announces them.
  bool from_accept : 1 = false;
  bool awaiting_adoption : 1 = false;

  // Notifications posted and not yet dispatched, counted for the window they went to.
  uint32_t posts_hwnd = 0;
  uint32_t read_posts = 0;
  uint32_t oob_posts = 0;
  uint32_t accept_posts = 0;
  uint32_t connect_posts = 0;

  // Whether the re-enabling call came since the last FD_READ / FD_ACCEPT was posted, and
  // whether the last recv filled the caller's whole buffer: then more is probably
  // waiting, and the next FD_READ is posted without asking epoll.
  bool read_reenabled : 1 = false;
  bool last_recv_full : 1 = false;
  bool accept_reenabled : 1 = false;
  // Paused until the entry's deadline: after an ignored notification, and the listener
  // after accept ran out of descriptors.
  bool read_paused : 1 = false;
  bool accept_paused : 1 = false;

  bool oob_armed : 1 = true;  // FD_OOB is re-enabled only by a recv with MSG_OOB
  bool oob_inline : 1 = false;
  int kept_urgent = -1;  // an urgent byte taken before an ordinary read could skip it
  // What the last FIONREAD counted (-1: unknown since). A recv that takes exactly that
  // many bytes found the queue as it was counted: more is not known to be waiting, and
  // the poll reports whatever arrived since.
  int32_t counted_waiting = -1;
  bool write_blocked : 1 = false;  // a send failed with 10035; FD_WRITE when room comes back
  // Lingering was set on this socket or on the listener it came from (accepted sockets
  // inherit it); only then does closing have to look.
  bool may_linger : 1 = false;

  // Reading side of a connection: once the peer closed, nothing new can arrive, so
  // what is left is decided from the receive queue alone.
  bool peer_closed : 1 = false;
  bool hangup : 1 = false;  // the kernel reports hang-up for good: never keep it watched
  bool close_posted : 1 = false;
  int close_error = 0;
  bool shut_rd : 1 = false;
  bool shut_wr : 1 = false;
  // The thread could not watch the descriptor; the failure was posted and the socket
  // is watched no more.
  bool interest_failed : 1 = false;
};

// At thread exit without ShutdownSocketsForThread the entries still close their
// descriptors; the window is not touched any more then.
struct ThreadSockets {
  std::unordered_map<int32_t, std::unique_ptr<SocketEntry>> by_handle;
  int32_t next_handle = 1;
  bool handles_exhausted = false;
};

// Reached through a reference to heap storage, so the library's stop at thread exit
// finds the sockets whatever order the thread's storage is torn down in; the owner
// closes what no stop did.
thread_local ThreadSockets* t_sockets_storage = nullptr;
thread_local bool t_sockets_owner_gone = false;
struct ThreadSocketsOwner {
  ~ThreadSocketsOwner() {
    delete t_sockets_storage;
    t_sockets_storage = nullptr;
    t_sockets_owner_gone = true;
  }
};
thread_local ThreadSocketsOwner t_sockets_owner;

ThreadSockets& Sockets() {
  if (!t_sockets_storage) {
    // Once the thread's storage is being torn down the owner is gone: a socket made
    // that late lives in a table nobody frees rather than touching destroyed storage.
    if (!t_sockets_owner_gone) (void)&t_sockets_owner;
    t_sockets_storage = new ThreadSockets;
  }
  return *t_sockets_storage;
}

int Fail(int error) {
  WSASetLastError(error);
  return -1;
}

int FailErrno(int errno_value, ErrnoContext context = ErrnoContext::kGeneral) {
  return Fail(WinsockErrorFromErrno(errno_value, context));
}

// Looking a handle up never makes the table: a notification dispatched while the thread
// ends, after the table went, would otherwise build one that nobody frees.
SocketEntry* Find(int32_t handle) {
  if (!t_sockets_storage) return nullptr;
  auto it = t_sockets_storage->by_handle.find(handle);
  return it == t_sockets_storage->by_handle.end() ? nullptr : it->second.get();
}

SocketEntry* FindOrFail(int32_t handle) {
  SocketEntry* e = Find(handle);
  if (!e) WSASetLastError(kWsaENotSock);
  return e;
}

std::optional<int32_t> AllocateHandle() {
  if (Sockets().handles_exhausted) return std::nullopt;
  int32_t handle = Sockets().next_handle;
  if (handle == kLastHandle) {
    Sockets().handles_exhausted = true;
  } else {
    ++Sockets().next_handle;
  }
  return handle;
}

sockaddr_in ToSockaddr(const SockAddrIn& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = a.port_be;
  sa.sin_addr.s_addr = a.addr_be;
  return sa;
}

SockAddrIn FromSockaddr(const sockaddr_in& sa) {
  SockAddrIn a;
  a.family = static_cast<uint16_t>(kAfInet);
  a.port_be = sa.sin_port;
  a.addr_be = sa.sin_addr.s_addr;
  return a;
}

int TakeSocketError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

uint32_t PollNow(int fd) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN | POLLPRI | POLLOUT | POLLRDHUP;
  if (RetryOnEintr([&] { return poll(&p, 1, 0); }) <= 0) return 0;
  // poll's bits have the same values as epoll's on Linux.
  return static_cast<uint32_t>(p.revents);
}

// Size of the next datagram, consuming empty ones at the head: an empty datagram gives
// nothing to read, and left in place it would hide every datagram behind it.
int64_t NextDatagramSize(int fd) {
  for (int i = 0; i < kMaxEmptyDatagramsPerCheck; ++i) {
    char byte;
    ssize_t size =
        RetryOnEintr([&] { return recv(fd, &byte, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT); });
    if (size != 0) return size > 0 ? size : 0;
    // The head is the empty datagram just seen; nothing else reads this descriptor.
    (void)RetryOnEintr([&] { return recv(fd, &byte, 1, MSG_DONTWAIT); });
  }
  return 0;
}

// --- Posting --------------------------------------------------------------------------

bool Wants(const SocketEntry& e, uint32_t event) {
  return (e.mask & event) != 0 && !e.awaiting_adoption;
}

void PostEvent(SocketEntry& e, uint32_t event, int error) {
  MessageWindow* window = MessageWindow::FromHandle(e.hwnd);
  if (!window) return;
  if (e.posts_hwnd != e.hwnd) {
    // Counts kept for a window that is gone would never come down again.
    e.read_posts = e.oob_posts = e.accept_posts = e.connect_posts = 0;
    e.posts_hwnd = e.hwnd;
  }
  switch (event) {
    case FD_READ:
      ++e.read_posts;
      e.read_reenabled = false;
      e.last_recv_full = false;
      break;
    case FD_OOB:
      ++e.oob_posts;
      break;
    case FD_ACCEPT:
      ++e.accept_posts;
      e.accept_reenabled = false;
      break;
    case FD_CONNECT:
      ++e.connect_posts;
      break;
    default:
      break;
  }
  window->Post(e.msg, e.handle, MakeSelectLParam(event, error), &OnNotificationDispatched);
}

// --- Interest -------------------------------------------------------------------------

uint32_t DesiredInterest(const SocketEntry& e) {
  if (e.mask == 0 || e.awaiting_adoption || e.interest_failed) return 0;
  uint32_t bits = 0;
  if (!e.is_stream) {
    if ((e.mask & FD_READ) && e.read_posts == 0 && !e.read_paused && !e.shut_rd) bits |= EPOLLIN;
    if ((e.mask & FD_WRITE) && e.write_blocked) bits |= EPOLLOUT;
    return bits;
  }
  switch (e.phase) {
    case StreamPhase::kConnecting:
      // Completion is watched whatever the mask: the socket must learn that it is
      // connected to start reporting reads, writes and the close.
      return EPOLLOUT;
    case StreamPhase::kListening:
      if ((e.mask & FD_ACCEPT) && e.accept_posts == 0 && !e.accept_paused) bits |= EPOLLIN;
      return bits;
    case StreamPhase::kConnected:
      break;
    default:
      return 0;
  }
  // Nothing on the reading side while FD_CONNECT is outstanding: the handler of the
  // connection must run before any data or close of it is reported.
  if (!e.peer_closed && !e.shut_rd && e.connect_posts == 0) {
    if ((e.mask & FD_READ) && e.read_posts == 0 && !e.read_paused) {
      bits |= EPOLLIN | EPOLLRDHUP;
    } else if (e.mask & FD_CLOSE) {
      bits |= EPOLLRDHUP;
    }
    if ((e.mask & FD_OOB) && !e.oob_inline && e.oob_armed && e.oob_posts == 0) bits |= EPOLLPRI;
  }
  if ((e.mask & FD_WRITE) && e.write_blocked && !e.shut_wr && !e.hangup) bits |= EPOLLOUT;
  return bits;
}

// Whether a descriptor with no interest may stay registered: epoll reports hang-up and
// errors whatever the interest, so a fresh TCP socket (which polls as hung up), a failed
// one, or a connection that hung up would wake the thread on every poll.
bool QuietWhenUninterested(const SocketEntry& e) {
  if (e.mask == 0) return false;  // no selection: nothing to keep it registered for
  if (!e.is_stream) return true;
  if (e.phase == StreamPhase::kListening) return true;
  return e.phase == StreamPhase::kConnected && !e.hangup && !(e.shut_rd && e.shut_wr);
}

// The thread cannot watch the socket (no kernel memory, or the limit of watched
// descriptors reached). Left so, the socket would wait for ever without a word, or keep
// a stale interest that wakes the thread in a loop; instead it leaves the epoll set and
// the failure becomes the socket's own: a connect under way fails with it, anything
// else is closed with it, and the library reports the error and closes.
void InterestFailed(SocketEntry& e, int errno_value) {
  if (e.watch_hwnd) {
    if (MessageWindow* w = MessageWindow::FromHandle(e.watch_hwnd)) w->reactor().Unwatch(e.fd);
    e.watch_hwnd = 0;
  }
  e.interest_failed = true;
  const int code = WinsockErrorFromErrno(errno_value);
  if (e.is_stream && e.phase == StreamPhase::kConnecting) {
    e.phase = StreamPhase::kFailed;
    if (Wants(e, FD_CONNECT)) PostEvent(e, FD_CONNECT, code);
    return;
  }
  if (Wants(e, FD_CLOSE)) {
    e.close_posted = true;
    PostEvent(e, FD_CLOSE, code);
  }
}

void SyncInterest(SocketEntry& e) {
  MessageWindow* watching = e.watch_hwnd ? MessageWindow::FromHandle(e.watch_hwnd) : nullptr;
  if (e.watch_hwnd && !watching) e.watch_hwnd = 0;  // its reactor went with its window
  uint32_t want = DesiredInterest(e);
  if (want == 0) {
    if (!watching) return;
    // Unwatched when it may not stay registered, and also when quieting it failed: a
    // stale interest would keep waking the thread.
    if (QuietWhenUninterested(e) && watching->reactor().Modify(e.fd, 0) == 0) return;
    watching->reactor().Unwatch(e.fd);
    e.watch_hwnd = 0;
    return;
  }
  int error = 0;
  if (watching) {
    error = watching->reactor().Modify(e.fd, want);
  } else if (MessageWindow* window = MessageWindow::FromHandle(e.hwnd)) {
    error = window->reactor().Watch(e.fd, want, &e);
    if (error == 0) e.watch_hwnd = e.hwnd;
  }
  if (error != 0) InterestFailed(e, error);
}

void StopWatching(SocketEntry& e) {
  if (e.watch_hwnd) {
    if (MessageWindow* w = MessageWindow::FromHandle(e.watch_hwnd)) w->reactor().Unwatch(e.fd);
    e.watch_hwnd = 0;
  }
  if (e.deadline_hwnd) {
    if (MessageWindow* w = MessageWindow::FromHandle(e.deadline_hwnd)) {
      w->reactor().SetDeadline(&e, std::nullopt);
    }
    e.deadline_hwnd = 0;
  }
}

// --- Deciding what to post ------------------------------------------------------------

// An ordinary read that starts at the urgent mark skips an urgent byte not yet read out of
// band, and it is gone. Such a byte is taken here and kept for the next urgent read,
// announced with FD_OOB unless one is already on its way.
void KeepUrgentByte(SocketEntry& e) {
  if (e.oob_inline || e.kept_urgent >= 0) return;
  unsigned char byte = 0;
  if (RetryOnEintr([&] { return recv(e.fd, &byte, 1, MSG_OOB | MSG_DONTWAIT); }) != 1) return;
  e.kept_urgent = byte;
  if (e.oob_posts == 0 && Wants(e, FD_OOB)) {
    e.oob_armed = false;
    PostEvent(e, FD_OOB, 0);
  }
}

// Bytes a recv can return now, or -1 with errno. Linux's FIONREAD stops at the urgent
// mark, so at the mark it reads 0 although data may follow; a peek that copies nothing
// counts what recv would return past the mark.
int64_t StreamBytesWaiting(SocketEntry& e) {
  int count = 0;
  if (ioctl(e.fd, FIONREAD, &count) != 0) return -1;
  if (count > 0) return count;
  int at_mark = 0;
  if (ioctl(e.fd, SIOCATMARK, &at_mark) != 0 || !at_mark) return 0;
  KeepUrgentByte(e);
  ssize_t beyond = RetryOnEintr(
      [&] { return recv(e.fd, nullptr, kPeekCountLimit, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT); });
  return beyond > 0 ? beyond : 0;
}

// The reading side once the peer closed: data still waiting is announced with FD_READ,
// and FD_CLOSE comes only when the reads have drained it, so no byte is lost.
void AnnounceAfterPeerClose(SocketEntry& e) {
  if (e.read_posts || e.connect_posts || e.shut_rd || e.read_paused) return;
  if (StreamBytesWaiting(e) > 0) {
    if (Wants(e, FD_READ)) PostEvent(e, FD_READ, 0);
    return;
  }
  if (!e.close_posted && Wants(e, FD_CLOSE)) {
    e.close_posted = true;
    PostEvent(e, FD_CLOSE, e.close_error);
  }
}

void CompleteConnect(SocketEntry& e) {
  int error = TakeSocketError(e.fd);
  if (error == 0) {
    e.phase = StreamPhase::kConnected;
    e.write_blocked = false;
    if (!e.from_accept && Wants(e, FD_CONNECT)) PostEvent(e, FD_CONNECT, 0);
    if (Wants(e, FD_WRITE)) PostEvent(e, FD_WRITE, 0);
    return;
  }
  e.phase = StreamPhase::kFailed;
  int code = WinsockErrorFromErrno(error);
  // The error word never carries would-block; a connect that died that way timed out.
  if (code == kWsaEWouldBlock || code == kWsaEInProgress) code = kWsaETimedOut;
  if (Wants(e, FD_CONNECT)) PostEvent(e, FD_CONNECT, code);
}

void HandleStreamReadiness(SocketEntry& e, uint32_t events) {
  if (events & EPOLLERR) {
    int error = TakeSocketError(e.fd);
    if (error != 0) e.close_error = WinsockErrorFromErrno(error);
    e.peer_closed = e.hangup = true;
  }
  if (events & EPOLLHUP) e.peer_closed = e.hangup = true;
  if (events & EPOLLRDHUP) e.peer_closed = true;
  if (e.hangup) e.write_blocked = false;  // no room comes back on a dead connection
  if ((events & EPOLLOUT) && e.write_blocked) {
    e.write_blocked = false;
    if (Wants(e, FD_WRITE)) PostEvent(e, FD_WRITE, 0);
  }
  if (e.connect_posts) return;
  if ((events & EPOLLPRI) && Wants(e, FD_OOB) && !e.oob_inline && e.oob_armed && e.oob_posts == 0 &&
      !e.peer_closed) {
    e.oob_armed = false;
    PostEvent(e, FD_OOB, 0);
  }
  if (e.read_posts || e.read_paused || e.shut_rd) return;
  if (e.peer_closed) {
    AnnounceAfterPeerClose(e);
    return;
  }
  if ((events & EPOLLIN) && Wants(e, FD_READ)) PostEvent(e, FD_READ, 0);
}

void HandleDatagramReadiness(SocketEntry& e, uint32_t events) {
  // An ICMP error reported on the socket; taken so that it does not keep waking us.
  if (events & EPOLLERR) (void)TakeSocketError(e.fd);
  if ((events & EPOLLOUT) && e.write_blocked) {
    e.write_blocked = false;
    if (Wants(e, FD_WRITE)) PostEvent(e, FD_WRITE, 0);
  }
  if ((events & EPOLLIN) && e.read_posts == 0 && !e.read_paused && Wants(e, FD_READ) &&
      !e.shut_rd && NextDatagramSize(e.fd) > 0) {
    PostEvent(e, FD_READ, 0);
  }
}

void HandleReadiness(SocketEntry& e, uint32_t events) {
  if (!e.is_stream) {
    HandleDatagramReadiness(e, events);
    return;
  }
  switch (e.phase) {
    case StreamPhase::kConnecting:
      if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) CompleteConnect(e);
      return;
    case StreamPhase::kListening:
      if (events & EPOLLERR) (void)TakeSocketError(e.fd);
      if ((events & EPOLLIN) && Wants(e, FD_ACCEPT) && e.accept_posts == 0 && !e.accept_paused) {
        PostEvent(e, FD_ACCEPT, 0);
      }
      return;
    case StreamPhase::kConnected:
      HandleStreamReadiness(e, events);
      return;
    default:
      return;
  }
}

enum class AnnounceReason { kSelection, kAdoption };

// What a new selection (or an adoption) reports at once: every event whose condition
// already holds, as if it had just happened.
void AnnounceWhatHolds(SocketEntry& e, AnnounceReason reason) {
  e.oob_armed = true;
  e.close_posted = false;
  e.read_paused = false;
  e.accept_paused = false;
  if (!e.is_stream) {
    uint32_t events = PollNow(e.fd);
    if ((events & POLLOUT) && Wants(e, FD_WRITE)) {
      e.write_blocked = false;
      PostEvent(e, FD_WRITE, 0);
    }
    HandleDatagramReadiness(e, events & ~static_cast<uint32_t>(POLLOUT));
    SyncInterest(e);
    return;
  }
  switch (e.phase) {
    case StreamPhase::kListening:
      HandleReadiness(e, PollNow(e.fd));
      break;
    case StreamPhase::kConnecting:
      if (PollNow(e.fd) & (POLLOUT | POLLERR | POLLHUP)) CompleteConnect(e);
      break;
    case StreamPhase::kConnected: {
      uint32_t events = PollNow(e.fd);
      // A selection of FD_CONNECT on a connected socket reports the connection again:
      // the hand-back after a proxy negotiation relies on it.
      if (reason == AnnounceReason::kSelection && !e.from_accept && Wants(e, FD_CONNECT)) {
        PostEvent(e, FD_CONNECT, 0);
      }
      if ((events & POLLOUT) && !(events & (POLLERR | POLLHUP)) && !e.shut_wr &&
          Wants(e, FD_WRITE)) {
        e.write_blocked = false;
        PostEvent(e, FD_WRITE, 0);
      }
      HandleStreamReadiness(e, events & ~static_cast<uint32_t>(POLLOUT));
      break;
    }
    default:
      break;
  }
  SyncInterest(e);
}

// Holds back the paused kinds of notification until the entry's deadline. False when
// there is no window to keep time (then there is nothing to post either).
bool PauseFor(SocketEntry& e, uint64_t delay_ms) {
  MessageWindow* window = MessageWindow::FromHandle(e.hwnd);
  if (!window) return false;
  window->reactor().SetDeadline(&e, MonotonicMs() + delay_ms);
  e.deadline_hwnd = e.hwnd;
  return true;
}

void SocketEntry::OnDeadline() {
  deadline_hwnd = 0;
  read_paused = false;
  accept_paused = false;
  if (is_stream && phase == StreamPhase::kConnected && peer_closed) AnnounceAfterPeerClose(*this);
  SyncInterest(*this);
}

// After an FD_READ was dispatched: a recv that filled its buffer means more is waiting,
// so the next FD_READ is posted without asking epoll; otherwise interest is re-armed and
// the level-triggered poll reports what arrives. An FD_READ nobody acted on is reported
// again after a pause.
void AfterReadDispatched(SocketEntry& e) {
  bool reenabled = e.read_reenabled;
  bool more_waiting = e.is_stream && reenabled && e.last_recv_full;
  e.read_reenabled = false;
  if (!reenabled) {
    e.read_paused = PauseFor(e, kIgnoredNotificationRetryMs);
    return;
  }
  if (e.is_stream && e.peer_closed) {
    AnnounceAfterPeerClose(e);
    return;
  }
  if (more_waiting && e.connect_posts == 0 && !e.shut_rd && Wants(e, FD_READ)) {
    PostEvent(e, FD_READ, 0);
  }
}

void OnNotificationDispatched(uint32_t, int32_t wparam, int32_t lparam) {
  SocketEntry* e = Find(wparam);
  if (!e) return;  // closed since it was posted
  switch (static_cast<uint32_t>(lparam) & 0xFFFF) {
    case FD_READ:
      if (e->read_posts && --e->read_posts == 0) AfterReadDispatched(*e);
      break;
    case FD_OOB:
      if (e->oob_posts) --e->oob_posts;
      break;
    case FD_ACCEPT:
      if (e->accept_posts && --e->accept_posts == 0) {
        if (!e->accept_reenabled && !e->accept_paused) {
          e->accept_paused = PauseFor(*e, kIgnoredNotificationRetryMs);
        }
        e->accept_reenabled = false;
      }
      break;
    case FD_CONNECT:
      // What arrived meanwhile is reported at the next poll, or now if the peer
      // already closed (nothing will wake the poll for that any more).
      if (e->connect_posts && --e->connect_posts == 0 && e->peer_closed) {
        AnnounceAfterPeerClose(*e);
      }
      break;
    default:
      break;
  }
  SyncInterest(*e);
}

void NoteRecv(SocketEntry& e, int32_t flags, bool filled_buffer, bool end_of_stream) {
  if (flags & kMsgOob) {
    e.oob_armed = true;
    if (e.oob_posts == 0) SyncInterest(e);
    return;
  }
  e.read_reenabled = true;
  e.read_paused = false;
  e.last_recv_full = filled_buffer && !(flags & kMsgPeek);
  e.counted_waiting = -1;
  if (end_of_stream) e.peer_closed = true;
  if (e.read_posts == 0) {
    if (e.is_stream && e.peer_closed) AnnounceAfterPeerClose(e);
    SyncInterest(e);
  }
}

bool EndsConnection(int error) {
  switch (error) {
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
      return true;
    default:
      return false;
  }
}

std::optional<int> TranslateSendFlags(int32_t flags) {
  if (flags & ~(kMsgOob | kMsgDontRoute)) return std::nullopt;
  int linux_flags = MSG_NOSIGNAL;
  if (flags & kMsgOob) linux_flags |= MSG_OOB;
  if (flags & kMsgDontRoute) linux_flags |= MSG_DONTROUTE;
  return linux_flags;
}

std::optional<int> TranslateRecvFlags(int32_t flags) {
  if (flags & ~(kMsgOob | kMsgPeek)) return std::nullopt;
  int linux_flags = 0;
  if (flags & kMsgOob) linux_flags |= MSG_OOB;
  if (flags & kMsgPeek) linux_flags |= MSG_PEEK;
  return linux_flags;
}

int32_t ReceiveInto(SocketEntry& e, void* buffer, int32_t length, int32_t flags, SockAddrIn* from) {
  if (length < 0 || (length > 0 && !buffer)) return Fail(kWsaEFault);
  std::optional<int> linux_flags = TranslateRecvFlags(flags);
  if (!linux_flags) return Fail(kWsaEOpNotSupp);
  // An urgent byte taken at the mark (KeepUrgentByte) is the urgent read's answer.
  if ((flags & kMsgOob) && e.kept_urgent >= 0 && length > 0) {
    *static_cast<unsigned char*>(buffer) = static_cast<unsigned char>(e.kept_urgent);
    if (!(flags & kMsgPeek)) e.kept_urgent = -1;
    NoteRecv(e, flags, length == 1, false);
    return 1;
  }
  // With MSG_TRUNC a datagram reports its real size, so one that did not fit is told
  // apart from one that did, as the caller expects (10040 with the part that fit).
  int call_flags = *linux_flags | (e.is_stream ? 0 : MSG_TRUNC);
  sockaddr_in sa{};
  socklen_t sa_length = sizeof sa;
  const FaultPoint point = from ? FaultPoint::kRecvFrom : FaultPoint::kRecv;
  size_t call_length = static_cast<size_t>(length);
  ssize_t n = RetryOnEintr([&] {
    if (int injected = InjectedFailure(point)) {
      errno = injected;
      return ssize_t{-1};
    }
    call_length = InjectedLimit(point, static_cast<size_t>(length));
    return from ? recvfrom(e.fd, buffer, call_length, call_flags, reinterpret_cast<sockaddr*>(&sa),
                           &sa_length)
                : recv(e.fd, buffer, call_length, call_flags);
  });
  if (n < 0) {
    int error = errno;
    if (e.is_stream && e.phase == StreamPhase::kConnected && EndsConnection(error)) {
      // The kernel reports such an error once; keep it for the FD_CLOSE that follows.
      e.peer_closed = true;
      e.close_error = WinsockErrorFromErrno(error);
    }
    NoteRecv(e, flags, false, false);
    // Linux answers an urgent read with EINVAL once no urgent byte is left, as after
    // ordinary reads went past the mark; nothing failed, there is just nothing to read.
    if ((flags & kMsgOob) && error == EINVAL && e.is_stream && !e.oob_inline) {
      return Fail(kWsaEWouldBlock);
    }
    return FailErrno(error);
  }
  if (from) {
    *from = sa_length >= sizeof sa ? FromSockaddr(sa) : SockAddrIn{};
  }
  // A datagram longer than the call could take was cut short.
  if (!e.is_stream && static_cast<size_t>(n) > call_length) {
    NoteRecv(e, flags, false, false);
    return Fail(kWsaEMsgSize);
  }
  // A buffer sized to what FIONREAD counted is full by construction; that alone says
  // nothing more is waiting.
  const bool took_all_counted =
      e.is_stream && !(flags & kMsgOob) && e.counted_waiting >= 0 && n == e.counted_waiting;
  NoteRecv(e, flags, length > 0 && n == length && !took_all_counted,
           e.is_stream && n == 0 && length > 0);
  return static_cast<int32_t>(n);
}

int32_t SendFrom(SocketEntry& e, const void* data, int32_t length, int32_t flags,
                 const SockAddrIn* to) {
  if (length < 0 || (length > 0 && !data)) return Fail(kWsaEFault);
  std::optional<int> linux_flags = TranslateSendFlags(flags);
  if (!linux_flags) return Fail(kWsaEOpNotSupp);
  if (e.is_stream && (e.phase == StreamPhase::kFresh || e.phase == StreamPhase::kListening)) {
    return Fail(kWsaENotConn);
  }
  sockaddr_in sa{};
  if (to) sa = ToSockaddr(*to);
  const bool addressed = to && !e.is_stream;
  const FaultPoint point = addressed ? FaultPoint::kSendTo : FaultPoint::kSend;
  ssize_t n = RetryOnEintr([&] {
    if (int injected = InjectedFailure(point)) {
      errno = injected;
      return ssize_t{-1};
    }
    const size_t call_length = InjectedLimit(point, static_cast<size_t>(length));
    return addressed ? sendto(e.fd, data, call_length, *linux_flags,
                              reinterpret_cast<const sockaddr*>(&sa), sizeof sa)
                     : send(e.fd, data, call_length, *linux_flags);
  });
  if (n < 0) {
    int error = errno;
    if (error == EAGAIN) {
      e.write_blocked = true;
      SyncInterest(e);
    }
    return FailErrno(error);
  }
  return static_cast<int32_t>(n);
}

// --- Options --------------------------------------------------------------------------

enum class OptionKind { kInt, kLinger, kTimeoutMs };

struct LinuxOption {
  int level;
  int name;
  OptionKind kind;
};

std::optional<LinuxOption> TranslateOption(int32_t level, int32_t option) {
  if (level == kSolSocket) {
    switch (option) {
      case kSoKeepAlive:
        return LinuxOption{SOL_SOCKET, SO_KEEPALIVE, OptionKind::kInt};
      case kSoBroadcast:
        return LinuxOption{SOL_SOCKET, SO_BROADCAST, OptionKind::kInt};
      case kSoLinger:
        return LinuxOption{SOL_SOCKET, SO_LINGER, OptionKind::kLinger};
      case kSoOobInline:
        return LinuxOption{SOL_SOCKET, SO_OOBINLINE, OptionKind::kInt};
      case kSoReuseAddr:
        // Linux's meaning of address reuse; never SO_REUSEPORT, which would let a second
        // listener share the port.
        return LinuxOption{SOL_SOCKET, SO_REUSEADDR, OptionKind::kInt};
      case kSoDontRoute:
        return LinuxOption{SOL_SOCKET, SO_DONTROUTE, OptionKind::kInt};
      case kSoRcvBuf:
        return LinuxOption{SOL_SOCKET, SO_RCVBUF, OptionKind::kInt};
      case kSoSndBuf:
        return LinuxOption{SOL_SOCKET, SO_SNDBUF, OptionKind::kInt};
      case kSoRcvTimeo:
        return LinuxOption{SOL_SOCKET, SO_RCVTIMEO, OptionKind::kTimeoutMs};
      case kSoSndTimeo:
        return LinuxOption{SOL_SOCKET, SO_SNDTIMEO, OptionKind::kTimeoutMs};
      case kSoTcpNoDelayAtSolSocket:
        return LinuxOption{IPPROTO_TCP, TCP_NODELAY, OptionKind::kInt};
      default:
        return std::nullopt;
    }
  }
  if (level == kIpProtoTcp && option == kTcpNoDelay) {
    return LinuxOption{IPPROTO_TCP, TCP_NODELAY, OptionKind::kInt};
  }
  return std::nullopt;
}

// The linger record the library passes: an on/off word, then the time in seconds.
struct LingerWords {
  uint16_t on;
  uint16_t seconds;
};
static_assert(sizeof(LingerWords) == 4);

}  // namespace

int32_t Socket(int32_t af, int32_t type, int32_t protocol) {
  if (af != kAfInet) return Fail(kWsaEAfNoSupport);
  if (type != kSockStream && type != kSockDgram) return Fail(kWsaESocktNoSupport);
  int expected_protocol = type == kSockStream ? kIpProtoTcp : kIpProtoUdp;
  if (protocol != 0 && protocol != expected_protocol) return Fail(kWsaEProtoNoSupport);
  std::optional<int32_t> handle = AllocateHandle();
  if (!handle) return Fail(kWsaEMfile);
  int linux_type = (type == kSockStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
  if (int injected = InjectedFailure(FaultPoint::kSocket)) return FailErrno(injected);
  int fd = socket(AF_INET, linux_type, protocol);
  if (fd < 0) return FailErrno(errno);
  Sockets().by_handle.emplace(*handle,
                              std::make_unique<SocketEntry>(*handle, fd, type == kSockStream));
  return *handle;
}

int Bind(int32_t handle, const SockAddrIn& address) {
  SocketEntry* e = FindOrFail(handle);
  if (!e) return -1;
  if (address.family != kAfInet) return Fail(kWsaEAfNoSupport);
  sockaddr_in sa = ToSockaddr(address);
  if (bind(e->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return FailErrno(errno);
  }
  SyncInterest(*e);
  return 0;
}

int Connect(int32_t handle, const SockAddrIn& address) {
  SocketEntry* e = FindOrFail(handle);
  if (!e) return -1;
  if (address.family != kAfInet) return Fail(kWsaEAfNoSupport);
  // Linux would take 0.0.0.0 for the local host; the library's callers mean "nowhere".
  if (address.addr_be == 0) return Fail(kWsaEAddrNotAvail);
  sockaddr_in sa = ToSockaddr(address);
  int result;
  if (int injected = InjectedFailure(FaultPoint::kConnect)) {
    errno = injected;
    result = -1;
  } else {
    result = connect(e->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  if (result == 0) {
    if (e->is_stream) {
      // A connect that completes at once is still reported, as the caller waits for it.
      e->phase = StreamPhase::kConnected;
      e->write_blocked = false;
      if (!e->from_accept && Wants(*e, FD_CONNECT)) PostEvent(*e, FD_CONNECT, 0);
      if (Wants(*e, FD_WRITE)) PostEvent(*e, FD_WRITE, 0);
      SyncInterest(*e);
    }
    return 0;
  }
  int error = errno;
  // An interrupted non-blocking connect carries on in the background; repeating it would
  // only report that it is already under way.
  if (error == EINTR) error = EINPROGRESS;
  if (e->is_stream && error == EINPROGRESS) {
    e->phase = StreamPhase::kConnecting;
    SyncInterest(*e);
  }
  return FailErrno(error, ErrnoContext::kConnect);
}

int Listen(int32_t handle, int32_t backlog) {
  SocketEntry* e = FindOrFail(handle);
  if (!e) return -1;
  if (!e->is_stream) return Fail(kWsaEOpNotSupp);
  // Linux queues a single connection for a backlog of 0, so a burst of clients would wait
  // seconds in SYN retries; 0 means "not chosen" and gets the largest queue instead.
  if (listen(e->fd, backlog == 0 ? SOMAXCONN : backlog) != 0) return FailErrno(errno);
  e->phase = StreamPhase::kListening;
  SyncInterest(*e);
  return 0;
}

int32_t Accept(int32_t handle, SockAddrIn* peer) {
  SocketEntry* e = FindOrFail(handle);
  if (!e) return -1;
  if (!e->is_stream) return Fail(kWsaEOpNotSupp);
  if (e->phase != StreamPhase::kListening) return Fail(kWsaEInval);
  e->accept_reenabled = true;
  sockaddr_in sa{};
  socklen_t sa_length = sizeof sa;
  int fd = RetryOnEintr([&] {
    if (int injected = InjectedFailure(FaultPoint::kAccept)) {
      errno = injected;
      return -1;
    }
    return accept4(e->fd, reinterpret_cast<sockaddr*>(&sa), &sa_length,
                   SOCK_CLOEXEC | SOCK_NONBLOCK);
  });
  if (fd < 0) {
    int error = errno;
    if (error == EMFILE || error == ENFILE) {
      e->accept_paused = PauseFor(*e, kAcceptRetryAfterDescriptorShortageMs);
      SyncInterest(*e);
    }
    return FailErrno(error, ErrnoContext::kAccept);
  }
  std::optional<int32_t> new_handle = AllocateHandle();
  if (!new_handle) {
    close(fd);
    return Fail(kWsaEMfile);
  }
  if (e->accept_paused) {
    // Taking a connection is what the pause waited for.
    e->accept_paused = false;
    SyncInterest(*e);
  }
  auto entry = std::make_unique<SocketEntry>(*new_handle, fd, true);
  entry->phase = StreamPhase::kConnected;
  entry->from_accept = true;
  entry->hwnd = e->hwnd;
  entry->msg = e->msg;
  entry->mask = e->mask;
  entry->awaiting_adoption = e->mask != 0;
  entry->oob_inline = e->oob_inline;  // the kernel copies the listener's options
  entry->may_linger = e->may_linger;
  Sockets().by_handle.emplace(*new_handle, std::move(entry));
  if (peer) *peer = FromSockaddr(sa);
  return *new_handle;
}

int GetSockName(int32_t handle, SockAddrIn* address) {
  SocketEntry* e = FindOrFail(handle);
  if (!e) return -1;
  if (!address) return Fail(kWsaEFault);
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (getsockname(e->fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    return FailErrno(errno);
  }
  *address = FromSockaddr(sa);
  return 0;
}

int GetPeerName(int32_t handle, SockAddrIn* address) {
  SocketEntry* e = FindOrFail(handle);
  if (!e) return -1;
  if (!address) return Fail(kWsaEFault);
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (getpeername(e->fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    return FailErrno(errno);
  }
  *address = FromSockaddr(sa);
  return 0;
}

int32_t Send(int32_t handle, const void* data, int32_t length, int32_t flags) {
  SocketEntry* e = FindOrFail(handle);
  if (!e) return -1;
  return SendFrom(*e, data, length, flags, nullptr);
}

int32_t SendTo(int32_t handle, const void* data, int32_t length, int32_t flags,
               const SockAddrIn& to) {
  SocketEntry* e = FindOrFail(handle);
  if (!e) return -1;
  if (to.family != kAfInet) return Fail(kWsaEAfNoSupport);
  if (to.addr_be == 0) return Fail(kWsaEAddrNotAvail);
  return SendFrom(*e, data, length, flags, &to);
}

int32_t Recv(int32_t handle, void* buffer, int32_t length, int32_t flags) {
  SocketEntry* e = FindOrFail(handle);
  if (!e) return -1;
  return ReceiveInto(*e, buffer, length, flags, nullptr);
}

int32_t RecvFrom(int32_t handle, void* buffer, int32_t length, int32_t flags, SockAddrIn* from) {
  SocketEntry* e = FindOrFail(handle);
  if (!e) return -1;
  SockAddrIn ignored;
  return ReceiveInto(*e, buffer, length, flags, from ? from : &ignored);
}

int IoctlFionread(int32_t handle, uint32_t* count) {
  SocketEntry* e = FindOrFail(handle);
  if (!e) return -1;
  if (!count) return Fail(kWsaEFault);
  int64_t waiting = e->is_stream ? StreamBytesWaiting(*e) : NextDatagramSize(e->fd);
  if (waiting < 0) return FailErrno(errno);
  *count = static_cast<uint32_t>(waiting);
  if (e->is_stream) e->counted_waiting = static_cast<int32_t>(std::min<int64_t>(waiting, INT32_MAX));
  // The reader looked: when it finds nothing, the FD_READ it was handling is used up
  // and the next one comes from the poll.
  e->read_reenabled = true;
  if (waiting == 0) e->last_recv_full = false;
  if (e->read_paused) {
    e->read_paused = false;
    if (e->read_posts == 0) SyncInterest(*e);
  }
  return 0;
}

int GetSockOpt(int32_t handle, int32_t level, int32_t option, void* value, int32_t* length) {
  SocketEntry* e = FindOrFail(handle);
  if (!e) return -1;
  if (!value || !length || *length < 4) return Fail(kWsaEFault);
  std::optional<LinuxOption> target = TranslateOption(level, option);
  if (!target) return Fail(kWsaENoProtoOpt);
  int32_t result = 0;
  switch (target->kind) {
    case OptionKind::kInt: {
      int v = 0;
      socklen_t l = sizeof v;
      if (getsockopt(e->fd, target->level, target->name, &v, &l) != 0) return FailErrno(errno);
      result = v;
      break;
    }
    case OptionKind::kLinger: {
      linger lg{};
      socklen_t l = sizeof lg;
      if (getsockopt(e->fd, target->level, target->name, &lg, &l) != 0) return FailErrno(errno);
      LingerWords words{static_cast<uint16_t>(lg.l_onoff ? 1 : 0),
                        static_cast<uint16_t>(lg.l_linger)};
      std::memcpy(&result, &words, sizeof result);
      break;
    }
    case OptionKind::kTimeoutMs: {
      timeval tv{};
      socklen_t l = sizeof tv;
      if (getsockopt(e->fd, target->level, target->name, &tv, &l) != 0) return FailErrno(errno);
      int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
      result = static_cast<int32_t>(ms > INT32_MAX ? INT32_MAX : ms);
      break;
    }
  }
  std::memcpy(value, &result, sizeof result);
  *length = 4;
  return 0;
}

int SetSockOpt(int32_t handle, int32_t level, int32_t option, const void* value, int32_t length) {
  SocketEntry* e = FindOrFail(handle);
  if (!e) return -1;
  if (!value || length < 4) return Fail(kWsaEFault);
  std::optional<LinuxOption> target = TranslateOption(level, option);
  if (!target) return Fail(kWsaENoProtoOpt);
  int32_t raw;
  std::memcpy(&raw, value, sizeof raw);
  auto set = [&](const void* linux_value, socklen_t linux_length) {
    if (int injected = InjectedFailure(FaultPoint::kSetSockOpt)) {
      errno = injected;
      return -1;
    }
    return setsockopt(e->fd, target->level, target->name, linux_value, linux_length);
  };
  int result = 0;
  switch (target->kind) {
    case OptionKind::kInt: {
      int v = raw;
      result = set(&v, sizeof v);
      break;
    }
    case OptionKind::kLinger: {
      LingerWords words;
      std::memcpy(&words, value, sizeof words);
      linger lg{};
      lg.l_onoff = words.on != 0 ? 1 : 0;
      lg.l_linger = words.seconds;
      result = set(&lg, sizeof lg);
      break;
    }
    case OptionKind::kTimeoutMs: {
      if (raw < 0) return Fail(kWsaEInval);
      timeval tv{};
      tv.tv_sec = raw / 1000;
      tv.tv_usec = (raw % 1000) * 1000;
      result = set(&tv, sizeof tv);
      break;
    }
  }
  if (result != 0) return FailErrno(errno);
  if (target->level == SOL_SOCKET && target->name == SO_LINGER) e->may_linger = true;
  if (target->level == SOL_SOCKET && target->name == SO_OOBINLINE) {
    // Urgent data in line arrives as ordinary data: no FD_OOB, no EPOLLPRI interest.
    e->oob_inline = raw != 0;
    SyncInterest(*e);
  }
  return 0;
}

int Shutdown(int32_t handle, int32_t how) {
  SocketEntry* e = FindOrFail(handle);
  if (!e) return -1;
  int linux_how;
  switch (how) {
    case kSdReceive:
      linux_how = SHUT_RD;
      break;
    case kSdSend:
      linux_how = SHUT_WR;
      break;
    case kSdBoth:
      linux_how = SHUT_RDWR;
      break;
    default:
      return Fail(kWsaEInval);
  }
  if (shutdown(e->fd, linux_how) != 0) return FailErrno(errno);
  // Our own shutdown is not the peer's close: the reading side stops reporting, and a
  // socket shut both ways polls as hung up, so it leaves the epoll set.
  if (how != kSdSend) e->shut_rd = true;
  if (how != kSdReceive) e->shut_wr = true;
  SyncInterest(*e);
  return 0;
}

int CloseSocket(int32_t handle) {
  if (!t_sockets_storage) return Fail(kWsaENotSock);
  auto it = t_sockets_storage->by_handle.find(handle);
  if (it == t_sockets_storage->by_handle.end()) return Fail(kWsaENotSock);
  std::unique_ptr<SocketEntry> entry = std::move(it->second);
  t_sockets_storage->by_handle.erase(it);
  StopWatching(*entry);
  // close() with lingering on would block the thread for the linger time; off, it
  // returns at once and the kernel still delivers what is queued. Only a socket that
  // had lingering set (or came from a listener that had) can have it on.
  linger lg{};
  socklen_t l = sizeof lg;
  if (entry->may_linger && getsockopt(entry->fd, SOL_SOCKET, SO_LINGER, &lg, &l) == 0 &&
      lg.l_onoff) {
    linger off{};
    setsockopt(entry->fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  }
  // The close is not retried on EINTR: Linux has released the descriptor even then, and
  // its number may already belong to someone else.
  entry.reset();
  return 0;
}

int AsyncSelect(int32_t handle, uint32_t hwnd, uint32_t msg, uint32_t mask) {
  SocketEntry* e = FindOrFail(handle);
  if (!e) return -1;
  if (mask & ~kAllNetworkEvents) return Fail(kWsaEInval);
  MessageWindow* window = MessageWindow::FromHandle(hwnd);
  if (!window || mask == 0) {
    e->hwnd = e->msg = e->mask = 0;
    e->awaiting_adoption = false;
    SyncInterest(*e);
    return window ? 0 : Fail(kWsaNotInitialised);
  }
  e->hwnd = hwnd;
  e->msg = msg;
  e->mask = mask;
  e->awaiting_adoption = false;
  AnnounceWhatHolds(*e, AnnounceReason::kSelection);
  return 0;
}

int AnnounceAdoptedSocket(int32_t handle) {
  SocketEntry* e = FindOrFail(handle);
  if (!e) return -1;
  if (!e->from_accept) return Fail(kWsaEInval);
  if (!e->awaiting_adoption) return 0;
  if (!MessageWindow::FromHandle(e->hwnd)) return Fail(kWsaNotInitialised);
  e->awaiting_adoption = false;
  AnnounceWhatHolds(*e, AnnounceReason::kAdoption);
  return 0;
}

void ShutdownSocketsForThread() {
  if (!t_sockets_storage) return;
  std::vector<int32_t> handles;
  handles.reserve(Sockets().by_handle.size());
  for (const auto& [handle, entry] : Sockets().by_handle) handles.push_back(handle);
  for (int32_t handle : handles) (void)CloseSocket(handle);
}

int DescriptorForTesting(int32_t handle) {
  SocketEntry* e = Find(handle);
  return e ? e->fd : -1;
}

int SocketCountForTesting() {
  return t_sockets_storage ? static_cast<int>(t_sockets_storage->by_handle.size()) : 0;
}

}  // namespace KorvexLib

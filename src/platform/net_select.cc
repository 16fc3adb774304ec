#include "platform/net_select.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/message_window.h"
#include "platform/net.h"
#include "platform/net_errors.h"
#include "platform/winsock_codes.h"

namespace KorvexLib {
namespace net_internal {
namespace {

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

void OnNotificationDispatched(uint32_t msg, int32_t wparam, int32_t lparam);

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

}  // namespace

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
    e.read.posts = e.oob_posts = e.accept.posts = e.connect_posts = 0;
    e.posts_hwnd = e.hwnd;
  }
  switch (event) {
    case FD_READ:
      e.read.Posted();
      e.last_recv_full = false;
      break;
    case FD_OOB:
      ++e.oob_posts;
      break;
    case FD_ACCEPT:
      e.accept.Posted();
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

namespace {

// With `read_dispatched`, the interest once the FD_READ now outstanding was dispatched
// and read: what a socket that has just been given one asks for again within the pass.
uint32_t DesiredInterest(const SocketEntry& e, bool read_dispatched = false) {
  if (e.mask == 0 || e.awaiting_adoption || e.interest_failed) return 0;
  const bool read_posted = e.read.posts != 0 && !read_dispatched;
  uint32_t bits = 0;
  if (!e.is_stream) {
    if ((e.mask & FD_READ) && !read_posted && !e.read.paused && !e.shut_rd) bits |= EPOLLIN;
    if ((e.mask & FD_WRITE) && e.write_blocked) bits |= EPOLLOUT;
    return bits;
  }
  switch (e.phase) {
    case StreamPhase::kConnecting:
      // Completion is watched whatever the mask: the socket must learn that it is
      // connected to start reporting reads, writes and the close.
      return EPOLLOUT;
    case StreamPhase::kListening:
      if ((e.mask & FD_ACCEPT) && e.accept.posts == 0 && !e.accept.paused) bits |= EPOLLIN;
      return bits;
    case StreamPhase::kConnected:
      break;
    default:
      return 0;
  }
  // Nothing on the reading side while FD_CONNECT is outstanding: the handler of the
  // connection must run before any data or close of it is reported.
  if (!e.peer_closed && !e.shut_rd && e.connect_posts == 0) {
    if ((e.mask & FD_READ) && !read_posted && !e.read.paused) {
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

}  // namespace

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
    // A socket watched for the first time with an FD_READ already posted (an adopted
    // connection whose data came with it) wants to read again as soon as that is
    // handled; the kernel watches for it from the start instead of a second call then.
    const uint32_t soon = e.read.posts != 0 ? DesiredInterest(e, true) & ~want : 0;
    error = window->reactor().Watch(e.fd, want, &e, soon);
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

namespace {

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

}  // namespace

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

namespace {

// The reading side once the peer closed: data still waiting is announced with FD_READ,
// and FD_CLOSE comes only when the reads have drained it, so no byte is lost.
void AnnounceAfterPeerClose(SocketEntry& e) {
  if (e.read.posts || e.connect_posts || e.shut_rd || e.read.paused) return;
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
  if (e.read.posts || e.read.paused || e.shut_rd) return;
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
  if ((events & EPOLLIN) && e.read.posts == 0 && !e.read.paused && Wants(e, FD_READ) &&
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
      if ((events & EPOLLIN) && Wants(e, FD_ACCEPT) && e.accept.posts == 0 && !e.accept.paused) {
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
  e.read.paused = false;
  e.accept.paused = false;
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

}  // namespace

// Holds back the paused kinds of notification until the entry's deadline. False when
// there is no window to keep time (then there is nothing to post either).
bool PauseFor(SocketEntry& e, uint64_t delay_ms) {
  MessageWindow* window = MessageWindow::FromHandle(e.hwnd);
  if (!window) return false;
  window->reactor().SetDeadline(&e, MonotonicMs() + delay_ms);
  e.deadline_hwnd = e.hwnd;
  return true;
}

void SocketEntry::OnIoReady(int, uint32_t events) {
  HandleReadiness(*this, events);
  SyncInterest(*this);
}

void SocketEntry::OnDeadline() {
  deadline_hwnd = 0;
  read.paused = false;
  accept.paused = false;
  if (is_stream && phase == StreamPhase::kConnected && peer_closed) AnnounceAfterPeerClose(*this);
  SyncInterest(*this);
}

namespace {

// After an FD_READ was dispatched: a recv that filled its buffer means more is waiting,
// so the next FD_READ is posted without asking epoll; otherwise interest is re-armed and
// the level-triggered poll reports what arrives. An FD_READ nobody acted on is reported
// again after a pause.
void AfterReadDispatched(SocketEntry& e) {
  bool reenabled = e.read.reenabled;
  bool more_waiting = e.is_stream && reenabled && e.last_recv_full;
  e.read.reenabled = false;
  if (!reenabled) {
    e.read.paused = PauseFor(e, kIgnoredNotificationRetryMs);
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
  SocketEntry* e = FindSocket(wparam);
  if (!e) return;  // closed since it was posted
  switch (static_cast<uint32_t>(lparam) & 0xFFFF) {
    case FD_READ:
      if (e->read.posts && --e->read.posts == 0) AfterReadDispatched(*e);
      break;
    case FD_OOB:
      if (e->oob_posts) --e->oob_posts;
      break;
    case FD_ACCEPT:
      if (e->accept.posts && --e->accept.posts == 0) {
        if (!e->accept.reenabled && !e->accept.paused) {
          e->accept.paused = PauseFor(*e, kIgnoredNotificationRetryMs);
        }
        e->accept.reenabled = false;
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

}  // namespace

void NoteRecv(SocketEntry& e, int32_t flags, bool filled_buffer, bool end_of_stream) {
  if (flags & kMsgOob) {
    e.oob_armed = true;
    if (e.oob_posts == 0) SyncInterest(e);
    return;
  }
  e.read.reenabled = true;
  e.read.paused = false;
  e.last_recv_full = filled_buffer && !(flags & kMsgPeek);
  e.counted_waiting = -1;
  if (end_of_stream) e.peer_closed = true;
  if (e.read.posts == 0) {
    if (e.is_stream && e.peer_closed) AnnounceAfterPeerClose(e);
    SyncInterest(e);
  }
}

}  // namespace net_internal

using namespace net_internal;

int AsyncSelect(int32_t handle, uint32_t hwnd, uint32_t msg, uint32_t mask) {
  SocketEntry* e = FindSocketOrFail(handle);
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
  SocketEntry* e = FindSocketOrFail(handle);
  if (!e) return -1;
  if (!e->from_accept) return Fail(kWsaEInval);
  if (!e->awaiting_adoption) return 0;
  if (!MessageWindow::FromHandle(e->hwnd)) return Fail(kWsaNotInitialised);
  e->awaiting_adoption = false;
  AnnounceWhatHolds(*e, AnnounceReason::kAdoption);
  return 0;
}

}  // namespace KorvexLib

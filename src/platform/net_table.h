// The thread's socket table: one entry per open socket, found by its 32-bit handle, with
// the descriptor and every piece of selection state the notification emulation keeps.
// Private to the platform's socket files (net.cc, net_select.cc, net_table.cc); the
// library sees only net.h. Everything here belongs to the calling thread.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/net_errors.h"
#include "platform/reactor.h"
#include "platform/unique_fd.h"

namespace KorvexLib::net_internal {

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

// A notification that a call re-enables: FD_READ (by recv or FIONREAD) and FD_ACCEPT (by
// accept). Both are counted while posted, both note whether their re-enabling call came
// since the last one was posted, and both can be held back until the entry's deadline:
// after a notification nobody acted on, and the listener after accept ran out of
// descriptors.
struct ReenabledNotification {
  uint32_t posts = 0;  // posted and not yet dispatched
  bool reenabled : 1 = false;
  bool paused : 1 = false;

  void Posted() {
    ++posts;
    reenabled = false;
  }
};

// One open socket of the thread: its descriptor, its selection and what is outstanding.
// There is one per connection and a thread may hold many thousands, so its flags are
// single bits.
class SocketEntry final : public Reactor::IoHandler, public Reactor::DeadlineClient {
 public:
  SocketEntry(int32_t handle_in, int fd_in, bool is_stream_in)
      : handle(handle_in), descriptor(fd_in), fd(fd_in), is_stream(is_stream_in) {}

  // Both in net_select.cc, with the rest of the notification rules.
  void OnIoReady(int, uint32_t events) override;
  void OnDeadline() override;

  const int32_t handle;
  UniqueFd descriptor;  // closed when the entry goes
  const int fd;
  const bool is_stream;
  bool is_ipv6 : 1 = false;  // AF_INET6; an IPv4 endpoint is reached at its v4-mapped address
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
  ReenabledNotification read;
  ReenabledNotification accept;
  uint32_t oob_posts = 0;
  uint32_t connect_posts = 0;

  // Whether the last recv filled the caller's whole buffer: then more is probably
  // waiting, and the next FD_READ is posted without asking epoll.
  bool last_recv_full : 1 = false;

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

// The next unused handle of the thread, or nullopt once all 2^31-1 were handed out.
std::optional<int32_t> AllocateHandle();
// Takes ownership of a new entry under its handle.
void AddSocket(std::unique_ptr<SocketEntry> entry);
// Takes the entry out of the table; null when the handle names none.
std::unique_ptr<SocketEntry> RemoveSocket(int32_t handle);
// Looking a handle up never makes the table: null when there is none or no entry.
SocketEntry* FindSocket(int32_t handle);
// As FindSocket, setting 10038 when there is no such socket.
SocketEntry* FindSocketOrFail(int32_t handle);
// Handles of every open socket, a snapshot to walk while closing them.
std::vector<int32_t> SocketHandles();
int SocketCount();

// Sets the last error and returns -1, the failure of every socket routine.
int Fail(int error);
int FailErrno(int errno_value, ErrnoContext context = ErrnoContext::kGeneral);

}  // namespace KorvexLib::net_internal

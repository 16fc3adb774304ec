// The asynchronous-selection emulation: what each socket of the thread posts to its
// window and when, the epoll interest that follows from it, and how dispatch and the
// re-enabling calls bring each notification back. Private to the platform's socket
// files; the rules the library relies on are the ones net.h states for AsyncSelect.
#pragma once

#include <cstdint>

#include "platform/net_table.h"

namespace KorvexLib::net_internal {

// Whether the selection asks for `event` now (an accepted socket asks for nothing until
// it is adopted).
bool Wants(const SocketEntry& e, uint32_t event);
// Posts `event` with `error` to the socket's window and counts it as outstanding.
void PostEvent(SocketEntry& e, uint32_t event, int error);
// Brings the epoll interest in line with the selection and what is outstanding; a
// socket the thread cannot watch has the failure posted as its own.
void SyncInterest(SocketEntry& e);
// Takes the socket out of its reactor: no interest, no deadline.
void StopWatching(SocketEntry& e);
// Holds back the paused kinds of notification for `delay_ms`. False without a window.
bool PauseFor(SocketEntry& e, uint64_t delay_ms);
// After a recv or recvfrom on the socket (even a failed one): re-enables what it
// re-enables and posts what still holds.
void NoteRecv(SocketEntry& e, int32_t flags, bool filled_buffer, bool end_of_stream);
// TCP: bytes a recv can return now (past the urgent mark), or -1 with errno.
int64_t StreamBytesWaiting(SocketEntry& e);
// UDP: size of the next datagram, consuming empty ones at the head.
int64_t NextDatagramSize(int fd);

}  // namespace KorvexLib::net_internal

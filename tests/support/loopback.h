// A TCP listener on 127.0.0.1 (or ::1) made with the system's own calls, outside the library, so
// what it accepts is what really crossed loopback: the peer that tests, benchmarks and
// fuzzers point a socket at.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace KorvexLib {

struct LoopbackListenOptions {
  int backlog = 16;
  uint16_t port = 0;           // 0: one the system picks
  bool nonblocking = false;    // for an epoll loop or a bounded accept
  bool reuse_address = false;  // SO_REUSEADDR, to listen again on a port just closed
  int receive_buffer = 0;      // SO_RCVBUF before listening (0: the system's), which
                               // connections it accepts inherit
  bool ipv6 = false;           // on ::1 instead of 127.0.0.1
};

// The listening descriptor (the caller's to close) and its port; fd -1 when any step
// failed, with errno telling why.
struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
};

// 127.0.0.1 or ::1 with `port` in `storage`; the length of what was filled in.
socklen_t LoopbackAddress(uint16_t port, bool ipv6, sockaddr_storage* storage);

LoopbackListener ListenOnLoopback(const LoopbackListenOptions& options = {});

// Why this machine cannot run tests on ::1 (no IPv6 socket, or ::1 cannot be bound), or
// empty when it can.
std::string NoIPv6LoopbackReason();

}  // namespace KorvexLib

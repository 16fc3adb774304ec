// Which process serves a loopback port. A test server started on a port that was free a
// moment ago can lose it to another process before it binds; that process then answers
// on the port while the server gives up, so "the port answers" alone does not prove the
// server is ready.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace KorvexLib {

enum class PortKind { kTcpListening, kUdp };

// Whether process `pid` holds a socket bound to `port` of the given kind (any address).
bool ProcessHoldsPort(pid_t pid, PortKind kind, uint16_t port);

}  // namespace KorvexLib

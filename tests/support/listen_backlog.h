// What Linux holds for a TCP listener's queue, read back from the kernel rather than
// from what a program says it asked for.
#pragma once

namespace KorvexLib {

// The backlog Linux holds for the TCP listener on `port` (sk_max_ack_backlog, which the
// socket-diagnostics interface reports as the write queue of a listener); -1 if none.
int ListenBacklog(int port);

// net.core.somaxconn: the largest backlog Linux grants; -1 if it cannot be read.
int SoMaxConn();

}  // namespace KorvexLib

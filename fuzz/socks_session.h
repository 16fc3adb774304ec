// Drives one SOCKS session of a kxSocket from fuzzer input: the socket connects through
// a proxy that is a loopback listener of this process, and the input says what that
// proxy sends back, cut into segments at arbitrary places, with ticks of the library's
// clock between them and an orderly close, a reset or nothing at the end. Whatever
// arrives, the socket must not crash, read out of bounds or hang, and once it is closed
// it must leave nothing behind on the message window.
//
// Input: byte 0 holds the settings (bit 0 BIND, bit 1 user name and password set, bits
// 2-3 how the proxy ends, bit 4 SOCKSTimeout 0 instead of 2, bit 5 SOCKSRemoteDNS with
// the destination given by name, so the request carries it and SOCKS5 replies may name
// their address by a name or an IPv6 address; bit 6 the destination given as the IPv6
// address ::1 instead, an ATYP 4 request, whose replies are read by their address type
// too, and which SOCKS4 refuses before sending). Then a stream of commands:
// a byte with the high bit set is one tick; otherwise its low six bits plus one are the
// length of the segment of proxy bytes that follows.
#pragma once

#include <korvex/korvex.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace KorvexLib {

// Runs the session for `version` (SOCKS_V4 or SOCKS_V5); aborts when an invariant breaks.
void RunSocksSession(int32_t version, const uint8_t* data, std::size_t size);

}  // namespace KorvexLib

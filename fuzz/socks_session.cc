/*
 * Plays both ends of a proxied connection in one thread: a kxSocket is set up from the first input
 * byte and opened, the accepted descriptor acts as the proxy, and the remaining bytes are replayed
 * through it. Each segment is sent, pumped and followed by a drain, so the socket reacts to one
 * piece before the next arrives. The session then ends, ticks run, and the socket must close
 * completely.
 */
#include "socks_session.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "fuzz_loopback.h"

namespace KorvexLib {
namespace {

using fuzz::Broken;
using fuzz::kPumpRounds;
using fuzz::TickAndPump;

constexpr int kEndTicks = 4;

// What the socket sent to the proxy is read and dropped, so its buffers never fill.
void Drain(int fd) {
  char sink[4096];
  for (int round = 0; round < kPumpRounds; ++round) {
    if (recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) return;
  }
}

}  // namespace

void RunSocksSession(int32_t version, const uint8_t* data, std::size_t size) {
  if (size == 0) return;
  // The shared raw listener plays the proxy.
  const uint16_t proxy_port = fuzz::TheListener().port;
  const uint8_t settings = data[0];
  {
    Ref<kxSocket> socket = kxSocket::Create();
    socket->UseSOCKS(kTrue);
    socket->SOCKSHost(u"127.0.0.1");
    socket->SOCKSPort(proxy_port);
    socket->SOCKSProtocol(version);
    socket->SOCKSMethod((settings & 1) ? SOCKSBind : SOCKSConnect);
    socket->SOCKSTimeout((settings & 16) ? 0 : 2);
    socket->ConnectionTimeout(3);
    if (settings & 2) {
      socket->SOCKSUserName(u"user");
      socket->SOCKSPassWord(u"pass");
    }
    const bool ipv6 = (settings & 64) != 0;
    // The IPv6 bit wins when both are set, so 0x60 opens ::1 and leaves remote DNS alone.
    const bool by_name = !ipv6 && (settings & 32) != 0;
    if (by_name) socket->SOCKSRemoteDNS(kTrue);
    // A client that answers at once: data once the proxy has handed over.
    socket->Events().Opened = [&](const std::u16string&, int32_t, const std::u16string&, int32_t,
                                  VariantBool) { socket->wsSend(Variant(u"hello")); };
    if (socket->wsOpen(ipv6 ? u"::1" : by_name ? u"fuzz.test" : u"127.0.0.1", 80) != 1) {
      Broken("the open did not start");
    }

    int peer = fuzz::AcceptBounded();
    if (peer < 0) Broken("the proxy connection never came");
    for (int round = 0; round < kPumpRounds && socket->State() == Sck_Connecting; ++round) {
      PumpRounds(1);
    }

    for (std::size_t i = 1; i < size;) {
      const uint8_t command = data[i++];
      if (command & 0x80) {
        TickAndPump();
        continue;
      }
      // Command 0x05 asks for 6 bytes; with only 4 left it sends 4, and as the very last byte it
      // sends none and ends the loop.
      std::size_t length = static_cast<std::size_t>(command & 0x3f) + 1;
      if (length > size - i) length = size - i;
      if (length == 0) break;
      // The socket may already have dropped the connection over a bad reply, so a failed send just
      // ends the replay, and MSG_NOSIGNAL keeps SIGPIPE from killing the process.
      if (send(peer, data + i, length, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
      i += length;
      PumpPending();
      Drain(peer);
    }

    const int ending = (settings >> 2) & 3;
    if (ending == 1 || ending == 2) {
      fuzz::CloseFd(peer, ending == 2);
      // Keeps the last CloseFd from closing a descriptor number that may have been reused.
      peer = -1;
    }
    PumpPending();
    for (int tick = 0; tick < kEndTicks; ++tick) TickAndPump();
    socket->wsClose();
    PumpPending();
    if (socket->SocketHandle() != -1) Broken("the socket kept its handle after wsClose");
    if (socket->State() != Sck_Closed) Broken("the socket is not closed after wsClose");
    fuzz::CloseFd(peer, false);
  }
  fuzz::CheckNothingLeft();
}

}  // namespace KorvexLib

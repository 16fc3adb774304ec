#include "socks_session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "platform/message_window.h"
#include "platform/net.h"
#include "runtime/library.h"

namespace KorvexLib {
namespace {

// Rounds of the message loop allowed for each wait; every wait is bounded by them.
constexpr int kPumpRounds = 64;
constexpr int kEndTicks = 4;

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "socks session invariant broken: %s\n", what);
  std::abort();
}

struct Proxy {
  int listen_fd = -1;
  uint16_t port = 0;
};

// One listener for the whole run; each input takes one connection from it.
const Proxy& TheProxy() {
  static const Proxy proxy = [] {
    Proxy p;
    p.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (p.listen_fd < 0 ||
        bind(p.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(p.listen_fd, 16) != 0 ||
        getsockname(p.listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      Broken("cannot listen on 127.0.0.1");
    }
    p.port = ntohs(address.sin_port);
    return p;
  }();
  return proxy;
}

MessageWindow& Window() {
  static MessageWindow* window = [] {
    EnsureLibraryStarted();
    MessageWindow* w = MessageWindow::Current();
    if (!w) Broken("no message window");
    // Only the input's own ticks count time.
    w->KillTimer(kTickTimerId);
    return w;
  }();
  return *window;
}

void Pump() {
  for (int round = 0; round < 4; ++round) Window().PumpPending();
}

void Tick() {
  Window().Send(WM_TIMER, static_cast<int32_t>(kTickTimerId), 0);
  Pump();
}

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
  MessageWindow& window = Window();
  const Proxy& proxy = TheProxy();
  const uint8_t settings = data[0];
  {
    Ref<kxSocket> socket = kxSocket::Create();
    socket->UseSOCKS(kTrue);
    socket->SOCKSHost(u"127.0.0.1");
    socket->SOCKSPort(proxy.port);
    socket->SOCKSProtocol(version);
    socket->SOCKSMethod((settings & 1) ? SOCKSBind : SOCKSConnect);
    socket->SOCKSTimeout((settings & 16) ? 0 : 2);
    socket->ConnectionTimeout(3);
    if (settings & 2) {
      socket->SOCKSUserName(u"user");
      socket->SOCKSPassWord(u"pass");
    }
    // A client that answers at once: data once the proxy has handed over.
    socket->Events().Opened = [&](const std::u16string&, int32_t, const std::u16string&, int32_t,
                                  VariantBool) { socket->wsSend(Variant(u"hello")); };
    if (socket->wsOpen(u"127.0.0.1", 80) != 1) Broken("the open did not start");

    int peer = -1;
    for (int round = 0; round < kPumpRounds && peer < 0; ++round) {
      peer = accept4(proxy.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (peer < 0) window.PumpOnce(1);
    }
    if (peer < 0) Broken("the proxy connection never came");
    for (int round = 0; round < kPumpRounds && socket->State() == Sck_Connecting; ++round) {
      window.PumpOnce(1);
    }

    for (std::size_t i = 1; i < size;) {
      const uint8_t command = data[i++];
      if (command & 0x80) {
        Tick();
        continue;
      }
      std::size_t length = static_cast<std::size_t>(command & 0x3f) + 1;
      if (length > size - i) length = size - i;
      if (length == 0) break;
      if (send(peer, data + i, length, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
      i += length;
      Pump();
      Drain(peer);
    }

    switch ((settings >> 2) & 3) {
      case 1:
        close(peer);
        peer = -1;
        break;
      case 2: {
        linger reset{1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(peer);
        peer = -1;
        break;
      }
      default:
        break;
    }
    Pump();
    for (int tick = 0; tick < kEndTicks; ++tick) Tick();
    socket->wsClose();
    Pump();
    if (socket->SocketHandle() != -1) Broken("the socket kept its handle after wsClose");
    if (socket->State() != Sck_Closed) Broken("the socket is not closed after wsClose");
    if (peer >= 0) close(peer);
  }
  Pump();
  if (!window.PropsForTesting().empty()) Broken("the session left keys on the message window");
  if (SocketCountForTesting() != 0) Broken("the session left a socket open");
}

}  // namespace KorvexLib

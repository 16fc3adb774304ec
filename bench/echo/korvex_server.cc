// The Korvex peer of bench_echo: an echo server on one thread, written against the C++
// API as a client program would write one. Each accepted connection gets a kxSocket of
// its own whose DataRead sends back what arrived. Prints `listening <port>` on stderr
// and serves until it is killed. With --ipv6 it listens dual-stack, so ::1 reaches it.
#include <korvex/korvex.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

using namespace KorvexLib;

namespace {

// A burst of a thousand connects must not wait in SYN retries behind a short queue.
constexpr int32_t kAcceptQueue = 4096;

}  // namespace

int main(int argc, char** argv) {
  std::unordered_map<kxSocket*, Ref<kxSocket>> connections;
  Ref<kxSocket> listener = kxSocket::Create();
  listener->AcceptQueue(kAcceptQueue);
  if (argc > 1 && std::strcmp(argv[1], "--ipv6") == 0) listener->DualStack(kTrue);
  listener->Events().AcceptConnection = [&](const std::u16string&, int32_t, int32_t id) {
    Ref<kxSocket> socket = kxSocket::Create();
    kxSocket* self = socket.get();
    socket->Events().DataRead = [self](int32_t length, kxSocketReadDataEnum, intptr_t,
                                       SafeArray& data, VariantBool) {
      // Ping-pong peers never leave a reply unread, so the kernel always has room for
      // one; a short send would stall the measurement, and is reported instead.
      if (self->wsSend(Variant(), SendNormal, data.bytes().data(), length) != length) {
        std::fprintf(stderr, "bench_echo_korvex: a send took less than the data\n");
        std::exit(2);
      }
    };
    socket->Events().Closed = [&connections, self](auto&&...) { connections.erase(self); };
    if (socket->wsAccept(id) == 1) connections.emplace(self, std::move(socket));
  };
  const int32_t port = listener->wsBindListen(0);
  if (port <= 0) return 2;
  std::fprintf(stderr, "listening %d\n", port);
  Run();
  return 0;
}

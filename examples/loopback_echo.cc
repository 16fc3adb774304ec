// A TCP listener and a client on one thread: the client sends a line, the server
// echoes it back, the client prints it and closes, and the program ends. Nothing
// blocks; every step is an event delivered by the thread's message loop.
#include <korvex/korvex.h>
#include <korvex/text.h>

#include <cstdio>
#include <span>
#include <string>

using namespace KorvexLib;

int main() {
  Ref<kxSocket> listener = kxSocket::Create();
  Ref<kxSocket> server = kxSocket::Create();
  Ref<kxSocket> client = kxSocket::Create();

  // The listener hands each pending connection to a socket of our choosing.
  listener->Events().AcceptConnection = [&](const std::u16string&, int32_t, int32_t id) {
    server->wsAccept(id);
  };
  server->Events().DataRead = [&](int32_t length, kxSocketReadDataEnum, intptr_t,
                                  SafeArray& data, VariantBool) {
    std::span<const std::byte> received = data.bytes().first(length);
    server->wsSend(Variant(SafeArray::FromBytes({received.begin(), received.end()})));
  };

  std::string echoed;
  client->Events().Opened = [&](auto&&...) { client->wsSend(Variant(u"hello, korvex\n")); };
  client->Events().DataRead = [&](int32_t length, kxSocketReadDataEnum, intptr_t,
                                  SafeArray& data, VariantBool) {
    echoed.append(reinterpret_cast<const char*>(data.bytes().data()), length);
    if (echoed.back() == '\n') client->wsClose();
  };
  client->Events().Closed = [&](auto&&...) { Quit(); };
  client->Events().Error = [&](int32_t code, const std::u16string& text) {
    std::fprintf(stderr, "error %d: %s\n", code, ToUtf8(text).c_str());
    Quit();
  };

  int32_t port = listener->wsBindListen(0);  // 0: any free port
  if (port <= 0 || client->wsOpen(u"127.0.0.1", port) == 0) return 2;
  Run();
  std::printf("echoed: %s", echoed.c_str());
  return echoed.empty() ? 2 : 0;
}

/*
 * Connects sockets over loopback, once by address with an echo and once by name, pumping messages
 * on the test's own thread. Handlers are set before the open, so no early event is missed. Each
 * wait lasts at most three seconds; the expectations after it report what did not arrive.
 */
#include <korvex/korvex.h>
#include <gtest/gtest.h>
#include "platform/clock.h"
#include "platform/message_window.h"
#include <vector>
#include <string>
using namespace KorvexLib;
TEST(Smoke, EchoOverLoopback) {
  std::vector<std::string> log;
  std::string got;
  Ref<kxSocket> listener = kxSocket::Create();
  Ref<kxSocket> server = kxSocket::Create();
  Ref<kxSocket> client = kxSocket::Create();
  listener->Events().AcceptConnection = [&](const std::u16string&, int32_t, int32_t id) {
    log.push_back("accept");
    EXPECT_EQ(server->wsAccept(id), 1);
  };
  server->Events().Opened = [&](auto&&...) { log.push_back("server opened"); };
  server->Events().DataRead = [&](int32_t n, kxSocketReadDataEnum, intptr_t, SafeArray& data, VariantBool) {
    log.push_back("server read " + std::to_string(n));
    // Sends back just the first n bytes, whatever the array's length.
    server->wsSend(Variant(SafeArray::FromBytes(std::vector<std::byte>(data.bytes().begin(), data.bytes().begin()+n))));
  };
  client->Events().Opened = [&](auto&&...) { log.push_back("client opened"); client->wsSend(Variant(u"hello")); };
  client->Events().DataRead = [&](int32_t n, kxSocketReadDataEnum, intptr_t, SafeArray& data, VariantBool) {
    // TCP may split the text: pieces of 2 and 3 bytes give sizes 2 and 5, so the second one
    // closes.
    got.append(reinterpret_cast<const char*>(data.bytes().data()), n);
    if (got.size() >= 5) client->wsClose();
  };
  client->Events().Error = [&](int32_t c, const std::u16string& t) { log.push_back("error " + std::to_string(c) + ToUtf8(t)); };
  server->Events().Closed = [&](auto&&...) { log.push_back("server closed"); };
  // Port 0 lets the system pick a free port, which the call returns.
  int32_t port = listener->wsBindListen(0);
  ASSERT_GT(port, 0);
  EXPECT_EQ(client->wsOpen(u"127.0.0.1", port), 1);
  uint64_t end = MonotonicMs() + 3000;
  while (MonotonicMs() < end && !(got.size() >= 5 && client->State() == Sck_Closed && server->State() == Sck_Closed)) PumpOnce(10);
  EXPECT_EQ(got, "hello");
  for (auto& l : log) printf("%s\n", l.c_str());
  EXPECT_EQ(server->State(), Sck_Closed);
}
TEST(Smoke, ByName) {
  Ref<kxSocket> listener = kxSocket::Create();
  int32_t port = listener->wsBindListen(0);
  std::vector<int> states;
  Ref<kxSocket> client = kxSocket::Create();
  client->Events().StateChanged = [&](kxSocketState s) { states.push_back(s); };
  bool opened = false;
  client->Events().Opened = [&](auto&&...) { opened = true; };
  // Accepts nothing: the system completes the TCP handshake from the listen backlog, so the client
  // still opens.
  listener->Events().AcceptConnection = [&](auto&&...) {};
  // 0, not 1, because the name is looked up first and the connection starts while messages are
  // pumped.
  EXPECT_EQ(client->wsOpen(u"localhost", port), 0);
  uint64_t end = MonotonicMs() + 3000;
  while (MonotonicMs() < end && !opened) PumpOnce(10);
  EXPECT_TRUE(opened);
  for (int s : states) printf("%d ", s);
  printf("\n");
}

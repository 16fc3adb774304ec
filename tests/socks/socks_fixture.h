// What the SOCKS tests share: a client socket whose events are recorded as text, the tick
// sent by hand, and a snapshot of what the library keeps on the message window, so a test
// can check that a finished session left nothing behind.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <korvex/korvex.h>
#include <korvex/text.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/message_window.h"
#include "platform/net.h"
#include "runtime/library.h"
#include "support/scripted_proxy.h"
#include "support/socket_fixture.h"

namespace KorvexLib {

inline std::string Utf8(const std::u16string& text) { return ToUtf8(text); }

// A socket and everything it reported. The socket is the last member, so it is closed
// and destroyed while the records its handlers write to still exist.
struct RecordedClient {
  std::vector<std::string> events;
  std::vector<std::pair<int32_t, std::string>> errors;
  std::string data;
  // Called after an event was recorded, with its line, for tests that act inside events.
  std::function<void(const std::string&)> on_event;
  Ref<kxSocket> socket = kxSocket::Create();

  RecordedClient() {
    kxSocketEvents& e = socket->Events();
    e.StateChanged = [this](kxSocketState s) { Record("StateChanged " + std::to_string(s)); };
    e.Error = [this](int32_t code, const std::u16string& text) {
      errors.emplace_back(code, Utf8(text));
      Record("Error " + std::to_string(code) + " " + Utf8(text));
    };
    e.Opened = [this](const std::u16string& rip, int32_t rport, const std::u16string& lpeer,
                      int32_t lport, VariantBool from_listen) {
      Record("Opened " + Utf8(rip) + " " + std::to_string(rport) + " \"" + Utf8(lpeer) + "\" " +
             std::to_string(lport) + (from_listen ? " True" : " False"));
    };
    e.Closed = [this](auto&&...) { Record("Closed"); };
    e.Binded = [this](int32_t port, VariantBool remote) {
      Record("Binded " + std::to_string(port) + (remote ? " True" : " False"));
    };
    e.DataRead = [this](int32_t n, kxSocketReadDataEnum, intptr_t, SafeArray& array, VariantBool) {
      data.append(reinterpret_cast<const char*>(array.bytes().data()), static_cast<size_t>(n));
      Record("DataRead " + std::to_string(n));
    };
  }

  void Record(std::string line) {
    events.push_back(std::move(line));
    if (on_event) on_event(events.back());
  }
  bool Saw(const std::string& prefix) const {
    for (const std::string& e : events) {
      if (e.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // The codes of the Error events, in order.
  std::vector<int32_t> ErrorCodes() const {
    std::vector<int32_t> codes;
    for (const auto& [code, text] : errors) codes.push_back(code);
    return codes;
  }
  // Sets the proxy at 127.0.0.1:`port` for the next open.
  void UseProxy(uint16_t port, int32_t version, int32_t method = SOCKSConnect) {
    socket->UseSOCKS(kTrue);
    socket->SOCKSHost(u"127.0.0.1");
    socket->SOCKSPort(port);
    socket->SOCKSProtocol(version);
    socket->SOCKSMethod(method);
  }
};

// One second of the library's clock, sent by hand, and the messages it posted handled.
inline void TickAndRun() {
  Tick();
  MessageWindow::Current()->PumpPending();
}

// The socket fixture stops the tick's timer, so only the tests' own ticks count time,
// and checks at the end that nothing of the library is left. What the window holds at
// the start is kept too, to compare with in the middle of a test, before the same object
// opens again.
class SocksTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    window_ = MessageWindow::Current();
    ASSERT_NE(window_, nullptr);
    props_before_ = window_->PropsForTesting();
    sockets_before_ = SocketCountForTesting();
  }

  // The window's properties and the open sockets are as they were before the test: no
  // registration, tick subscription or time-out mark is left.
  void ExpectNothingLeft() {
    PumpFor(20);
    EXPECT_THAT(window_->PropsForTesting(), testing::UnorderedElementsAreArray(props_before_));
    EXPECT_EQ(SocketCountForTesting(), sockets_before_);
  }

  MessageWindow* window_ = nullptr;
  std::vector<std::pair<std::string, intptr_t>> props_before_;
  int sockets_before_ = 0;
};

// The socket went from connecting to the proxy through the negotiation to an Error with
// `code`, then closed: StateChanged 8 and 0, and no Opened or Closed.
inline void ExpectFailedSession(const RecordedClient& c, int32_t code,
                                bool negotiation_began = true) {
  std::vector<testing::Matcher<std::string>> expected = {"StateChanged 6"};
  if (negotiation_began) expected.push_back("StateChanged 11");
  expected.push_back(testing::StartsWith("Error " + std::to_string(code) + " "));
  expected.push_back("StateChanged 8");
  expected.push_back("StateChanged 0");
  EXPECT_THAT(c.events, testing::ElementsAreArray(expected));
  EXPECT_EQ(c.socket->State(), Sck_Closed);
  EXPECT_EQ(c.socket->SocketHandle(), -1);
}

// A granted CONNECT through a scripted proxy of `version`, as a proxy would answer it.
inline std::vector<ProxyStep> GrantedConnectScript(int32_t version) {
  if (version == SOCKS_V4) return {Expect(9), Answer(Bytes({0, 0x5a, 0, 80, 127, 0, 0, 1}))};
  return {Expect(3), Answer(Bytes({5, 0})), Expect(10),
          Answer(Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}))};
}

// The same object opens again through a new proxy at once and reaches Opened.
inline void ExpectOpensAgain(RecordedClient& c, int32_t version) {
  ScriptedProxy proxy(GrantedConnectScript(version));
  c.events.clear();
  c.errors.clear();
  c.socket->SOCKSPort(proxy.port());
  ASSERT_EQ(c.socket->wsOpen(u"127.0.0.1", 80), 1);
  EXPECT_TRUE(PumpUntil([&] { return c.Saw("Opened"); })) << testing::PrintToString(c.events);
  EXPECT_EQ(c.socket->State(), Sck_Connected);
  c.socket->wsClose();
}

}  // namespace KorvexLib

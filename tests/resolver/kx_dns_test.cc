#include <korvex/kx_dns.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <korvex/korvex.h>
#include <korvex/text.h>

#include "platform/clock.h"
#include "platform/dns.h"
#include "platform/message_window.h"
#include "runtime/library.h"
#include "support/dnsmasq_server.h"
#include "support/message_passes.h"

namespace KorvexLib {
namespace {

// The fields stand in the order of DNSNotify's parameters, because the recorder fills them by
// position; several neighbours share a type, so a swap would compile unnoticed.
struct Notification {
  int32_t TaskHandle;
  std::u16string HostPassed, HostIP, HostName, HostAlias;
  VariantBool AbortedTask, Error;
  int32_t ErrorCode;
  std::u16string ErrorCodeMessage;
  int32_t TimeTaken, hTag;
};

// A client's target that records every notification and can act inside it.
class RecordingTarget final : public _kxDNSNotify {
 public:
  void DNSNotify(int32_t TaskHandle, const std::u16string& HostPassed,
                 const std::u16string& HostIP, const std::u16string& HostName,
                 const std::u16string& HostAlias, VariantBool AbortedTask, VariantBool Error,
                 int32_t ErrorCode, const std::u16string& ErrorCodeMessage, int32_t TimeTaken,
                 int32_t hTag) override {
    // Recorded before the handler runs, so a call whose handler throws still counts in seen.
    seen.push_back({TaskHandle, HostPassed, HostIP, HostName, HostAlias, AbortedTask, Error,
                    ErrorCode, ErrorCodeMessage, TimeTaken, hTag});
    // The handler gets a reference into seen, which holds only until the next notification is
    // appended.
    if (on_notify) on_notify(seen.back());
  }
  std::vector<Notification> seen;
  std::function<void(const Notification&)> on_notify;
};

// A DNS server that holds every query it reads until the test tells it to answer, so a
// look-up stays pending for exactly as long as a test needs.
class HeldServer {
 public:
  HeldServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~HeldServer() { close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Reads the queries that came, waiting up to `wait_ms` for the first; true if one did.
  bool TakeQueries(int wait_ms) {
    pollfd ready{fd_, POLLIN, 0};
    if (queries_.empty() && poll(&ready, 1, wait_ms) != 1) return false;
    for (int i = 0; i < 16; ++i) {
      Query q;
      q.bytes.resize(512);
      socklen_t length = sizeof q.from;
      ssize_t n = recvfrom(fd_, q.bytes.data(), q.bytes.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&q.from), &length);
      if (n <= 0) break;
      q.bytes.resize(static_cast<std::size_t>(n));
      queries_.push_back(std::move(q));
    }
    return !queries_.empty();
  }

  // Forgets the queries taken, as if they had been lost on the way.
  void DropAll() { queries_.clear(); }
  int Taken() const { return static_cast<int>(queries_.size()); }

  // Answers every query taken with one A record of 10.20.30.40.
  void AnswerAll() {
    for (const Query& q : queries_) {
      // The question ends after its labels' terminating 0 and its type and class.
      std::size_t end = 12;
      while (end < q.bytes.size() && q.bytes[end] != 0) end += 1 + q.bytes[end];
      end += 5;
      if (end > q.bytes.size()) continue;
      std::string reply = q.bytes.substr(0, 2) + std::string("\x81\x80\x00\x01\x00\x01", 6) +
                          std::string(4, '\0') + q.bytes.substr(12, end - 12);
      reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
      reply += std::string("\x0a\x14\x1e\x28", 4);
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&q.from),
             sizeof q.from);
    }
    queries_.clear();
  }

 private:
  struct Query {
    std::string bytes;
    sockaddr_in from{};
  };
  int fd_;
  uint16_t port_;
  std::vector<Query> queries_;
};

// A DNS server that never answers: a held server nobody tells to.
using SilentServer = HeldServer;

class Resolver : public ::testing::Test {
 protected:
  // Every tick of these tests is sent by the test, never taken from the clock.
  void SetUp() override {
    resolver_ = kxDNS::Create();
    window()->KillTimer(kTickTimerId);
  }
  void TearDown() override {
    resolver_.Reset();
    SetLookupServersForThread("");
    SetLookupRetryForTesting(0, 0);
    if (window()) {
      EXPECT_EQ(window()->PropCount(), 0u) << "nothing left in the window's directory";
    }
  }
  MessageWindow* window() { return MessageWindow::Current(); }
  void Tick() { window()->Send(WM_TIMER, static_cast<int32_t>(kTickTimerId), 0); }
  template <typename Done>
  bool PumpUntil(Done done, int limit_ms = 5000) {
    uint64_t end = MonotonicMs() + static_cast<uint64_t>(limit_ms);
    while (!done()) {
      if (MonotonicMs() > end) return false;
      window()->PumpOnce(10);
    }
    return true;
  }
  void PumpFor(int ms) {
    uint64_t end = MonotonicMs() + static_cast<uint64_t>(ms);
    while (MonotonicMs() < end) window()->PumpOnce(5);
  }

  Ref<kxDNS> resolver_;
  RecordingTarget target_;
};

// The request settles before DNS returns, so no pumping precedes the checks. An address is
// reported as its own result, as text: 127.1 stays 127.1 and is not expanded to four parts. An
// empty host is marked aborted, not failed. TaskHandle is -1 in each case because no look-up was
// started.
TEST_F(Resolver, ImmediateOutcomesAreNotifiedInsideTheCall) {
  struct Case {
    std::u16string host;
    VariantBool reverse;
    std::u16string trimmed;
    Notification expected;
  };
  const Case kCases[] = {
      {u"   ", kFalse, u"",
       {-1, u"", u"", u"", u"", kTrue, kFalse, 10401, u"An empty host string was passed", 0, 7}},
      {u"  10.1.2.3 ", kFalse, u"10.1.2.3",
       {-1, u"10.1.2.3", u"10.1.2.3", u"", u"", kFalse, kFalse, 0, u"", 0, 7}},
      {u"255.255.255.255", kFalse, u"255.255.255.255",
       {-1, u"255.255.255.255", u"255.255.255.255", u"", u"", kFalse, kFalse, 0, u"", 0, 7}},
      {u"127.1", kFalse, u"127.1",
       {-1, u"127.1", u"127.1", u"", u"", kFalse, kFalse, 0, u"", 0, 7}},
  };
  for (const Case& c : kCases) {
    target_.seen.clear();
    // DNS writes the trimmed text back into its argument, so each case passes a copy.
    std::u16string host = c.host;
    resolver_->DNS(host, &target_, c.reverse, 7);
    EXPECT_EQ(host, c.trimmed) << "the caller's text receives the trimmed form";
    ASSERT_EQ(target_.seen.size(), 1u) << ToUtf8(c.host);
    const Notification& n = target_.seen[0];
    const Notification& e = c.expected;
    EXPECT_EQ(n.TaskHandle, e.TaskHandle);
    EXPECT_EQ(n.HostPassed, e.HostPassed);
    EXPECT_EQ(n.HostIP, e.HostIP);
    EXPECT_EQ(n.HostName, e.HostName);
    EXPECT_EQ(n.AbortedTask, e.AbortedTask);
    EXPECT_EQ(n.Error, e.Error);
    EXPECT_EQ(n.ErrorCode, e.ErrorCode);
    EXPECT_EQ(n.ErrorCodeMessage, e.ErrorCodeMessage);
    EXPECT_EQ(n.TimeTaken, e.TimeTaken);
    EXPECT_EQ(n.hTag, e.hTag);
  }
  PumpFor(30);
  EXPECT_EQ(target_.seen.size(), 1u) << "immediate outcomes start nothing";
}

TEST_F(Resolver, NullTargetGetsNoImmediateCall) {
  resolver_->DNS(u"", nullptr);
  resolver_->DNS(u"10.0.0.1", nullptr);
  SUCCEED() << "no call through a null target";
}

TEST_F(Resolver, RefusedRequestIsNotifiedWithTheLayersError) {
  // Stopped after SetUp has created the resolver, so the refusal meets the request itself. It is
  // reported inside the call with handle -1, and both host fields keep the name asked for.
  StopLibraryForThread();  // the layer now refuses every request with 10093
  resolver_->DNS(u"host.example.test", &target_, kFalse, 3);
  ASSERT_EQ(target_.seen.size(), 1u);
  const Notification& n = target_.seen[0];
  EXPECT_EQ(n.TaskHandle, -1);
  EXPECT_EQ(n.HostPassed, u"host.example.test");
  EXPECT_EQ(n.HostIP, u"");
  EXPECT_EQ(n.HostName, u"host.example.test");
  EXPECT_EQ(n.Error, kTrue);
  EXPECT_EQ(n.AbortedTask, kFalse);
  EXPECT_EQ(n.ErrorCode, 10093);
  EXPECT_EQ(n.ErrorCodeMessage, u"Winsock not yet initialized");
  EXPECT_EQ(n.hTag, 3);
}

// With a limit of 3, ticks 1 to 3 stay silent and tick 4 notifies. A request made between two
// ticks has a short first interval, so firing on tick 3 could end the wait early.
TEST_F(Resolver, SilentServerTimesOutOnTheTickAfterTheLimit) {
  SilentServer server;
  ASSERT_EQ(SetLookupServersForThread(server.Address()), 0);
  resolver_->TimeOut(3);
  resolver_->DNS(u"slow.example.test", &target_, kFalse, 9);
  for (int tick = 1; tick <= 3; ++tick) {
    Tick();
    EXPECT_TRUE(target_.seen.empty()) << "tick " << tick;
  }
  Tick();
  ASSERT_EQ(target_.seen.size(), 1u);
  const Notification& n = target_.seen[0];
  EXPECT_EQ(n.TaskHandle, 0);
  EXPECT_EQ(n.HostPassed, u"slow.example.test");
  EXPECT_EQ(n.Error, kTrue);
  EXPECT_EQ(n.ErrorCode, 10060);
  EXPECT_EQ(n.ErrorCodeMessage, u"Connection timed out");
  EXPECT_EQ(n.hTag, 9);
  EXPECT_GE(n.TimeTaken, 0);
  Tick();
  EXPECT_EQ(target_.seen.size(), 1u) << "the time-out ended the subscription";
}

// A query lost on the way is asked again within TimeOut and the answer to the second
// query is the look-up's, with no tick sent. The configuration's first wait is pinned at
// 3 s with 4 tries, so the figures do not depend on the machine: the tries of TimeOut 2
// and 5 are spread to first waits of about 0.2 and 0.4 s; without a TimeOut, and with
// one so long that the configured wait fits already, the configured 3 s stand.
TEST_F(Resolver, LostQueryIsAskedAgainWithinTheTimeOut) {
  struct Case {
    int32_t timeout;
    bool asked_again_within_1500_ms;
  };
  const Case cases[] = {{5, true}, {2, true}, {0, false}, {60, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("TimeOut " + std::to_string(c.timeout));
    HeldServer server;
    ASSERT_EQ(SetLookupServersForThread(server.Address()), 0);
    SetLookupRetryForTesting(3000, 4);
    RecordingTarget target;
    resolver_->TimeOut(c.timeout);
    resolver_->DNS(u"lost.test", &target);
    ASSERT_TRUE(server.TakeQueries(1000)) << "the first query never came";
    server.DropAll();
    const bool asked_again = PumpUntil([&] { return server.TakeQueries(0); }, 1500);
    EXPECT_EQ(asked_again, c.asked_again_within_1500_ms);
    if (asked_again) {
      server.AnswerAll();
      ASSERT_TRUE(PumpUntil([&] { return !target.seen.empty(); }));
      EXPECT_EQ(target.seen[0].Error, kFalse);
      EXPECT_EQ(target.seen[0].HostIP, u"10.20.30.40");
    }
    EXPECT_LE(target.seen.size(), 1u);
    resolver_->CancelDNS();
  }
}

// Nobody answers, TimeOut 1: every try reaches the server while the time-out can still
// come (by 2 s, the tick after the first one), and c-ares does not give up before it
// with a "try again" of its own; the tick then ends the look-up with 10060.
TEST_F(Resolver, SilentServerGetsEveryTryAndTheTimeOutHasTheLastWord) {
  SilentServer server;
  ASSERT_EQ(SetLookupServersForThread(server.Address()), 0);
  SetLookupRetryForTesting(3000, 4);
  resolver_->TimeOut(1);
  resolver_->DNS(u"silent.test", &target_);
  PumpUntil([&] { return !target_.seen.empty() || (server.TakeQueries(0) && server.Taken() >= 4); },
            2000);
  EXPECT_EQ(server.Taken(), 4) << "tries sent within the 2 s the look-up can last";
  EXPECT_TRUE(target_.seen.empty()) << "c-ares ended the look-up before its time-out";
  Tick();
  Tick();
  ASSERT_EQ(target_.seen.size(), 1u);
  EXPECT_EQ(target_.seen[0].ErrorCode, 10060);
}

// An outcome given at once while a look-up is pending. A blank host replaces nothing:
// the pending look-up still answers, or still times out, to its own target. An address
// without reverse replaces it: the replaced one is never told anything, neither its
// answer nor the time-out it started.
TEST_F(Resolver, ImmediateOutcomeWhileALookUpIsPending) {
  struct Case {
    const char* name;
    std::u16string second_host;
    bool server_answers;
    std::optional<int32_t> first_code;  // none: the first target is never notified
    int32_t second_code;
  };
  const Case kCases[] = {
      {"blank host, the pending one answers", u"  ", true, 0, 10401},
      {"blank host, the pending one times out", u"  ", false, 10060, 10401},
      {"address, the replaced one is never told", u"10.1.2.3", true, {}, 0},
      {"address, no time-out reaches the replaced one", u"10.1.2.3", false, {}, 0},
  };
  resolver_->TimeOut(1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HeldServer server;
    ASSERT_EQ(SetLookupServersForThread(server.Address()), 0);
    RecordingTarget first, second;
    resolver_->DNS(u"slow.example.test", &first, kFalse, 1);
    ASSERT_TRUE(server.TakeQueries(2000)) << "the look-up reached the server";
    resolver_->DNS(c.second_host, &second, kFalse, 2);
    ASSERT_EQ(second.seen.size(), 1u) << "the second request is answered inside the call";
    EXPECT_EQ(second.seen[0].ErrorCode, c.second_code);
    EXPECT_EQ(second.seen[0].hTag, 2);
    if (c.server_answers) {
      server.AnswerAll();
      if (c.first_code) {
        EXPECT_TRUE(PumpUntil([&] { return !first.seen.empty(); }));
      } else {
        PumpFor(100);
      }
    }
    // With TimeOut 1 the second tick ends a look-up that is still pending.
    for (int tick = 0; tick < 3; ++tick) Tick();
    EXPECT_EQ(second.seen.size(), 1u) << "the second request hears nothing more";
    ASSERT_EQ(first.seen.size(), c.first_code ? 1u : 0u);
    if (!c.first_code) continue;
    const Notification& n = first.seen[0];
    EXPECT_EQ(n.HostPassed, u"slow.example.test");
    EXPECT_EQ(n.ErrorCode, *c.first_code) << ToUtf8(n.ErrorCodeMessage);
    EXPECT_EQ(n.HostIP, *c.first_code == 0 ? u"10.20.30.40" : u"");
    EXPECT_EQ(n.hTag, 1);
  }
}

// A put of -5 reads back as 1. With a limit of 2 the third tick fires, and putting 2 again after
// two ticks leaves that so. Changing to 3 after two ticks makes the next three silent and the
// fourth fire, six ticks after the request.
TEST_F(Resolver, TimeOutPutClampsAndRestartsOnlyOnChange) {
  resolver_->TimeOut(-5);
  EXPECT_EQ(resolver_->TimeOut(), 1);
  SilentServer server;
  ASSERT_EQ(SetLookupServersForThread(server.Address()), 0);
  resolver_->TimeOut(2);
  resolver_->DNS(u"slow.example.test", &target_);
  Tick();
  Tick();
  resolver_->TimeOut(2);  // the same value: the count goes on
  Tick();
  ASSERT_EQ(target_.seen.size(), 1u);
  target_.seen.clear();
  resolver_->DNS(u"slow.example.test", &target_);
  Tick();
  Tick();
  resolver_->TimeOut(3);  // a change: the count starts again
  Tick();
  Tick();
  Tick();
  EXPECT_TRUE(target_.seen.empty());
  Tick();
  EXPECT_EQ(target_.seen.size(), 1u);
}

TEST_F(Resolver, LookUpStartedWithoutTimeOutGetsNoneLater) {
  SilentServer server;
  ASSERT_EQ(SetLookupServersForThread(server.Address()), 0);
  resolver_->DNS(u"slow.example.test", &target_);
  resolver_->TimeOut(1);
  for (int i = 0; i < 4; ++i) Tick();
  EXPECT_TRUE(target_.seen.empty());
  // Ends the look-up while the silent server still exists; without a time-out it would stay
  // pending here.
  resolver_->CancelDNS();
}

// A name goes through the look-up layer even when it is local, so the answer comes by pumping and
// carries a positive handle.
TEST_F(Resolver, LocalhostResolvesThroughTheHostsFile) {
  resolver_->DNS(u"localhost", &target_, kFalse, 5);
  ASSERT_TRUE(PumpUntil([&] { return !target_.seen.empty(); }));
  const Notification& n = target_.seen[0];
  EXPECT_GT(n.TaskHandle, 0);
  EXPECT_EQ(n.Error, kFalse) << ToUtf8(n.ErrorCodeMessage);
  EXPECT_EQ(n.HostPassed, u"localhost");
  EXPECT_EQ(n.HostIP, u"127.0.0.1");
  EXPECT_EQ(n.HostName, u"localhost");
  EXPECT_EQ(n.hTag, 5);
}

TEST_F(Resolver, TheMachinesOwnNameResolvesWithoutAServer) {
  Ref<kxWinsockInfo> info = kxWinsockInfo::Create();
  std::u16string name = info->GetLocalMachineName();
  ASSERT_FALSE(name.empty());
  resolver_->DNS(name, &target_);
  ASSERT_TRUE(PumpUntil([&] { return !target_.seen.empty(); }));
  EXPECT_EQ(target_.seen[0].Error, kFalse) << ToUtf8(target_.seen[0].ErrorCodeMessage);
  EXPECT_FALSE(target_.seen[0].HostIP.empty());
}

// No messages run between the request and the cancel, so the cancel comes before the completion
// can be delivered, however fast the look-up is.
TEST_F(Resolver, CancelledLookUpIsNeverNotified) {
  resolver_->DNS(u"localhost", &target_);
  resolver_->CancelDNS();
  resolver_->CancelDNS();  // idle: nothing happens
  PumpFor(200);
  EXPECT_TRUE(target_.seen.empty());
}

// The replacing request does not restart the count: two ticks under the first and two under the
// second make four, one past the limit of 3. A fresh count would have needed four ticks after the
// second request.
TEST_F(Resolver, SecondRequestReplacesThePendingOneAndInheritsItsCount) {
  SilentServer server;
  ASSERT_EQ(SetLookupServersForThread(server.Address()), 0);
  resolver_->TimeOut(3);
  RecordingTarget first;
  resolver_->DNS(u"one.example.test", &first);
  Tick();
  Tick();
  resolver_->DNS(u"two.example.test", &target_);
  Tick();
  Tick();  // the fourth tick since the first request started the count
  EXPECT_TRUE(first.seen.empty());
  ASSERT_EQ(target_.seen.size(), 1u);
  EXPECT_EQ(target_.seen[0].HostPassed, u"two.example.test");
  EXPECT_EQ(target_.seen[0].ErrorCode, 10060);
}

// A time-out is running as well as the look-up, so the entries of both must vanish with the
// resolver.
TEST_F(Resolver, DestroyingTheResolverCancelsWithoutNotifying) {
  resolver_->TimeOut(5);
  resolver_->DNS(u"localhost", &target_);
  resolver_.Reset();
  PumpFor(200);
  EXPECT_TRUE(target_.seen.empty());
  EXPECT_EQ(window()->PropCount(), 0u);
}

// The handler throws on the successful answer, which was already recorded as entry 0. The resolver
// catches that and notifies again with 10402, an empty host and tag 0; the handler lets this
// second call pass because its code is not 0.
TEST_F(Resolver, TargetThatThrowsGetsTheFailureNotification) {
  target_.on_notify = [](const Notification& n) {
    if (n.ErrorCode == 0) throw std::runtime_error("client failure");
  };
  resolver_->DNS(u"localhost", &target_, kFalse, 4);
  ASSERT_TRUE(PumpUntil([&] { return target_.seen.size() >= 2; }));
  const Notification& n = target_.seen[1];
  EXPECT_EQ(n.TaskHandle, -1);
  EXPECT_EQ(n.HostPassed, u"");
  EXPECT_EQ(n.AbortedTask, kTrue);
  EXPECT_EQ(n.Error, kTrue);
  EXPECT_EQ(n.ErrorCode, 10402);
  EXPECT_EQ(n.ErrorCodeMessage, u"There was an error whilst trying to feedback DNS information");
  EXPECT_EQ(n.hTag, 0);
  EXPECT_NO_THROW(DoEvents()) << "the failure was the effect; nothing is rethrown";
}

// Inside the call there is a caller to receive the exception, unlike with a posted completion.
// Both calls are recorded, the throwing one included, hence two entries at the end.
TEST_F(Resolver, ThrowInsideAnImmediateOutcomeReachesTheCaller) {
  target_.on_notify = [](const Notification&) { throw std::runtime_error("immediate"); };
  EXPECT_THROW(resolver_->DNS(u"10.0.0.1", &target_), std::runtime_error);
  target_.on_notify = nullptr;
  resolver_->DNS(u"10.0.0.2", &target_);
  EXPECT_EQ(target_.seen.size(), 2u) << "the resolver is still usable";
}

TEST_F(Resolver, RequestMadeInsideTheNotificationStands) {
  target_.on_notify = [&](const Notification& n) {
    // Asks again on the first notification only, or each answer would start another look-up
    // without end. The resolver must be done with the first request before it notifies, or its
    // tidying up would take down the new one.
    if (target_.seen.size() == 1) resolver_->DNS(u"localhost", &target_, kFalse, n.hTag + 1);
  };
  resolver_->DNS(u"localhost", &target_, kFalse, 1);
  ASSERT_TRUE(PumpUntil([&] { return target_.seen.size() == 2; }));
  EXPECT_EQ(target_.seen[1].hTag, 2);
  EXPECT_EQ(target_.seen[1].ErrorCode, 0);
}

// resolver_ is the test's only reference, so Reset inside the handler can drop the last one while
// the resolver's own code is still on the stack. It has to stay alive until the notification
// returns.
TEST_F(Resolver, ReleasingTheResolverInsideItsNotificationIsSafe) {
  target_.on_notify = [&](const Notification&) { resolver_.Reset(); };
  resolver_->DNS(u"localhost", &target_);
  ASSERT_TRUE(PumpUntil([&] { return !target_.seen.empty(); }));
  EXPECT_FALSE(resolver_);
}

// Read as a C string, the text would end at the NUL and look like 127.0.0.1. The whole length
// counts, so it is a name, and one that is not found.
TEST_F(Resolver, HostWithANulCharacterIsNeverAnAddress) {
  std::u16string host = u"127.0.0.1";
  host.push_back(u'\0');
  host += u"x";
  resolver_->DNS(host, &target_);
  ASSERT_TRUE(PumpUntil([&] { return !target_.seen.empty(); }));
  EXPECT_EQ(target_.seen[0].ErrorCode, 11001);
  EXPECT_EQ(target_.seen[0].ErrorCodeMessage, u"Host not found");
}

TEST_F(Resolver, IsIPAddressAnswersForTexts) {
  const std::pair<std::u16string, VariantBool> kCases[] = {
      {u"", kFalse},         {u"localhost", kFalse},       {u"10.0.0.1", kTrue},
      {u"255.255.255.255", kTrue}, {u"10.0.0.256", kFalse}, {u" 10.0.0.1", kFalse},
  };
  for (const auto& [text, expected] : kCases) {
    EXPECT_EQ(resolver_->IsIPAddress(text), expected) << ToUtf8(text);
  }
}

// Look-ups answered by a real DNS server that the test starts on loopback.
class ResolverWithServer : public Resolver {
 protected:
  // One server process serves all tests of the suite. Ownership leaves the unique_ptr here and
  // ends with the delete in TearDownTestSuite.
  static void SetUpTestSuite() {
    DnsmasqConfig config;
    config.hosts_lines = {"10.20.30.40 www.korvex.test", "10.20.30.41 multi.korvex.test",
                          "10.20.30.42 multi.korvex.test", "10.9.8.7 named.korvex.test"};
    config.cnames = {{"alias.korvex.test", "www.korvex.test"}};
    std::string error;
    server_ = DnsmasqServer::Start(config, &error).release();
    ASSERT_NE(server_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    Resolver::SetUp();
    // A fatal assertion in SetUpTestSuite returns only from that function, so the pointer is
    // checked again before it is used here.
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(SetLookupServersForThread(server_->ServerText()), 0);
  }
  // The returned reference points into the recorder and holds until the next LookUp clears it.
  // When no answer comes in time, an all-zero notification is returned, so the caller can go on to
  // its checks without indexing an empty list.
  const Notification& LookUp(const std::u16string& host, VariantBool reverse = kFalse) {
    target_.seen.clear();
    resolver_->DNS(host, &target_, reverse, 21);
    EXPECT_TRUE(PumpUntil([&] { return !target_.seen.empty(); })) << server_->LogText();
    static const Notification kNothing{};
    return target_.seen.empty() ? kNothing : target_.seen[0];
  }
  static DnsmasqServer* server_;
};
DnsmasqServer* ResolverWithServer::server_ = nullptr;

TEST_F(ResolverWithServer, NameResolvesToItsAddress) {
  const Notification& n = LookUp(u"www.korvex.test");
  EXPECT_GT(n.TaskHandle, 0);
  EXPECT_EQ(n.Error, kFalse) << ToUtf8(n.ErrorCodeMessage);
  EXPECT_EQ(n.HostPassed, u"www.korvex.test");
  EXPECT_EQ(n.HostIP, u"10.20.30.40");
  EXPECT_EQ(n.HostName, u"www.korvex.test");
  EXPECT_EQ(n.HostAlias, u"");
  EXPECT_EQ(n.hTag, 21);
  EXPECT_GE(n.TimeTaken, 0);
}

// HostName is the canonical name and the queried one moves to HostAlias; without a CNAME the alias
// is empty.
TEST_F(ResolverWithServer, NameBehindACnameGivesTheCanonicalNameAndTheAlias) {
  const Notification& n = LookUp(u"alias.korvex.test");
  EXPECT_EQ(n.Error, kFalse) << ToUtf8(n.ErrorCodeMessage);
  EXPECT_EQ(n.HostIP, u"10.20.30.40");
  EXPECT_EQ(n.HostName, u"www.korvex.test");
  EXPECT_EQ(n.HostAlias, u"alias.korvex.test");
}

TEST_F(ResolverWithServer, NameWithSeveralAddressesGivesOneOfThem) {
  const Notification& n = LookUp(u"multi.korvex.test");
  EXPECT_EQ(n.Error, kFalse) << ToUtf8(n.ErrorCodeMessage);
  EXPECT_THAT(n.HostIP, ::testing::AnyOf(u"10.20.30.41", u"10.20.30.42"));
}

TEST_F(ResolverWithServer, UnknownNameIsHostNotFound) {
  const Notification& n = LookUp(u"nobody.korvex.test");
  EXPECT_GT(n.TaskHandle, 0);
  EXPECT_EQ(n.Error, kTrue);
  EXPECT_EQ(n.AbortedTask, kFalse);
  EXPECT_EQ(n.ErrorCode, 11001);
  EXPECT_EQ(n.ErrorCodeMessage, u"Host not found");
  EXPECT_EQ(n.HostPassed, u"nobody.korvex.test");
  EXPECT_EQ(n.HostIP, u"");
}

// With reverse allowed, an address is looked up like a name and does not settle as its own result.
TEST_F(ResolverWithServer, AddressResolvesToItsNameWhenReverseIsAllowed) {
  const Notification& n = LookUp(u"10.9.8.7", kTrue);
  EXPECT_EQ(n.Error, kFalse) << ToUtf8(n.ErrorCodeMessage);
  EXPECT_EQ(n.HostPassed, u"10.9.8.7");
  EXPECT_EQ(n.HostName, u"named.korvex.test");
  EXPECT_EQ(n.HostIP, u"10.9.8.7");
}

TEST_F(ResolverWithServer, CancelledLookUpStaysSilentWhileOthersComplete) {
  Ref<kxDNS> other = kxDNS::Create();
  RecordingTarget cancelled, completed;
  // This look-up shows that answers do arrive while the cancelled one stays silent.
  other->DNS(u"multi.korvex.test", &completed);
  // Nothing is dispatched between the request and its cancel: DNS lets pending
  // messages run only before it asks.
  resolver_->DNS(u"www.korvex.test", &cancelled);
  resolver_->CancelDNS();
  ASSERT_TRUE(PumpUntil([&] { return !completed.seen.empty(); }));
  PumpFor(100);
  EXPECT_TRUE(cancelled.seen.empty());
}

// Anyone may send the resolver's window procedure a WM_DNSEVENT naming the pending task.
// Only the completion the look-ups post counts: a forged one, with or without an error,
// is not taken for the answer (which may still come in while the resolver lets pending
// messages run), and a resolver released after a forged completion is never written to
// when the server answers (ASan shows it).
TEST_F(ResolverWithServer, CompletionThatTheLookUpsDidNotPostIsIgnored) {
  constexpr uint32_t kTask = 0x4321;
  const int32_t kForgedErrors[] = {0, 11001};
  for (int32_t error : kForgedErrors) {
    SCOPED_TRACE(error);
    target_.seen.clear();
    // Fixes the next handle so that the forged message can name the pending task.
    SetNextTaskIdForTesting(kTask);
    resolver_->DNS(u"www.korvex.test", &target_);
    // Called before any pumping, so the forged message comes ahead of the real completion. The
    // error sits in the high word: 11001 is 0x2AF9, which gives 0x2AF90000, while 0 means success.
    resolver_->WindowProc(0, static_cast<int32_t>(WM_DNSEVENT), static_cast<int32_t>(kTask),
                          error << 16);
    ASSERT_TRUE(PumpUntil([&] { return !target_.seen.empty(); })) << server_->LogText();
    PumpFor(50);
    ASSERT_EQ(target_.seen.size(), 1u) << "one look-up, one notification";
    EXPECT_EQ(target_.seen[0].TaskHandle, static_cast<int32_t>(kTask));
    EXPECT_EQ(target_.seen[0].Error, kFalse) << ToUtf8(target_.seen[0].ErrorCodeMessage);
    EXPECT_EQ(target_.seen[0].HostIP, u"10.20.30.40");
    EXPECT_EQ(target_.seen[0].HostName, u"www.korvex.test");
  }

  SetNextTaskIdForTesting(kTask);
  resolver_->DNS(u"www.korvex.test", &target_);
  resolver_->WindowProc(0, static_cast<int32_t>(WM_DNSEVENT), static_cast<int32_t>(kTask), 0);
  resolver_.Reset();  // its look-up is cancelled, so the answer has nowhere to go
  PumpFor(200);
}

TEST_F(ResolverWithServer, ManyResolversInFlightEachGetTheirOwnAnswer) {
  constexpr int kCount = 50;
  std::vector<Ref<kxDNS>> resolvers;
  // Sized once up front, because the resolvers are given pointers to the elements and growth would
  // move them.
  std::vector<RecordingTarget> targets(kCount);
  for (int i = 0; i < kCount; ++i) {
    resolvers.push_back(kxDNS::Create());
    resolvers.back()->DNS(i % 2 ? u"www.korvex.test" : u"named.korvex.test", &targets[i],
                          kFalse, i);
  }
  ASSERT_TRUE(PumpUntil([&] {
    for (const RecordingTarget& t : targets) {
      if (t.seen.empty()) return false;
    }
    return true;
  }));
  // Odd tags asked for www and even ones for named, so an answer delivered to the wrong resolver
  // shows in the tag or the address.
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(targets[i].seen.size(), 1u);
    EXPECT_EQ(targets[i].seen[0].hTag, i);
    EXPECT_EQ(targets[i].seen[0].HostIP, i % 2 ? u"10.20.30.40" : u"10.9.8.7");
  }
}

// A DNS or CancelDNS made by a handler that runs inside DNS is the client's later word.
// Made before the resolver has done anything, it is replaced or followed by the outer
// request as if made just before it; made once the outer request is under way, it
// stands and the outer request starts nothing and reports nothing. Either way one
// look-up at most is running, and nothing is left behind once the time-out has passed.
TEST_F(ResolverWithServer, RequestMadeWhileDNSLetsMessagesRunIsNotUndone) {
  struct Expected {
    std::u16string host_passed, ip;
    int32_t error_code;
  };
  const Expected kWww{u"www.korvex.test", u"10.20.30.40", 0};
  const Expected kNamed{u"named.korvex.test", u"10.9.8.7", 0};
  const Expected kAddress{u"10.1.2.3", u"10.1.2.3", 0};
  const Expected kEmpty{u"", u"", 10401};
  struct Case {
    const char* name;
    bool earlier_pending;  // a look-up is running when the outer DNS is called
    int pass;
    std::optional<std::u16string> inside_host;  // none: CancelDNS
    std::u16string outer_host;
    std::optional<Expected> outer, inside;      // none: not notified
  };
  const Case kCases[] = {
      {"first pass, look-up", false, 1, u"named.korvex.test", u"www.korvex.test", kWww, {}},
      {"first pass, cancel", true, 1, {}, u"www.korvex.test", kWww, {}},
      {"first pass, look-up, outer is an address", false, 1, u"named.korvex.test", u"10.1.2.3",
       kAddress, {}},
      {"second pass, look-up", false, 2, u"named.korvex.test", u"www.korvex.test", {}, kNamed},
      {"second pass, look-up, earlier pending", true, 2, u"named.korvex.test",
       u"www.korvex.test", {}, kNamed},
      {"second pass, cancel", false, 2, {}, u"www.korvex.test", {}, {}},
      {"second pass, cancel, earlier pending", true, 2, {}, u"www.korvex.test", {}, {}},
      {"second pass, look-up, outer is an address", false, 2, u"named.korvex.test", u"10.1.2.3",
       {}, kNamed},
      {"second pass, empty host, outer is an address", false, 2, u"", u"10.1.2.3", {}, kEmpty},
  };
  constexpr int kTimeOut = 5;
  resolver_->TimeOut(kTimeOut);
  SilentServer silent;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingTarget earlier, outer, inside;
    if (c.earlier_pending) {
      // Asked of a server that never answers, so that no completion of it runs a pass of
      // its own inside DNS's passes.
      ASSERT_EQ(SetLookupServersForThread(silent.Address()), 0);
      resolver_->DNS(u"multi.korvex.test", &earlier, kFalse, 3);
      ASSERT_EQ(SetLookupServersForThread(server_->ServerText()), 0);
    }
    RunInPass(c.pass, [&] {
      if (c.inside_host) {
        resolver_->DNS(*c.inside_host, &inside, kFalse, 2);
      } else {
        resolver_->CancelDNS();
      }
    });
    resolver_->DNS(c.outer_host, &outer, kFalse, 1);
    // An action still waiting would run during a later pump, and the case would no longer test a
    // request made inside DNS.
    ASSERT_FALSE(PassActionWaiting()) << "the action ran inside DNS";
    // Checked before any pumping or ticks, which could remove a left-over entry and hide it.
    if (!c.inside_host && !c.outer) {
      // Cancelled: no look-up and no time-out of the replaced one runs on.
      for (const auto& [key, value] : window()->PropsForTesting()) {
        ADD_FAILURE() << "left in the window's directory after the cancel: " << key;
      }
    }
    const std::size_t expected = (c.outer ? 1u : 0u) + (c.inside ? 1u : 0u);
    // With nothing expected this holds at once, and the pause after it is what catches an unwanted
    // notification.
    EXPECT_TRUE(PumpUntil([&] { return outer.seen.size() + inside.seen.size() >= expected; }))
        << server_->LogText();
    PumpFor(100);  // nothing else comes
    // At this point only look-up entries are ruled out; rfind with position 0 matches at the start
    // of the key alone. A time-out entry may remain until the ticks below.
    for (const auto& [key, value] : window()->PropsForTesting()) {
      EXPECT_NE(key.rfind("DNS#", 0), 0u) << "look-up left registered: " << key;
    }
    // Runs from 0 to the limit, 6 ticks for a limit of 5, as a time-out fires on the tick after
    // its limit.
    for (int tick = 0; tick <= kTimeOut; ++tick) Tick();  // a left-over time-out runs out
    EXPECT_TRUE(earlier.seen.empty()) << "the replaced request is never notified";
    const std::pair<const RecordingTarget*, const std::optional<Expected>*> kTargets[] = {
        {&outer, &c.outer}, {&inside, &c.inside}};
    for (const auto& [target, want] : kTargets) {
      SCOPED_TRACE(target == &outer ? "outer target" : "inside target");
      EXPECT_EQ(target->seen.size(), want->has_value() ? 1u : 0u);
      // A wrong count has been reported by now; going on would index an empty list.
      if (!want->has_value() || target->seen.empty()) continue;
      const Notification& n = target->seen[0];
      EXPECT_EQ(n.HostPassed, (*want)->host_passed);
      EXPECT_EQ(n.HostIP, (*want)->ip);
      EXPECT_EQ(n.ErrorCode, (*want)->error_code) << ToUtf8(n.ErrorCodeMessage);
      EXPECT_EQ(n.hTag, target == &outer ? 1 : 2);
    }
    // After the ticks not even a time-out entry may be left, or it could carry over into the next
    // case.
    for (const auto& [key, value] : window()->PropsForTesting()) {
      ADD_FAILURE() << "left in the window's directory: " << key;
    }
  }
}

}  // namespace
}  // namespace KorvexLib

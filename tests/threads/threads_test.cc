// Several threads, each with a library of its own, at the same time and against the same
// peers: connections, datagrams, look-ups and SOCKS sessions run side by side, and each
// thread stops its library when it ends. Built with ThreadSanitizer (make test-tsan)
// nothing may be reported: the threads share no library state. An object used from a
// thread that did not make it is refused and left as it was, while its own thread keeps
// using it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <korvex/automation.h>
#include <korvex/korvex.h>
#include <korvex/text.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory.h"
#include "platform/net.h"
#include "platform/object_table.h"
#include "runtime/handle_registry.h"
#include "support/dnsmasq_server.h"
#include "support/proxies.h"
#include "support/socket_fixture.h"

namespace KorvexLib {
namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 5;
constexpr int kWaitMs = 10000;  // generous: four threads share the machine, more under TSan
constexpr char kName[] = "threads.test";
constexpr char kAddress[] = "127.0.0.1";

// Sends every datagram back to where it came from, on a thread of its own.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || stop_fd_ < 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~UdpEcho() {
    if (stop_fd_ >= 0) {
      uint64_t one = 1;
      (void)!write(stop_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    if (stop_fd_ >= 0) close(stop_fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void Run() {
    char buffer[2048];
    for (;;) {
      pollfd fds[] = {{stop_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
      if (poll(fds, 2, 1000) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      if (!(fds[1].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &length);
      if (n >= 0) {
        (void)sendto(fd_, buffer, static_cast<std::size_t>(n), 0,
                     reinterpret_cast<sockaddr*>(&from), length);
      }
    }
  }

  int fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The peers every thread uses at once.
struct Peers {
  uint16_t udp_echo_port = 0;
  uint16_t echo_port = 0;
  uint16_t proxy_port = 0;
  std::string dns_server;
};

// What one thread saw; read by the test's thread after the join.
struct Report {
  int datagram_echoes = 0;
  int direct_echoes = 0;
  int proxied_echoes = 0;
  int lookups = 0;
  std::vector<std::string> failures;
  // What the thread's library held once its objects were gone, before the thread ended.
  std::size_t keys_left = 0;
  int sockets_left = 0;
  std::size_t blocks_left = 0;
};

class Notify final : public _kxDNSNotify {
 public:
  void DNSNotify(int32_t, const std::u16string&, const std::u16string& HostIP,
                 const std::u16string&, const std::u16string&, VariantBool, VariantBool Error,
                 int32_t ErrorCode, const std::u16string&, int32_t, int32_t) override {
    ++count;
    error = Error != kFalse ? ErrorCode : 0;
    ip = ToUtf8(HostIP);
  }
  int count = 0;
  int32_t error = 0;
  std::string ip;
};

// One connection to the echo server, directly or through the proxy: open, send, get the
// same bytes back, close. Empty when it worked, else what went wrong.
std::string Echo(const Peers& peers, bool through_proxy, const std::string& payload) {
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  if (through_proxy) {
    socket->UseSOCKS(kTrue);
    socket->SOCKSHost(u"127.0.0.1");
    socket->SOCKSPort(peers.proxy_port);
    socket->SOCKSProtocol(SOCKS_V5);
  }
  if (socket->wsOpen(u"127.0.0.1", peers.echo_port) != 1) return "wsOpen refused";
  if (!PumpUntil([&] { return events.Count("Opened") > 0 || socket->State() == Sck_Closed; },
                 kWaitMs) ||
      socket->State() != Sck_Connected) {
    return "no connection:" + testing::PrintToString(events.lines);
  }
  if (socket->wsSend(Variant(FromUtf8(payload))) != static_cast<int32_t>(payload.size())) {
    return "send";
  }
  PumpUntil([&] { return events.received.size() >= payload.size(); }, kWaitMs);
  socket->wsClose();
  if (events.received != payload) return "echo gave \"" + events.received + "\"";
  if (!events.Of("Error").empty()) return testing::PrintToString(events.Of("Error"));
  return "";
}

// One datagram to the UDP echo and the same bytes back.
std::string DatagramEcho(const Peers& peers, const std::string& payload) {
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->Protocol(sck_UDP);
  if (socket->wsOpen(u"127.0.0.1", peers.udp_echo_port) != 1) return "wsOpen refused";
  if (socket->wsSend(Variant(FromUtf8(payload))) != static_cast<int32_t>(payload.size())) {
    return "send";
  }
  PumpUntil([&] { return events.received.size() >= payload.size(); }, kWaitMs);
  socket->wsClose();
  if (events.received != payload) return "echo gave \"" + events.received + "\"";
  if (!events.Of("Error").empty()) return testing::PrintToString(events.Of("Error"));
  return "";
}

std::string LookUp() {
  Notify notify;
  Ref<kxDNS> resolver = kxDNS::Create();
  resolver->DNS(FromUtf8(kName), &notify);
  PumpUntil([&] { return notify.count > 0; }, kWaitMs);
  if (notify.count != 1) return "notified " + std::to_string(notify.count) + " times";
  if (notify.error != 0) return "look-up failed with " + std::to_string(notify.error);
  if (notify.ip != kAddress) return "look-up gave " + notify.ip;
  return "";
}

void Worker(const Peers& peers, int index, std::latch& ready, Report& report) {
  // The first object starts this thread's library.
  Ref<kxSocket> first = kxSocket::Create();
  const std::size_t blocks_before = MemLiveBlockCountForTesting();
  if (SetDnsServersForThread(peers.dns_server) != 0) report.failures.push_back("dns server");
  ready.arrive_and_wait();  // every thread goes at once
  for (int round = 0; round < kRounds; ++round) {
    const std::string tag = "thread " + std::to_string(index) + " round " + std::to_string(round);
    std::string failure = Echo(peers, false, tag + " direct");
    if (failure.empty()) {
      ++report.direct_echoes;
    } else {
      report.failures.push_back(tag + " direct: " + failure);
    }
    failure = DatagramEcho(peers, tag + " datagram");
    if (failure.empty()) {
      ++report.datagram_echoes;
    } else {
      report.failures.push_back(tag + " datagram: " + failure);
    }
    failure = LookUp();
    if (failure.empty()) {
      ++report.lookups;
    } else {
      report.failures.push_back(tag + " look-up: " + failure);
    }
    failure = Echo(peers, true, tag + " through the proxy");
    if (failure.empty()) {
      ++report.proxied_echoes;
    } else {
      report.failures.push_back(tag + " proxy: " + failure);
    }
  }
  first.Reset();
  DoEvents();
  report.keys_left = Window().PropCount();
  report.sockets_left = SocketCountForTesting();
  report.blocks_left = MemLiveBlockCountForTesting() - blocks_before;
}  // the thread ends: its library stops

class Threads : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    udp_echo_ = new UdpEcho();
    echo_ = new EchoServer();
    std::string error;
    SocksProxy::Options options;
    options.kind = SocksProxy::Kind::kMicrosocks;
    proxy_ = SocksProxy::Start(options, &error).release();
    ASSERT_NE(proxy_, nullptr) << error;
    DnsmasqConfig config;
    config.local_domain = "test";
    config.hosts_lines = {std::string(kAddress) + " " + kName};
    dns_ = DnsmasqServer::Start(config, &error).release();
    ASSERT_NE(dns_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete dns_;
    delete proxy_;
    delete echo_;
    delete udp_echo_;
    udp_echo_ = nullptr;
    dns_ = nullptr;
    proxy_ = nullptr;
    echo_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(udp_echo_->port(), 0);
    ASSERT_NE(echo_, nullptr);
    ASSERT_NE(proxy_, nullptr);
    ASSERT_NE(dns_, nullptr);
    peers_.udp_echo_port = udp_echo_->port();
    peers_.echo_port = echo_->port();
    peers_.proxy_port = proxy_->port();
    peers_.dns_server = dns_->ServerText();
  }

  static UdpEcho* udp_echo_;
  static EchoServer* echo_;
  static SocksProxy* proxy_;
  static DnsmasqServer* dns_;
  Peers peers_;
};

UdpEcho* Threads::udp_echo_ = nullptr;
EchoServer* Threads::echo_ = nullptr;
SocksProxy* Threads::proxy_ = nullptr;
DnsmasqServer* Threads::dns_ = nullptr;

TEST_F(Threads, FourLibrariesRunSideBySideAndStopCleanly) {
  const std::size_t objects_before = LiveObjectCountAllThreads();
  std::vector<Report> reports(kThreads);
  std::latch ready(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(Worker, std::cref(peers_), i, std::ref(ready), std::ref(reports[i]));
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    const Report& r = reports[i];
    EXPECT_EQ(r.failures, std::vector<std::string>{});
    EXPECT_EQ(r.datagram_echoes, kRounds);
    EXPECT_EQ(r.direct_echoes, kRounds);
    EXPECT_EQ(r.lookups, kRounds);
    EXPECT_EQ(r.proxied_echoes, kRounds);
    EXPECT_EQ(r.keys_left, 0u) << "window properties left";
    EXPECT_EQ(r.sockets_left, 0) << "sockets left";
    EXPECT_EQ(r.blocks_left, 0u) << "memory blocks left";
  }
  // Every thread's objects went with it.
  EXPECT_EQ(LiveObjectCountAllThreads(), objects_before);
}

// The socket carries traffic on its own thread while another thread calls it late-bound
// the whole time: every call is refused, nothing of the socket changes, its traffic goes
// on undisturbed, and the two threads never touch the same state.
TEST_F(Threads, AnotherThreadIsRefusedWhileTheOwnerUsesTheSocket) {
  std::atomic<kxSocket*> shared{nullptr};
  std::atomic<bool> caller_done{false};
  int32_t remote_port_dispid = 0, state_dispid = 0, close_dispid = 0;
  std::atomic<bool> dispids_ready{false};
  std::vector<HRESULT> codes;
  std::string owner_failure;
  int owner_echoes = 0;
  int32_t remote_port_after = 0;

  std::thread owner([&] {
    EventRecorder events;
    Ref<kxSocket> socket = kxSocket::Create();
    events.Attach(*socket);
    if (GetIDsOfNames(*socket, u"RemotePort", &remote_port_dispid) != S_OK ||
        GetIDsOfNames(*socket, u"State", &state_dispid) != S_OK ||
        GetIDsOfNames(*socket, u"wsClose", &close_dispid) != S_OK) {
      owner_failure = "no DISPIDs";
    }
    dispids_ready = true;
    if (socket->wsOpen(u"127.0.0.1", peers_.echo_port) != 1 ||
        !PumpUntil([&] { return socket->State() == Sck_Connected; }, kWaitMs)) {
      owner_failure = "no connection";
      caller_done = true;  // the pointer is never handed over
    } else {
      shared = socket.get();
    }
    // Traffic until the other thread has made all its calls, bounded.
    std::string expected;
    for (int i = 0; i < 10000 && !caller_done && owner_failure.empty(); ++i) {
      const std::string chunk = "chunk " + std::to_string(i) + ";";
      if (socket->wsSend(Variant(FromUtf8(chunk))) != static_cast<int32_t>(chunk.size())) {
        owner_failure = "send";
        break;
      }
      expected += chunk;
      if (!PumpUntil([&] { return events.received.size() >= expected.size(); }, kWaitMs)) {
        owner_failure = "echo stalled";
      }
      ++owner_echoes;
    }
    if (events.received != expected) owner_failure = "echo differs";
    remote_port_after = socket->RemotePort();
    if (socket->State() != Sck_Connected) owner_failure = "connection lost";
    // The other thread is done with the pointer before the socket goes.
    while (!caller_done) std::this_thread::yield();
    socket->wsClose();
  });

  std::thread caller([&] {
    while (!dispids_ready || (!shared && !caller_done)) std::this_thread::yield();
    kxSocket* socket = shared;
    if (!socket) return;
    for (int i = 0; i < 200; ++i) {
      int32_t dispid = 0;
      codes.push_back(GetIDsOfNames(*socket, u"wsOpen", &dispid));
      const Variant port[] = {Variant::FromI4(99)};
      codes.push_back(Invoke(*socket, remote_port_dispid, kInvokeLet, port, {}, nullptr).code);
      Variant state;
      codes.push_back(Invoke(*socket, state_dispid, kInvokeGet, {}, {}, &state).code);
      codes.push_back(Invoke(*socket, close_dispid, kInvokeMethod, {}, {}, nullptr).code);
    }
    caller_done = true;
  });
  caller.join();
  owner.join();

  EXPECT_EQ(owner_failure, "");
  EXPECT_GT(owner_echoes, 0);
  EXPECT_EQ(remote_port_after, peers_.echo_port) << "the refused let changed nothing";
  ASSERT_EQ(codes.size(), 800u);
  for (HRESULT code : codes) ASSERT_EQ(code, RPC_E_WRONG_THREAD);
}

// A C++ call made on a thread other than the object's. In debug and sanitizer builds it
// stops the program at once with a message naming the call and both threads, instead
// of racing the owner's message loop; release builds carry no such check.
struct WrongThreadCall {
  const char* name;
  const char* message;  // a regular expression
  std::function<void(Ref<kxSocket>&, Ref<kxDNS>&, Ref<kxWinsockInfo>&)> call;
};

using SocketRef = Ref<kxSocket>;
using ResolverRef = Ref<kxDNS>;
using InfoRef = Ref<kxWinsockInfo>;

const WrongThreadCall kWrongThreadCalls[] = {
    {"wsOpen", "kxSocket::wsOpen",
     [](SocketRef& s, ResolverRef&, InfoRef&) { s->wsOpen(u"127.0.0.1", 9); }},
    {"wsClose", "kxSocket::wsClose", [](SocketRef& s, ResolverRef&, InfoRef&) { s->wsClose(); }},
    {"PropertyLet", "kxSocket::RemotePort",
     [](SocketRef& s, ResolverRef&, InfoRef&) { s->RemotePort(99); }},
    {"OptionGet", "kxSocket::KeepAlive",
     [](SocketRef& s, ResolverRef&, InfoRef&) { (void)s->KeepAlive(); }},
    {"SwitchLet", "kxSocket::UseBuffer",
     [](SocketRef& s, ResolverRef&, InfoRef&) { s->UseBuffer(kTrue); }},
    {"LastReleaseOfASocket", "kxSocket::OnLastRelease",
     [](SocketRef& s, ResolverRef&, InfoRef&) { s.Reset(); }},
    {"Lookup", "kxDNS::DNS",
     [](SocketRef&, ResolverRef& d, InfoRef&) { d->DNS(u"localhost", nullptr); }},
    {"CancelLookup", "kxDNS::CancelDNS",
     [](SocketRef&, ResolverRef& d, InfoRef&) { d->CancelDNS(); }},
    {"LastReleaseOfAResolver", "kxDNS::~kxDNS",
     [](SocketRef&, ResolverRef& d, InfoRef&) { d.Reset(); }},
    {"Info", "kxWinsockInfo::GetLocalIP",
     [](SocketRef&, ResolverRef&, InfoRef& i) { (void)i->GetLocalIP(); }},
};

void PrintTo(const WrongThreadCall& c, std::ostream* os) { *os << c.name; }

class WrongThread : public testing::TestWithParam<WrongThreadCall> {};

TEST_P(WrongThread, CallStopsTheProgramNamingTheCallAndBothThreads) {
#if defined(NDEBUG)
  GTEST_SKIP() << "release builds do not check the calling thread";
#else
  // The death test runs in a fresh copy of the program, not a fork of this one with its
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const WrongThreadCall& c = GetParam();
  Ref<kxSocket> socket = kxSocket::Create();
  Ref<kxDNS> dns = kxDNS::Create();
  Ref<kxWinsockInfo> info = kxWinsockInfo::Create();
  EXPECT_DEATH(std::thread([&] { c.call(socket, dns, info); }).join(),
               std::string("^") + c.message +
                   " called on thread [0-9]+, object belongs to thread [0-9]+\n");
  // On its own thread the same call is an ordinary call.
  c.call(socket, dns, info);
  if (socket) socket->wsClose();
  if (dns) dns->CancelDNS();
#endif
}

INSTANTIATE_TEST_SUITE_P(Calls, WrongThread, testing::ValuesIn(kWrongThreadCalls),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace KorvexLib

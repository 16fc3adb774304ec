// Listening and accepting on real loopback sockets: binding a listener, the offer of
// each incoming connection in AcceptConnection, its adoption by wsAccept (synchronous,
// inside the event) or its close when nobody takes it, the marks that say which handles
// may be adopted, the failures of accept that must not stop a server, and a burst of
// clients against the default queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <korvex/korvex.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/net.h"
#include "runtime/library.h"
#include "support/socket_fixture.h"

namespace KorvexLib {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Port(int port) { return std::to_string(port); }
std::string Mark(const char* prefix, int32_t id) { return prefix + std::to_string(id); }

class Listening : public SocketTest {
 protected:
  // A TCP listener on a port the system chooses, with `listener_events_` attached.
  void Listen(int32_t backlog = 0) {
    listener_ = kxSocket::Create();
    listener_events_.Attach(*listener_);
    listener_->AcceptQueue(backlog);
    port_ = listener_->wsBindListen(0);
    ASSERT_GT(port_, 0);
    listener_events_.Clear();
  }
  // Adopts every offered connection into a new socket recorded by `adopted_events_`.
  void AdoptInto(Ref<kxSocket>& adopter) {
    listener_events_.On("AcceptConnection", [&] {
      adopter = kxSocket::Create();
      adopted_events_.Attach(*adopter);
      accept_result_ = adopter->wsAccept(LastOfferedId());
    });
  }
  int32_t LastOfferedId() const {
    const std::string line = listener_events_.Of("AcceptConnection").back();
    return std::stoi(line.substr(line.rfind(' ') + 1));
  }
  void TearDown() override {
    listener_.Reset();
    SocketTest::TearDown();
  }

  EventRecorder listener_events_;
  EventRecorder adopted_events_;
  Ref<kxSocket> listener_;
  int port_ = 0;
  int32_t accept_result_ = -1;
};

// A burst of clients against a listener whose AcceptQueue was never set: 1,000
// non-blocking connects made at once from one thread are all accepted and answered
// within 2 s. With Linux's queue of one for a backlog of 0, most of them would wait in
// SYN retries of 1, 3, 7... seconds.
class ConnectBurst : public SocketTest {
 protected:
  static constexpr int kClients = 1000;
  static constexpr auto kLimit = std::chrono::seconds(2);

  void SetUp() override {
    SocketTest::SetUp();
    // Each client and each server end is a descriptor in this process.
    constexpr rlim_t kNeeded = 2 * kClients + 256;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before_), 0);
    if (before_.rlim_cur < kNeeded) {
      if (before_.rlim_max < kNeeded) GTEST_SKIP() << "fewer than " << kNeeded << " descriptors";
      rlimit raised = before_;
      raised.rlim_cur = kNeeded;
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
  }
  void TearDown() override {
    connections_.clear();
    listener_.Reset();
    SocketTest::TearDown();
    setrlimit(RLIMIT_NOFILE, &before_);
  }

  // Connects kClients sockets to `port` at once and reads one answer on each, until all
  // have answered or the limit has passed; then resets them all (an abortive close leaves
  // no TIME_WAIT behind to fill the port range). Runs on a thread of its own.
  void Burst(int port) {
    const auto start = std::chrono::steady_clock::now();
    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kClients; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      fds.push_back(fd);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
          errno != EINPROGRESS) {
        continue;
      }
      epoll_event interest{};
      interest.events = EPOLLIN;
      interest.data.fd = fd;
      epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &interest);
    }
    int answered = 0;
    for (int round = 0; round < 10000 && answered < kClients; ++round) {
      const auto left = kLimit - (std::chrono::steady_clock::now() - start);
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      epoll_event ready[256];
      const int n = epoll_wait(epoll_fd, ready, 256, 20);
      for (int i = 0; i < n; ++i) {
        char byte;
        if (recv(ready[i].data.fd, &byte, 1, 0) == 1 && byte == 'k') {
          ++answered;
          epoll_ctl(epoll_fd, EPOLL_CTL_DEL, ready[i].data.fd, nullptr);
        }
      }
    }
    answered_ = answered;
    elapsed_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    for (int fd : fds) {
      const linger reset{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(fd);
    }
    close(epoll_fd);
    done_ = true;
  }

  rlimit before_{};
  Ref<kxSocket> listener_;
  std::vector<Ref<kxSocket>> connections_;
  std::atomic<bool> done_{false};
  std::atomic<int> answered_{0};
  std::atomic<long> elapsed_ms_{0};
};

TEST_F(ConnectBurst, EveryClientIsAcceptedAndAnsweredWithinTwoSeconds) {
  listener_ = kxSocket::Create();
  int offered = 0;
  int adopted = 0;
  listener_->Events().AcceptConnection = [&](const std::u16string&, int32_t, int32_t SocketID) {
    ++offered;
    Ref<kxSocket> connection = kxSocket::Create();
    if (connection->wsAccept(SocketID) != 1) return;
    ++adopted;
    connection->wsSend(Variant(u"k"));
    connections_.push_back(std::move(connection));
  };
  const int32_t port = listener_->wsBindListen(0);
  ASSERT_GT(port, 0);
  ASSERT_EQ(listener_->AcceptQueue(), 0) << "never set";

  std::thread clients([&] { Burst(port); });
  const bool finished = PumpUntil([&] { return done_.load(); }, 20000);
  clients.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(answered_.load(), kClients) << "answered within " << elapsed_ms_.load() << " ms";
  EXPECT_EQ(offered, kClients);
  EXPECT_EQ(adopted, kClients);
  EXPECT_EQ(listener_->State(), Sck_Listening);
}

TEST_F(Listening, BindOnPortZeroListensOnAPortTheSystemChose) {
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  const int32_t port = socket->wsBindListen(0);
  ASSERT_GT(port, 32767) << "an ephemeral port, read back as a positive number";
  EXPECT_LE(port, 65535);
  EXPECT_THAT(events.Without({"SocketChanged"}),
              ElementsAre("StateChanged 2", "Binded " + Port(port) + " False"));
  EXPECT_EQ(events.Count("SocketChanged"), 1u);
  EXPECT_EQ(socket->State(), Sck_Listening);
  EXPECT_EQ(socket->LocalPort(), port);
  EXPECT_EQ(socket->LocalPeer(), u"") << "bound to any address";
  EXPECT_TRUE(PeerConnection::Connect(port).valid());
}

TEST_F(Listening, BindWithoutAPortUsesLocalPort) {
  const int wanted = UnusedPort();
  Ref<kxSocket> socket = kxSocket::Create();
  socket->LocalPort(wanted);
  EXPECT_EQ(socket->wsBindListen(), wanted);
  EXPECT_TRUE(PeerConnection::Connect(wanted).valid());
}

// A port above 65535 is held at 65535 instead of wrapping to another port (70000 would
// otherwise be 4464).
TEST_F(Listening, BindAboveTheLastPortUsesTheLastPort) {
  Ref<kxSocket> socket = kxSocket::Create();
  // Earlier runs leave connections of that port in TIME_WAIT.
  socket->ReUseAddress(kTrue);
  socket->UseSocketOptionInheritance(kTrue);
  EXPECT_EQ(socket->wsBindListen(70000), 65535);
  EXPECT_EQ(socket->LocalPort(), 65535);
  EXPECT_TRUE(PeerConnection::Connect(65535).valid());
}

// A negative port is refused before any socket exists.
class NegativeListenPort : public Listening, public testing::WithParamInterface<VariantBool> {};

TEST_P(NegativeListenPort, ReturnsZeroAndReportsUnlessIgnored) {
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  EXPECT_EQ(socket->wsBindListen(-1, GetParam()), 0);
  if (GetParam() == kTrue) {
    EXPECT_THAT(events.lines, IsEmpty());
  } else {
    EXPECT_THAT(events.lines,
                ElementsAre("Error 10361 Can not use passed port number, less than zero"));
  }
  EXPECT_EQ(socket->SocketHandle(), -1);
  EXPECT_EQ(SocketCountForTesting(), 0);
}
INSTANTIATE_TEST_SUITE_P(IgnoreError, NegativeListenPort, testing::Values(kFalse, kTrue),
                         [](const auto& info) { return BoolText(info.param); });

// A port another socket holds: 10048, and the new socket is closed again. IgnoreError
// silences the error, not the close.
struct PortInUseCase {
  const char* name;
  kxSocketProtocol protocol;
  VariantBool ignore;
};
class ListenPortInUse : public Listening, public testing::WithParamInterface<PortInUseCase> {};

TEST_P(ListenPortInUse, FailsWith10048AndCloses) {
  const PortInUseCase& c = GetParam();
  PeerListener tcp_holder;
  PeerUdp udp_holder;
  const int taken = c.protocol == sck_TCP ? tcp_holder.port() : udp_holder.port();
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->Protocol(c.protocol);
  EXPECT_EQ(socket->wsBindListen(taken, c.ignore), -1);
  std::vector<std::string> expected = {"StateChanged 8", "StateChanged 0"};
  if (c.ignore != kTrue) expected.insert(expected.begin(), "Error 10048 Address already in use");
  EXPECT_EQ(events.Without({"SocketChanged"}), expected);
  EXPECT_EQ(socket->SocketHandle(), -1);
  EXPECT_EQ(socket->State(), Sck_Closed);
  EXPECT_EQ(SocketCountForTesting(), 0);
}
INSTANTIATE_TEST_SUITE_P(Cases, ListenPortInUse,
                         testing::Values(PortInUseCase{"Tcp", sck_TCP, kFalse},
                                         PortInUseCase{"TcpIgnored", sck_TCP, kTrue},
                                         PortInUseCase{"Udp", sck_UDP, kFalse},
                                         PortInUseCase{"UdpIgnored", sck_UDP, kTrue}),
                         [](const auto& info) { return std::string(info.param.name); });

// A kxSocket client and the socket that adopted its connection talk both ways, and the
// client's close reaches the server as a graceful remote closure.
TEST_F(Listening, AdoptedConnectionCarriesDataBothWaysUntilTheClientCloses) {
  Listen();
  Ref<kxSocket> server;
  AdoptInto(server);
  EventRecorder client_events;
  Ref<kxSocket> client = kxSocket::Create();
  client_events.Attach(*client);
  client_events.On("Opened", [&] { client->wsSend(Variant(u"hello\n")); });
  adopted_events_.On("DataRead", [&] { server->wsSend(Variant(u"echo " + FromUtf8(adopted_events_.received))); });

  ASSERT_EQ(client->wsOpen(u"127.0.0.1", port_), 1);
  ASSERT_TRUE(PumpUntil([&] { return client_events.received == "echo hello\n"; }))
      << client_events.received;
  EXPECT_EQ(accept_result_, 1);
  const std::string client_port = Port(client->LocalPort());
  EXPECT_THAT(adopted_events_.lines,
              ElementsAre("StateChanged 7",
                          "Opened 127.0.0.1 " + client_port + " 127.0.0.1 " + Port(port_) + " True",
                          "DataRead 6 2 False"));
  EXPECT_EQ(server->RemotePort(), client->LocalPort());
  EXPECT_EQ(server->LocalPort(), port_);

  adopted_events_.Clear();
  client->wsClose();
  ASSERT_TRUE(PumpUntil([&] { return adopted_events_.Count("Closed") == 1; }));
  EXPECT_THAT(adopted_events_.lines,
              ElementsAre("StateChanged 8", "StateChanged 0",
                          "Closed 127.0.0.1 " + client_port + " True True False"));
  EXPECT_EQ(listener_->State(), Sck_Listening) << "accepting does not change the listener";
}

// Adoption happens inside the listener's event: before wsAccept returns the adopting
// socket is connected and has said so, and the marks tell the listener to keep the
// connection.
TEST_F(Listening, AdoptionCompletesBeforeWsAcceptReturns) {
  Listen();
  EventRecorder adopted;
  Ref<kxSocket> server = kxSocket::Create();
  adopted.Attach(*server);
  intptr_t offered_mark = 0, offered_mark_after = -1, taken_mark = 0;
  std::vector<std::string> adopted_before_return;
  int32_t result = -1, id = 0;
  listener_events_.On("AcceptConnection", [&] {
    id = LastOfferedId();
    offered_mark = Window().GetProp(Mark("socketbaby#", id));
    result = server->wsAccept(id);
    adopted_before_return = adopted.lines;
    offered_mark_after = Window().GetProp(Mark("socketbaby#", id));
    taken_mark = Window().GetProp(Mark("SOCKETACCEPT#", id));
  });
  PeerConnection peer = PeerConnection::Connect(port_);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(PumpUntil([&] { return result != -1; }));
  EXPECT_EQ(result, 1);
  EXPECT_THAT(listener_events_.lines,
              ElementsAre("AcceptConnection 127.0.0.1 " + Port(peer.local_port()) + " " +
                          std::to_string(id)));
  EXPECT_THAT(adopted_before_return,
              ElementsAre("StateChanged 7", "Opened 127.0.0.1 " + Port(peer.local_port()) +
                                                " 127.0.0.1 " + Port(port_) + " True"));
  EXPECT_EQ(adopted.Count("SocketChanged"), 0u) << "adoption makes no new handle";
  EXPECT_EQ(server->SocketHandle(), id);
  EXPECT_EQ(offered_mark, 1);
  EXPECT_EQ(offered_mark_after, 0) << "an adopted handle cannot be offered again";
  EXPECT_EQ(taken_mark, 1);
  EXPECT_THAT(PropKeys("socketbaby#"), IsEmpty());
  EXPECT_THAT(PropKeys("SOCKETACCEPT#"), IsEmpty()) << "the listener cleared it after the event";

  // The connection stayed open after the event returned.
  ASSERT_TRUE(peer.SendAll("ping"));
  ASSERT_TRUE(PumpUntil([&] { return adopted.received == "ping"; }));
  EXPECT_EQ(server->wsSend(Variant(u"pong")), 4);
  EXPECT_EQ(peer.Receive(4), "pong");
}

// Nobody takes the connection: it is closed when the event returns, its mark goes with
// it, and its number cannot be adopted afterwards.
class UnadoptedConnection : public Listening, public testing::WithParamInterface<VariantBool> {};

TEST_P(UnadoptedConnection, IsClosedAndItsNumberIsRefusedLater) {
  Listen();
  PeerConnection peer = PeerConnection::Connect(port_);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(PumpUntil([&] { return listener_events_.Count("AcceptConnection") == 1; }));
  EXPECT_TRUE(peer.SeesEndOfStream());
  EXPECT_THAT(PropKeys("socketbaby#"), IsEmpty());
  EXPECT_EQ(SocketCountForTesting(), 1) << "only the listener";

  EventRecorder late;
  Ref<kxSocket> socket = kxSocket::Create();
  late.Attach(*socket);
  EXPECT_EQ(socket->wsAccept(LastOfferedId(), GetParam()), 0);
  if (GetParam() == kTrue) {
    EXPECT_THAT(late.lines, IsEmpty());
  } else {
    EXPECT_THAT(late.lines,
                ElementsAre("Error 10362 Socket ID passed to wsAccept was not valid or could "
                            "not be used"));
  }
  EXPECT_EQ(socket->SocketHandle(), -1);
  EXPECT_EQ(listener_->State(), Sck_Listening);
}
INSTANTIATE_TEST_SUITE_P(IgnoreError, UnadoptedConnection, testing::Values(kFalse, kTrue),
                         [](const auto& info) { return BoolText(info.param); });

TEST_F(Listening, SecondAdoptionOfTheSameNumberIsRefused) {
  Listen();
  EventRecorder first_events, second_events;
  Ref<kxSocket> first = kxSocket::Create(), second = kxSocket::Create();
  first_events.Attach(*first);
  second_events.Attach(*second);
  int32_t first_result = -1, second_result = -1, ignored_result = -1;
  std::size_t lines_before_ignored = 0, lines_after_ignored = 0;
  listener_events_.On("AcceptConnection", [&] {
    first_result = first->wsAccept(LastOfferedId());
    second_result = second->wsAccept(LastOfferedId());
    lines_before_ignored = second_events.lines.size();
    ignored_result = second->wsAccept(LastOfferedId(), kTrue);
    lines_after_ignored = second_events.lines.size();
  });
  PeerConnection peer = PeerConnection::Connect(port_);
  ASSERT_TRUE(PumpUntil([&] { return first_result != -1; }));
  EXPECT_EQ(first_result, 1);
  EXPECT_EQ(second_result, 0);
  EXPECT_EQ(ignored_result, 0);
  EXPECT_THAT(second_events.lines,
              ElementsAre("Error 10362 Socket ID passed to wsAccept was not valid or could not "
                          "be used"));
  EXPECT_EQ(lines_after_ignored, lines_before_ignored) << "IgnoreError: silent";
  EXPECT_EQ(first->State(), Sck_Connected);
  EXPECT_EQ(second->SocketHandle(), -1);
}

// The listener may adopt the connection itself: its listening socket is closed first
// (no Closed, it was only listening), and it becomes the connection's owner.
TEST_F(Listening, ListenerThatAdoptsItsOwnOfferStopsListening) {
  Listen();
  int32_t result = -1;
  listener_events_.On("AcceptConnection",
                      [&] { result = listener_->wsAccept(LastOfferedId()); });
  PeerConnection peer = PeerConnection::Connect(port_);
  ASSERT_TRUE(PumpUntil([&] { return result != -1; }));
  EXPECT_EQ(result, 1);
  const std::string peer_port = Port(peer.local_port());
  EXPECT_THAT(listener_events_.Without({"AcceptConnection"}),
              ElementsAre("StateChanged 8", "StateChanged 0", "StateChanged 7",
                          "Opened 127.0.0.1 " + peer_port + " 127.0.0.1 " + Port(port_) + " True"));
  EXPECT_EQ(listener_->State(), Sck_Connected);
  EXPECT_FALSE(PeerConnection::Connect(port_).valid()) << "nothing listens any more";
  ASSERT_TRUE(peer.SendAll("still here"));
  ASSERT_TRUE(PumpUntil([&] { return listener_events_.received == "still here"; }));
}

// What the peer sent, and its close, before the connection was adopted are delivered to
// the adopter after its Opened, in order, with nothing lost.
TEST_F(Listening, DataAndCloseBeforeAdoptionFollowOpened) {
  Listen();
  Ref<kxSocket> server;
  AdoptInto(server);
  {
    PeerConnection peer = PeerConnection::Connect(port_);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(peer.SendAll("early bytes"));
    const std::string peer_port = Port(peer.local_port());
    peer.Close();
    ASSERT_TRUE(PumpUntil([&] { return adopted_events_.Count("Closed") == 1; }));
    EXPECT_THAT(adopted_events_.lines,
                ElementsAre("StateChanged 7",
                            "Opened 127.0.0.1 " + peer_port + " 127.0.0.1 " + Port(port_) + " True",
                            "DataRead 11 2 False", "StateChanged 8", "StateChanged 0",
                            "Closed 127.0.0.1 " + peer_port + " True True False"));
  }
  EXPECT_EQ(adopted_events_.received, "early bytes");
}

// A UDP socket is bound, not put into listening: it takes datagrams, never connections.
TEST_F(Listening, UdpBindTakesDatagramsAndNeverOffersConnections) {
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->Protocol(sck_UDP);
  const int32_t port = socket->wsBindListen(0);
  ASSERT_GT(port, 0);
  EXPECT_THAT(events.Without({"SocketChanged"}),
              ElementsAre("StateChanged 2", "Binded " + Port(port) + " False"));
  EXPECT_FALSE(PeerConnection::Connect(port).valid()) << "no TCP listener behind a UDP port";
  PeerUdp sender;
  ASSERT_TRUE(sender.SendTo(port, "datagram"));
  ASSERT_TRUE(PumpUntil([&] { return events.Count("DataRead") == 1; }));
  EXPECT_EQ(events.Count("AcceptConnection"), 0u);
  EXPECT_EQ(socket->State(), Sck_Open);
  EXPECT_EQ(events.received, "datagram");
}

// An FD_ACCEPT that finds no connection waiting (another handler took it, or the client
// went away) is a would-block: nothing is reported and the listener keeps listening.
TEST_F(Listening, AcceptThatWouldBlockKeepsTheListener) {
  Listen();
  Window().Post(WM_SOCKETEVENT, listener_->SocketHandle(), MakeSelectLParam(FD_ACCEPT, 0));
  DoEvents();
  EXPECT_THAT(listener_events_.lines, IsEmpty());
  EXPECT_EQ(listener_->State(), Sck_Listening);
  Ref<kxSocket> server;
  AdoptInto(server);
  PeerConnection peer = PeerConnection::Connect(port_);
  ASSERT_TRUE(PumpUntil([&] { return adopted_events_.Count("Opened") == 1; }));
  EXPECT_EQ(accept_result_, 1);
}

// What accept may say about one pending connection. Would-block is no error; the
// failures Linux reports for a connection that went away are 10053, and a full
// descriptor table is 10024: the listener keeps listening and the connection is still
// served. Any other failure closes the listener (no Closed: it was only listening).
struct AcceptFailureCase {
  const char* name;
  int error;                 // the errno accept fails with, once
  const char* error_line;    // nullptr: nothing reported
  bool keeps_listening;
};
const AcceptFailureCase kAcceptFailures[] = {
    {"WouldBlock", EAGAIN, nullptr, true},
    {"Aborted", ECONNABORTED, "Error 10053 Software caused connection abort", true},
    {"Protocol", EPROTO, "Error 10053 Software caused connection abort", true},
    {"NetworkDown", ENETDOWN, "Error 10053 Software caused connection abort", true},
    {"NoProtocolOption", ENOPROTOOPT, "Error 10053 Software caused connection abort", true},
    {"HostDown", EHOSTDOWN, "Error 10053 Software caused connection abort", true},
    {"NoNetwork", ENONET, "Error 10053 Software caused connection abort", true},
    {"HostUnreachable", EHOSTUNREACH, "Error 10053 Software caused connection abort", true},
    {"NotSupported", EOPNOTSUPP, "Error 10053 Software caused connection abort", true},
    {"NetworkUnreachable", ENETUNREACH, "Error 10053 Software caused connection abort", true},
    // A full descriptor table: reported, and the waiting connection is offered again
    // once the platform's pause is over.
    {"OutOfDescriptors", EMFILE, "Error 10024 Too many open sockets", true},
    {"SystemOutOfDescriptors", ENFILE, "Error 10024 Too many open sockets", true},
    {"InvalidArgument", EINVAL, "Error 10022 Invalid argument", false},
};
class AcceptFailure : public Listening, public testing::WithParamInterface<AcceptFailureCase> {
 protected:
  void TearDown() override {
    ResetFaultsForTesting();
    Listening::TearDown();
  }
};

TEST_P(AcceptFailure, KeepsOrClosesTheListenerAsTheErrorSays) {
  const AcceptFailureCase& c = GetParam();
  Listen();
  Ref<kxSocket> server;
  AdoptInto(server);
  FailCallForTesting(FaultPoint::kAccept, 1, c.error);
  PeerConnection peer = PeerConnection::Connect(port_);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(PumpUntil([&] { return FaultFiredForTesting(FaultPoint::kAccept); }));
  if (!c.keeps_listening) {
    ASSERT_TRUE(PumpUntil([&] { return listener_->State() == Sck_Closed; }));
    EXPECT_THAT(listener_events_.lines,
                ElementsAre(c.error_line, "StateChanged 8", "StateChanged 0"));
    EXPECT_TRUE(peer.SeesEndOfStream()) << "the waiting connection went with the listener";
    return;
  }
  // The connection is still waiting, and it is offered and adopted next.
  ASSERT_TRUE(PumpUntil([&] { return adopted_events_.Count("Opened") == 1; }));
  std::vector<std::string> expected;
  if (c.error_line) expected.push_back(c.error_line);
  expected.push_back("AcceptConnection 127.0.0.1 " + Port(peer.local_port()) + " " +
                     std::to_string(LastOfferedId()));
  EXPECT_EQ(listener_events_.lines, expected);
  EXPECT_EQ(listener_->State(), Sck_Listening);
  ASSERT_TRUE(peer.SendAll("after"));
  ASSERT_TRUE(PumpUntil([&] { return adopted_events_.received == "after"; }));
}
INSTANTIATE_TEST_SUITE_P(Errors, AcceptFailure, testing::ValuesIn(kAcceptFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Clients that connect and reset at once must not stop the server: whatever accept says
// about them, the next client is still served.
TEST_F(Listening, ClientsThatResetAtOnceDoNotStopTheServer) {
  Listen(16);  // room for every client below, so no connect waits for the accept
  std::vector<Ref<kxSocket>> servers;
  listener_events_.On("AcceptConnection", [&] {
    servers.push_back(kxSocket::Create());
    servers.back()->wsAccept(LastOfferedId());
  });
  for (int i = 0; i < 8; ++i) {
    PeerConnection peer = PeerConnection::Connect(port_);
    ASSERT_TRUE(peer.valid());
    peer.Reset();
  }
  PumpFor(50);
  EXPECT_EQ(listener_->State(), Sck_Listening);
  EXPECT_THAT(listener_events_.Without({"AcceptConnection", "Error"}), IsEmpty())
      << "the listener itself was not closed";
  PeerConnection good = PeerConnection::Connect(port_);
  ASSERT_TRUE(good.valid());
  const std::size_t before = servers.size();
  ASSERT_TRUE(PumpUntil([&] { return servers.size() > before; }));
  ASSERT_TRUE(good.SendAll("served"));
  EventRecorder last;
  last.Attach(*servers.back());
  ASSERT_TRUE(PumpUntil([&] { return last.received == "served"; }));
  servers.clear();
}

}  // namespace
}  // namespace KorvexLib

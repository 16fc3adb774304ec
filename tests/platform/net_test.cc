/*
 * Drives the Winsock-style socket layer against the real Linux loopback: the layer's handles sit
 * on one side of a connection, plain descriptors on the other, and what the kernel reports is
 * compared with what the layer says. A test selects events on a handle, causes something at the
 * peer, pumps the message window and then looks at the notes gathered in g_notes. A test may
 * install g_on_note to act from inside a notification, for it is the reads, accepts and
 * would-block sends done there that decide which notification may come next. Selection has to
 * precede pumping, and since one thread both pumps and acts, a blocking raw call is made only when
 * its answer is certain to come.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/message_window.h"
#include "platform/winsock_codes.h"
#include "selection_fixture.h"

namespace KorvexLib {
namespace {

using testing::ElementsAre;

SockAddrIn Loopback(uint16_t port) {
  SockAddrIn a;
  a.family = static_cast<uint16_t>(kAfInet);
  a.port_be = htons(port);
  a.addr_be = htonl(INADDR_LOOPBACK);
  return a;
}

// The same address for the raw calls. The braces zero the struct, so its padding is passed to the
// kernel as zeros.
sockaddr_in RawLoopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// Reads back the port the kernel picked after a bind to port 0, in host order. The struct starts
// zeroed, so a failed getsockname gives 0.
uint16_t RawPortOf(int fd) {
  sockaddr_in sa{};
  socklen_t l = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l);
  return ntohs(sa.sin_port);
}

// Builders for both ends of a connection. Raw descriptors go through Track; a test that closes one
// itself then pops raw_fds_, which is right only while that descriptor was the last one tracked.
// Helpers that return a value use EXPECT, because ASSERT needs a void function, so after a failure
// they go on and the test sees the bad handle.
class NetTest : public SelectionFixture {
 protected:
  void SetUp() override {
    // The default action of SIGPIPE, so that a send that raised it would end the run.
    signal(SIGPIPE, SIG_DFL);
    SelectionFixture::SetUp();
  }

  // Protocol 0 lets the type choose the protocol. Both 0 and -1 count as failure here, so tests
  // may take a positive number as a real handle.
  int32_t NewSocket(int32_t type) {
    int32_t h = Socket(kAfInet, type, 0);
    EXPECT_GT(h, 0) << WSAGetLastError();
    return h;
  }

  // For a handle that is already bound, by Bind or by connecting. The result is in host order,
  // ready to go into Loopback or RawLoopback, which swap it again.
  uint16_t LocalPort(int32_t handle) {
    SockAddrIn a;
    EXPECT_EQ(GetSockName(handle, &a), 0);
    return ntohs(a.port_be);
  }

  // A layer listener on 127.0.0.1, port chosen by the kernel.
  int32_t NewListener(uint32_t mask = kAllNetworkEvents, int backlog = 8) {
    int32_t h = NewSocket(kSockStream);
    EXPECT_EQ(Bind(h, Loopback(0)), 0);
    EXPECT_EQ(Listen(h, backlog), 0);
    // A mask of 0 leaves the listener unselected: no FD_ACCEPT is asked for, and the test must
    // call Accept repeatedly or select later.
    if (mask) {
      EXPECT_EQ(AsyncSelect(h, hwnd_, kSocketMsg, mask), 0);
    }
    return h;
  }

  // A plain listening descriptor for the other end.
  int RawListener(uint16_t* port, int backlog = 8) {
    int fd = Track(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = RawLoopback(0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Once listen has run, the kernel completes handshakes by itself up to the backlog, so a
    // connect can finish before the test accepts.
    EXPECT_EQ(listen(fd, backlog), 0);
    *port = RawPortOf(fd);
    return fd;
  }

  // A blocking connect on the test's only thread. It returns as soon as the kernel has done the
  // handshake, so the layer's listener need not have accepted, only to be listening.
  int RawConnect(uint16_t port) {
    int fd = Track(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = RawLoopback(port);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
    return fd;
  }

  // Blocks until a connection is queued, so a connect must be under way first. accept4 sets
  // close-on-exec in the same step.
  int RawAccept(int listener) { return Track(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); }

  // Bound at once rather than at the first send, so that RawPortOf can name its port beforehand.
  int RawUdp() {
    int fd = Track(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = RawLoopback(0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }

  // A selected layer client connected to a plain peer; the connect's own
  // notifications are pumped and cleared. `peer` receives the accepted descriptor.
  int32_t ConnectedClient(int* peer, uint32_t mask = kAllNetworkEvents) {
    uint16_t port;
    int listener = RawListener(&port);
    int32_t h = NewSocket(kSockStream);
    // Selected before Connect, so that the result of the connect itself is notified.
    EXPECT_EQ(AsyncSelect(h, hwnd_, kSocketMsg, mask), 0);
    int r = Connect(h, Loopback(port));
    // A loopback connect may finish at once or be left in progress; both are good, and another
    // error is not.
    EXPECT_TRUE(r == 0 || WSAGetLastError() == kWsaEWouldBlock) << WSAGetLastError();
    *peer = RawAccept(listener);
    // Only a mask with FD_CONNECT gives a note to wait for. Without it there is no sign in g_notes
    // that the layer is done, so a fixed 50 ms of pumping stands in.
    if (mask & FD_CONNECT) {
      EXPECT_TRUE(PumpUntil([&] { return CountOf(h, FD_CONNECT) > 0; }));
    } else {
      PumpFor(50);
    }
    // Drops the connect's own notes, so the counts and event lists of the calling test begin from
    // here.
    g_notes.clear();
    return h;
  }

};

// --- Handles and descriptors ----------------------------------------------------------

TEST_F(NetTest, HandlesAreFreshIdsNotDescriptorNumbers) {
  std::vector<int32_t> seen;
  for (int i = 0; i < 5; ++i) {
    // Datagram and stream sockets alternate, which shows that both kinds draw on handles that do
    // not repeat.
    int32_t h = NewSocket(i % 2 ? kSockDgram : kSockStream);
    ASSERT_GT(h, 0);
    EXPECT_NE(h, -1);
    for (int32_t earlier : seen) EXPECT_NE(h, earlier);
    seen.push_back(h);
    int fd = DescriptorForTesting(h);
    EXPECT_GE(fd, 0);
    // Closing and reopening reuses the descriptor number but never the handle.
    ASSERT_EQ(CloseSocket(h), 0);
    // The lookup gives -1 once the handle is closed, even though the next round may well get the
    // same descriptor number from the kernel.
    EXPECT_EQ(DescriptorForTesting(h), -1);
  }
  char byte = 0;
  // A stale handle has to fail as not a socket. Were handles mere descriptor numbers, this send
  // could go out on whatever socket had taken the number over.
  EXPECT_EQ(Send(seen[0], &byte, 1, 0), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaENotSock);
  EXPECT_EQ(CloseSocket(seen[0]), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaENotSock);
}

TEST_F(NetTest, NotificationQueuedForAClosedSocketNamesOnlyItsOldHandle) {
  int32_t listener = NewListener();
  uint16_t port = LocalPort(listener);
  int client = RawConnect(port);
  (void)client;
  // Let the FD_ACCEPT be posted, then close before it is dispatched.
  ASSERT_TRUE(PumpUntil([&] { return window_->QueuedCount() > 0 || !g_notes.empty(); }));
  // If the FD_ACCEPT was dispatched already, its note is dropped here; otherwise it is still in
  // the window's queue and comes out in the pumping below.
  g_notes.clear();
  // Must be read before the close, after which the handle no longer leads to a descriptor.
  int old_fd = DescriptorForTesting(listener);
  ASSERT_EQ(CloseSocket(listener), 0);
  int32_t successor = NewListener();
  EXPECT_EQ(DescriptorForTesting(successor), old_fd);  // Linux hands the number on
  PumpFor(100);
  // Both listeners used the same descriptor number, so a queued note identified by that number
  // would be taken for the successor's.
  EXPECT_EQ(CountOf(successor, FD_ACCEPT), 0);
  for (const Note& n : g_notes) EXPECT_EQ(n.handle, listener);
}

// One combination of arguments that Socket must refuse, with the error it has to leave.
struct SocketArgsCase {
  int32_t af, type, protocol;
  int error;
};
// The first row varies the family and the second the type; the last two pair a valid type with the
// protocol of the other type.
const SocketArgsCase kSocketArgsCases[] = {
    {23, kSockStream, 0, kWsaEAfNoSupport},
    {kAfInet, 3, 0, kWsaESocktNoSupport},
    {kAfInet, kSockStream, kIpProtoUdp, kWsaEProtoNoSupport},
    {kAfInet, kSockDgram, kIpProtoTcp, kWsaEProtoNoSupport},
};
class SocketArgsTest : public NetTest, public testing::WithParamInterface<SocketArgsCase> {};
TEST_P(SocketArgsTest, RefusedWithTheWinsockError) {
  const SocketArgsCase& c = GetParam();
  EXPECT_EQ(Socket(c.af, c.type, c.protocol), -1);
  EXPECT_EQ(WSAGetLastError(), c.error);
  // A refusal must leave no entry behind in the layer's table, which starts each case empty.
  EXPECT_EQ(SocketCountForTesting(), 0);
}
INSTANTIATE_TEST_SUITE_P(Args, SocketArgsTest, testing::ValuesIn(kSocketArgsCases));

TEST_F(NetTest, EveryDescriptorIsCloseOnExecAndNonBlocking) {
  int32_t tcp = Socket(kAfInet, kSockStream, kIpProtoTcp);
  int32_t udp = Socket(kAfInet, kSockDgram, kIpProtoUdp);
  int32_t listener = NewListener(0);
  int client = RawConnect(LocalPort(listener));
  (void)client;
  int32_t accepted = -1;
  // The listener was not selected, so Accept is tried again on each check until the connection is
  // there. The assignment inside the condition keeps the handle that ended the wait.
  ASSERT_TRUE(PumpUntil([&] { return (accepted = Accept(listener, nullptr)) > 0; }));
  // The accepted socket is checked apart from its listener because Linux does not pass O_NONBLOCK
  // or close-on-exec on to accepted descriptors.
  for (int32_t h : {tcp, udp, listener, accepted}) {
    int fd = DescriptorForTesting(h);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << h;
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK) << h;
  }
}

// --- Connecting -----------------------------------------------------------------------

TEST_F(NetTest, FreshTcpSocketPostsNothingAndIsNotWatched) {
  // Linux polls a fresh TCP socket as writable and hung up.
  int32_t h = NewSocket(kSockStream);
  ASSERT_EQ(AsyncSelect(h, hwnd_, kSocketMsg, kAllNetworkEvents), 0);
  // Hang-up is reported by epoll whatever the interest mask says, so an empty mask would not be
  // enough: the descriptor has to stay out of the reactor until a connect is started.
  EXPECT_FALSE(window_->reactor().IsWatched(DescriptorForTesting(h)));
  PumpFor(100);
  EXPECT_THAT(EventsOf(h), ElementsAre());
}

TEST_F(NetTest, ConnectPostsConnectThenOneWrite) {
  uint16_t port;
  int listener = RawListener(&port);
  int32_t h = NewSocket(kSockStream);
  ASSERT_EQ(AsyncSelect(h, hwnd_, kSocketMsg, kAllNetworkEvents), 0);
  int r = Connect(h, Loopback(port));
  ASSERT_TRUE(r == 0 || WSAGetLastError() == kWsaEWouldBlock) << WSAGetLastError();
  int peer = RawAccept(listener);
  ASSERT_TRUE(PumpUntil([&] { return CountOf(h, FD_WRITE) > 0; }));
  // Pumping goes on after the first FD_WRITE to give a second one the chance to show itself.
  PumpFor(100);
  EXPECT_THAT(EventsOf(h), ElementsAre("CONNECT", "WRITE"));
  // Sending that succeeds does not bring FD_WRITE again.
  ASSERT_EQ(Send(h, "abc", 3, 0), 3);
  char buf[3];
  EXPECT_EQ(recv(peer, buf, 3, MSG_WAITALL), 3);
  PumpFor(50);
  // Still the one from the connection. FD_WRITE tells of room after a lack of it, not that a send
  // has worked.
  EXPECT_EQ(CountOf(h, FD_WRITE), 1);
  SockAddrIn remote;
  ASSERT_EQ(GetPeerName(h, &remote), 0);
  EXPECT_EQ(ntohs(remote.port_be), port);
  EXPECT_EQ(remote.addr_be, htonl(INADDR_LOOPBACK));
}

TEST_F(NetTest, RefusedConnectPostsConnectWithTheErrorAndNothingElse) {
  // A port that was just free: nobody listens on it.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = RawLoopback(0);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  uint16_t port = RawPortOf(probe);
  // Closing the probe frees its port, so the connect below meets a port without a listener.
  close(probe);
  int32_t h = NewSocket(kSockStream);
  ASSERT_EQ(AsyncSelect(h, hwnd_, kSocketMsg, kAllNetworkEvents), 0);
  ASSERT_EQ(Connect(h, Loopback(port)), -1);
  // The refusal does not come back from Connect, which only says that the attempt is in progress;
  // the outcome arrives as the error in FD_CONNECT.
  ASSERT_EQ(WSAGetLastError(), kWsaEWouldBlock);
  ASSERT_TRUE(PumpUntil([&] { return !EventsOf(h).empty(); }));
  PumpFor(100);
  // EventsOf appends a non-zero error to the name. No FD_WRITE or FD_CLOSE may follow, since there
  // never was a connection.
  EXPECT_THAT(EventsOf(h), ElementsAre("CONNECT 10061"));
  // A refused socket keeps polling as hung up, so leaving it in the reactor would wake the loop
  // without end.
  EXPECT_FALSE(window_->reactor().IsWatched(DescriptorForTesting(h)));
}

TEST_F(NetTest, ConnectThatNeverCompletesPostsNothing) {
  // With listen(1) Linux completes two handshakes and then drops further SYNs, so a
  // third connect stays in progress (until its SYN retries give up, minutes later).
  uint16_t port;
  int listener = RawListener(&port, 1);
  (void)listener;
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, so that connect returns at once and the poll below can limit the wait to two
    // seconds. The fillers stay open and keep the accept queue full.
    int filler = Track(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in sa = RawLoopback(port);
    connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    pollfd p{filler, POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
  }
  int32_t h = NewSocket(kSockStream);
  ASSERT_EQ(AsyncSelect(h, hwnd_, kSocketMsg, kAllNetworkEvents), 0);
  ASSERT_EQ(Connect(h, Loopback(port)), -1);
  ASSERT_EQ(WSAGetLastError(), kWsaEWouldBlock);
  PumpFor(500);
  EXPECT_THAT(EventsOf(h), ElementsAre());
  // While connecting, the layer waits for writability alone, which is how Linux reports the end of
  // a connect, whether good or bad.
  EXPECT_EQ(window_->reactor().InterestOf(DescriptorForTesting(h)), uint32_t{EPOLLOUT});
}

// A connect that ends before the socket is selected, and the notes that selecting it must then
// bring. The name becomes part of the test's name.
struct LateSelectionCase {
  const char* name;
  bool refused;
  std::vector<std::string> expected;
};
const LateSelectionCase kLateSelectionCases[] = {
    {"Completed", false, {"CONNECT", "WRITE"}},
    {"Refused", true, {"CONNECT 10061"}},
};
class LateSelectionTest : public NetTest, public testing::WithParamInterface<LateSelectionCase> {};

TEST_P(LateSelectionTest, ConnectFinishedBeforeSelectionIsReportedOnSelection) {
  const LateSelectionCase& c = GetParam();
  uint16_t port;
  int listener = RawListener(&port);
  if (c.refused) {
    // The port was learned from a live listener and is given up here, so connecting to it is
    // refused. The pop keeps the closed number from being closed again later.
    close(listener);
    raw_fds_.pop_back();
  }
  int32_t h = NewSocket(kSockStream);
  ASSERT_EQ(Connect(h, Loopback(port)), -1);
  ASSERT_EQ(WSAGetLastError(), kWsaEWouldBlock);
  // With no selection there is no note to wait for, so the kernel is asked directly. A refused
  // connect ends this poll too, as it reports an error condition.
  pollfd p{DescriptorForTesting(h), POLLOUT, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);  // finished, and nobody was told yet
  PumpFor(20);
  EXPECT_THAT(EventsOf(h), ElementsAre());
  // Selecting must look at the state the socket is in already: the connect ended earlier, and no
  // fresh change is going to announce it.
  ASSERT_EQ(AsyncSelect(h, hwnd_, kSocketMsg, kAllNetworkEvents), 0);
  PumpFor(50);
  EXPECT_EQ(EventsOf(h), c.expected);
}
INSTANTIATE_TEST_SUITE_P(Cases, LateSelectionTest, testing::ValuesIn(kLateSelectionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetTest, DestinationAnyAddressIsRefused) {
  int32_t tcp = NewSocket(kSockStream);
  SockAddrIn any = Loopback(80);
  // Linux would take address 0 as the local host and try to connect there, so the refusal has to
  // come from the layer before the kernel sees the address.
  any.addr_be = 0;
  EXPECT_EQ(Connect(tcp, any), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaEAddrNotAvail);
  int32_t udp = NewSocket(kSockDgram);
  EXPECT_EQ(SendTo(udp, "x", 1, 0, any), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaEAddrNotAvail);
}

TEST_F(NetTest, PortInUseGivesAddressInUse) {
  uint16_t port;
  int listener = RawListener(&port);
  (void)listener;
  int32_t h = NewSocket(kSockStream);
  // The conflict shows at Bind because the raw listener already holds this very address and port.
  EXPECT_EQ(Bind(h, Loopback(port)), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaEAddrInUse);
}

// --- Opened comes first ---------------------------------------------------------------

TEST_F(NetTest, NothingOfTheConnectionIsPostedBeforeItsConnectWasDispatched) {
  uint16_t port;
  int listener = RawListener(&port);
  int32_t h = NewSocket(kSockStream);
  ASSERT_EQ(AsyncSelect(h, hwnd_, kSocketMsg, kAllNetworkEvents), 0);
  int r = Connect(h, Loopback(port));
  ASSERT_TRUE(r == 0 || WSAGetLastError() == kWsaEWouldBlock);
  // The peer speaks first and closes at once, before the loop has seen anything.
  int peer = RawAccept(listener);
  // By now the connection, its data and soon its end are all waiting together, so only the layer's
  // own ordering can hold FD_READ and FD_CLOSE back.
  ASSERT_EQ(send(peer, "hello", 5, 0), 5);
  close(peer);
  raw_fds_.pop_back();
  std::vector<std::string> during_connect;
  bool seen_connect = false;
  std::string received;
  // The handler is re-entered: pumping inside FD_CONNECT dispatches further notes, which come
  // through here again. Setting seen_connect before pumping keeps that from nesting a second time.
  g_on_note = [&](const Note& n) {
    if (n.event == FD_READ) received += ReadAnnounced(h);
    if (n.event != FD_CONNECT || seen_connect) return;
    seen_connect = true;
    // The handler lets pending work run, as the socket's frame does.
    for (int i = 0; i < 5; ++i) {
      window_->PumpPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Taken while the FD_CONNECT handler is still running. FD_WRITE may arrive inside it, but the
    // peer's data and close have to wait until it returns.
    during_connect = EventsOf(h);
  };
  ASSERT_TRUE(PumpUntil([&] { return CountOf(h, FD_CLOSE) > 0; }));
  EXPECT_THAT(during_connect, ElementsAre("CONNECT", "WRITE"));
  EXPECT_EQ(received, "hello");
  EXPECT_THAT(EventsOf(h), ElementsAre("CONNECT", "WRITE", "READ", "CLOSE"));
}

// --- Reading and the peer's close -----------------------------------------------------

TEST_F(NetTest, PeerCloseComesOnlyAfterAllItsDataWasRead) {
  int peer;
  int32_t h = ConnectedClient(&peer);
  std::string sent(300 * 1024, '\0');
  // The pattern repeats only after 256 bytes, so a lost, doubled or shifted piece shows up in the
  // comparison. Byte 1 is 7 and byte 37 is 259, kept as 3.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  // The peer's send blocks once the buffers are full, and only this thread's pumping empties them,
  // so the writing needs a thread of its own.
  std::thread writer([&] {
    size_t off = 0;
    while (off < sent.size()) {
      ssize_t n = send(peer, sent.data() + off, sent.size() - off, 0);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Ends the stream after the last byte, while the descriptor stays open for the fixture to
    // close.
    shutdown(peer, SHUT_WR);
  });
  std::string received;
  bool read_after_close = false;
  g_on_note = [&](const Note& n) {
    if (n.event == FD_READ) {
      if (CountOf(h, FD_CLOSE) > 0) read_after_close = true;
      received += ReadAnnounced(h);
    }
  };
  bool closed = PumpUntil([&] { return CountOf(h, FD_CLOSE) > 0; }, 10000);
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // thread not yet joined ends the whole process.
  writer.join();
  ASSERT_TRUE(closed);
  PumpFor(50);
  EXPECT_EQ(received.size(), sent.size());
  // Compared as a bool so that a mismatch does not print 300 KiB of both strings.
  EXPECT_TRUE(received == sent);
  EXPECT_FALSE(read_after_close);
  EXPECT_EQ(CountOf(h, FD_CLOSE), 1);
  EXPECT_EQ(EventsOf(h).back(), "CLOSE");
}

TEST_F(NetTest, IgnoredReadIsPostedAgainAndCloseWaitsForTheData) {
  int peer;
  int32_t h = ConnectedClient(&peer);
  ASSERT_EQ(send(peer, "12345", 5, 0), 5);
  shutdown(peer, SHUT_WR);
  // FD_READs dispatched without a read: each counts as consumed, so FD_READ comes again
  // (after a pause, not at every poll), and FD_CLOSE never overtakes the unread bytes.
  PumpFor(250);
  // The bounds prove both halves: a single note would mean the data was forgotten, and polling
  // without a pause would give far more than four. With a pause of 100 ms, for instance, notes
  // fall near 0, 100 and 200 ms, three in all.
  EXPECT_GE(CountOf(h, FD_READ), 2);
  EXPECT_LE(CountOf(h, FD_READ), 4);
  EXPECT_EQ(CountOf(h, FD_CLOSE), 0);
  // From here on the handler reads, which removes the only thing that was holding FD_CLOSE back.
  g_on_note = [&](const Note& n) {
    if (n.event == FD_READ) {
      EXPECT_EQ(ReadAnnounced(h), "12345");
    }
  };
  ASSERT_TRUE(PumpUntil([&] { return CountOf(h, FD_CLOSE) > 0; }));
  EXPECT_EQ(EventsOf(h).back(), "CLOSE");
  // The peer shut down in an orderly way, so the close carries no error.
  EXPECT_EQ(g_notes.back().error, 0);
}

TEST_F(NetTest, ReadIsReEnabledByRecvWhileDataRemains) {
  int peer;
  int32_t h = ConnectedClient(&peer);
  ASSERT_EQ(send(peer, "abcdef", 6, 0), 6);
  std::string got;
  g_on_note = [&](const Note& n) {
    if (n.event != FD_READ) return;
    char c;
    // Each one-byte read leaves the rest waiting and has to bring the next FD_READ, so six bytes
    // need at least six notes.
    if (Recv(h, &c, 1, 0) == 1) got += c;  // one byte per notification
  };
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 6; }));
  PumpFor(100);
  EXPECT_EQ(got, "abcdef");
  // One more FD_READ may come for the last full one-byte read; it finds nothing left.
  EXPECT_LE(CountOf(h, FD_READ), 7);
  // The count must have settled: with the data gone, further pumping may not add to it.
  int reads = CountOf(h, FD_READ);
  PumpFor(100);
  EXPECT_EQ(CountOf(h, FD_READ), reads);
}

TEST_F(NetTest, NoReadInterestWhileReadIsOutstanding) {
  int peer;
  int32_t h = ConnectedClient(&peer);
  // All bits set marks that nothing has been recorded yet; the interest masks read here are not
  // expected to have that value.
  uint32_t interest_during = 0xFFFFFFFF;
  g_on_note = [&](const Note& n) {
    if (n.event != FD_READ) return;
    if (interest_during == 0xFFFFFFFF) {
      // Looked at inside the handler and before the read, while this FD_READ is outstanding. With
      // EPOLLIN still on, the unread bytes would wake the loop at once.
      interest_during = window_->reactor().InterestOf(DescriptorForTesting(h));
      window_->PumpPending();  // data still waiting: must not post a second FD_READ
      EXPECT_EQ(CountOf(h, FD_READ), 1);
    }
    // This read ends the outstanding state and lets the layer ask for EPOLLIN again, as the last
    // check confirms.
    ReadAnnounced(h);
  };
  ASSERT_EQ(send(peer, "xyz", 3, 0), 3);
  ASSERT_TRUE(PumpUntil([&] { return interest_during != 0xFFFFFFFF; }));
  EXPECT_EQ(interest_during & EPOLLIN, 0u);
  PumpFor(50);
  EXPECT_TRUE(window_->reactor().InterestOf(DescriptorForTesting(h)) & EPOLLIN);
}

TEST_F(NetTest, ReadOfAllThatWasCountedIsNotAnnouncedAgain) {
  int peer;
  int32_t h = ConnectedClient(&peer);
  std::string got;
  g_on_note = [&](const Note& n) {
    if (n.handle == h && n.event == FD_READ) got += ReadAnnounced(h);
  };
  ASSERT_EQ(send(peer, "abc", 3, 0), 3);
  ASSERT_TRUE(PumpUntil([&] { return got == "abc"; }));
  PumpFor(50);
  // A buffer sized by FIONREAD is always filled; that alone must not bring an FD_READ
  // that finds nothing.
  EXPECT_EQ(CountOf(h, FD_READ), 1);
  // The silence above must not come from reading having been switched off: new bytes still bring
  // exactly one more note.
  ASSERT_EQ(send(peer, "de", 2, 0), 2);
  ASSERT_TRUE(PumpUntil([&] { return got == "abcde"; }));
  PumpFor(50);
  EXPECT_EQ(CountOf(h, FD_READ), 2);
}

TEST_F(NetTest, DataArrivingBetweenTheCountAndTheReadIsAnnounced) {
  int peer;
  int32_t h = ConnectedClient(&peer);
  std::string got;
  bool sent_late = false;
  g_on_note = [&](const Note& n) {
    if (n.handle != h || n.event != FD_READ) return;
    uint32_t avail = 0;
    ASSERT_EQ(IoctlFionread(h, &avail), 0);
    if (!sent_late && avail > 0) {
      // More arrives after the count and before the read, which takes only what was
      // counted: the rest must still be announced.
      sent_late = true;
      ASSERT_EQ(send(peer, "late", 4, 0), 4);
      int waiting = 0;
      // Waits until the kernel counts the late bytes too: avail is 5, so the loop ends when
      // waiting passes 5, at 9 if all four came together. The descriptor is asked directly, so the
      // layer sees no second count before the read.
      for (int i = 0; i < 1000 && waiting <= static_cast<int>(avail); ++i) {
        ASSERT_EQ(ioctl(DescriptorForTesting(h), FIONREAD, &waiting), 0);
        if (waiting <= static_cast<int>(avail)) usleep(1000);
      }
      ASSERT_GT(waiting, static_cast<int>(avail));
    }
    std::string data(avail, '\0');
    // Takes exactly the 5 bytes counted and leaves "late" behind. A full buffer alone does not
    // tell whether more waits, so the layer has to find that out for itself.
    int32_t r = Recv(h, data.data(), static_cast<int32_t>(avail), 0);
    ASSERT_EQ(r, static_cast<int32_t>(avail));
    got += data;
  };
  ASSERT_EQ(send(peer, "early", 5, 0), 5);
  EXPECT_TRUE(PumpUntil([&] { return got == "earlylate"; })) << got;
}

// What the peer sends before it resets the connection; an empty string means that it sends
// nothing.
struct ResetCase {
  const char* name;
  std::string data_before_reset;
};
const ResetCase kResetCases[] = {{"NoData", ""}, {"DataFirst", "unread bytes"}};
class PeerResetTest : public NetTest, public testing::WithParamInterface<ResetCase> {};

TEST_P(PeerResetTest, ReportsCloseWithResetAfterTheData) {
  const ResetCase& c = GetParam();
  int peer;
  int32_t h = ConnectedClient(&peer);
  if (!c.data_before_reset.empty()) {
    // Sent before the reset, so these bytes are for the layer to hand over first, although the
    // connection is already broken.
    ASSERT_EQ(send(peer, c.data_before_reset.data(), c.data_before_reset.size(), 0),
              static_cast<ssize_t>(c.data_before_reset.size()));
  }
  linger lg{1, 0};  // close with RST
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(peer);
  raw_fds_.pop_back();
  std::string received;
  g_on_note = [&](const Note& n) {
    if (n.event == FD_READ) received += ReadAnnounced(h);
  };
  ASSERT_TRUE(PumpUntil([&] { return CountOf(h, FD_CLOSE) > 0; }));
  PumpFor(50);
  EXPECT_EQ(received, c.data_before_reset);
  // The reset travels as the error of FD_CLOSE, and no separate notification reports it.
  EXPECT_EQ(EventsOf(h).back(), "CLOSE 10054");
  EXPECT_EQ(CountOf(h, FD_CLOSE), 1);
  // A reset socket polls as hung up for good, so it must leave the reactor once the close has been
  // posted.
  EXPECT_FALSE(window_->reactor().IsWatched(DescriptorForTesting(h)));
}
INSTANTIATE_TEST_SUITE_P(Cases, PeerResetTest, testing::ValuesIn(kResetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetTest, FionreadCountsTcpBytesWaiting) {
  int peer;
  // Mask 0 keeps notifications out of it: the count has to work on a socket that was never
  // selected for events.
  int32_t h = ConnectedClient(&peer, 0);
  ASSERT_EQ(send(peer, "0123456789", 10, 0), 10);
  uint32_t avail = 0;
  ASSERT_TRUE(PumpUntil([&] { return IoctlFionread(h, &avail) == 0 && avail == 10; }));
  char buf[4];
  // Takes 4 of the 10 bytes, so the next count must give the 6 that remain.
  ASSERT_EQ(Recv(h, buf, 4, 0), 4);
  ASSERT_EQ(IoctlFionread(h, &avail), 0);
  EXPECT_EQ(avail, 6u);
}

TEST_F(NetTest, SendAfterPeerClosedFailsWithoutSignal) {
  int peer;
  int32_t h = ConnectedClient(&peer);
  close(peer);
  raw_fds_.pop_back();
  ASSERT_TRUE(PumpUntil([&] { return CountOf(h, FD_CLOSE) > 0; }));
  // The first send may still be accepted; the peer's RST makes the next ones fail.
  int32_t result = 0;
  // At most 50 tries, 10 ms apart, leave the peer's reset time to arrive between sends.
  for (int i = 0; i < 50 && result >= 0; ++i) {
    result = Send(h, "data", 4, 0);
    if (result >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(result, -1);
  // Linux reports a send on a broken connection as EPIPE, which has to come out as this code, with
  // no SIGPIPE on the way.
  EXPECT_EQ(WSAGetLastError(), kWsaEConnReset);
}

TEST_F(NetTest, OwnShutdownIsNotThePeersClose) {
  int peer;
  int32_t h = ConnectedClient(&peer);
  ASSERT_EQ(Shutdown(h, kSdSend), 0);
  char c;
  EXPECT_EQ(recv(peer, &c, 1, 0), 0);  // the peer sees our end of stream
  PumpFor(100);
  // Ending our own sending direction says nothing about the peer, which can still send. Only its
  // close below may bring FD_CLOSE.
  EXPECT_EQ(CountOf(h, FD_CLOSE), 0);
  close(peer);
  raw_fds_.pop_back();
  ASSERT_TRUE(PumpUntil([&] { return CountOf(h, FD_CLOSE) > 0; }));
}

// --- Writing --------------------------------------------------------------------------

TEST_F(NetTest, WriteComesBackOnlyAfterWouldBlockAndRoom) {
  int peer;
  int32_t h = ConnectedClient(&peer);
  std::vector<char> chunk(64 * 1024, 'w');
  size_t queued = 0;
  // Fill the send queue and the peer's receive queue: room that comes back while the
  // kernel moves bytes to the peer is real room and brings FD_WRITE, so keep sending
  // until the blocked state lasts.
  bool blocked_for_good = false;
  for (int round = 0; round < 200 && !blocked_for_good; ++round) {
    int32_t n = 0;
    // Sends until the layer refuses. The limit of 10000 stops a send that never blocks, in which
    // case n stays positive and the next check fails.
    for (int i = 0; i < 10000 && (n = Send(h, chunk.data(), 64 * 1024, 0)) > 0; ++i) queued += n;
    ASSERT_EQ(n, -1);
    ASSERT_EQ(WSAGetLastError(), kWsaEWouldBlock);
    g_notes.clear();
    PumpFor(100);
    // An FD_WRITE within the 100 ms means that the kernel had moved bytes on and made room, so
    // another round fills it. Silence means that both queues are full.
    blocked_for_good = CountOf(h, FD_WRITE) == 0;
  }
  ASSERT_TRUE(blocked_for_good);
  // Having blocked, the socket now waits for room. In the ordinary state this interest is off,
  // because a socket with room polls as writable all the time.
  EXPECT_TRUE(window_->reactor().InterestOf(DescriptorForTesting(h)) & EPOLLOUT);
  std::vector<char> sink(1 << 20);
  size_t drained = 0;
  // Reads just the number of bytes queued, since this blocking recv would hang if asked for more.
  while (drained < queued) {
    ssize_t r = recv(peer, sink.data(), sink.size(), 0);
    ASSERT_GT(r, 0);
    drained += static_cast<size_t>(r);
  }
  ASSERT_TRUE(PumpUntil([&] { return CountOf(h, FD_WRITE) > 0; }));
  PumpFor(100);
  EXPECT_EQ(CountOf(h, FD_WRITE), 1);
  // The one FD_WRITE ended the wait, so the interest goes again and the loop can sleep.
  EXPECT_FALSE(window_->reactor().InterestOf(DescriptorForTesting(h)) & EPOLLOUT);
}

TEST_F(NetTest, SendFlagsAreTranslated) {
  int peer;
  int32_t h = ConnectedClient(&peer);
  ASSERT_EQ(Send(h, "u", 1, kMsgOob), 1);
  // POLLPRI at the peer proves that the flag reached the kernel as urgent data and was not merely
  // accepted.
  pollfd p{peer, POLLPRI, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  char c = 0;
  EXPECT_EQ(recv(peer, &c, 1, MSG_OOB), 1);
  EXPECT_EQ(c, 'u');
  EXPECT_EQ(Send(h, "r", 1, kMsgDontRoute), 1);
  // A bit that the layer does not translate is refused instead of being passed on, where Linux
  // could give it a meaning of its own.
  EXPECT_EQ(Send(h, "x", 1, 0x8), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaEOpNotSupp);
}

// --- Urgent data ----------------------------------------------------------------------

TEST_F(NetTest, UrgentDataPostsOobAndReadsPastTheMark) {
  int peer;
  int32_t h = ConnectedClient(&peer);
  ASSERT_EQ(send(peer, "abc", 3, 0), 3);
  ASSERT_EQ(send(peer, "!", 1, MSG_OOB), 1);
  // The urgent byte now lies in the middle of the stream, at offset 3, so ordinary reads have to
  // get past it to collect all six letters.
  ASSERT_EQ(send(peer, "def", 3, 0), 3);
  std::string normal;
  std::string urgent;
  g_on_note = [&](const Note& n) {
    if (n.event == FD_OOB) {
      char c;
      if (Recv(h, &c, 1, kMsgOob) == 1) urgent += c;
    } else if (n.event == FD_READ) {
      // The mark splits the stream, so "abcdef" may arrive in several reads; none of them may
      // contain the "!".
      normal += ReadAnnounced(h);
    }
  };
  ASSERT_TRUE(PumpUntil([&] { return normal.size() == 6 && urgent.size() == 1; }));
  EXPECT_EQ(normal, "abcdef");
  EXPECT_EQ(urgent, "!");
  // One urgent byte gives one note, even though ordinary reads took place around it.
  EXPECT_EQ(CountOf(h, FD_OOB), 1);
  // A second urgent byte is announced again: the MSG_OOB read re-enabled FD_OOB.
  ASSERT_EQ(send(peer, "?", 1, MSG_OOB), 1);
  ASSERT_TRUE(PumpUntil([&] { return urgent.size() == 2; }));
  EXPECT_EQ(urgent, "!?");
}

// An urgent read with no urgent byte to take would block: nothing failed, and the
// connection goes on.
TEST_F(NetTest, UrgentReadWithNoUrgentByteWouldBlock) {
  int peer;
  int32_t h = ConnectedClient(&peer);
  char c;
  // Linux answers such a read with EINVAL, which would look like a real failure to the caller.
  EXPECT_EQ(Recv(h, &c, 1, kMsgOob), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaEWouldBlock);
  ASSERT_EQ(send(peer, "ab", 2, 0), 2);
  std::string normal;
  g_on_note = [&](const Note& n) {
    if (n.event == FD_READ) normal += ReadAnnounced(h);
  };
  ASSERT_TRUE(PumpUntil([&] { return normal == "ab"; }));
}

// Linux skips an urgent byte not yet read out of band when an ordinary read starts at
// the mark. The layer takes the byte as it counts what waits there and keeps it for the
// urgent read, which gets it once; the ordinary bytes around it arrive whole.
TEST_F(NetTest, OrdinaryReadsFromTheMarkKeepTheUrgentByte) {
  int peer;
  int32_t h = ConnectedClient(&peer);
  ASSERT_EQ(send(peer, "ab", 2, 0), 2);
  ASSERT_EQ(send(peer, "!", 1, MSG_OOB), 1);
  ASSERT_EQ(send(peer, "cd", 2, 0), 2);
  std::string normal;
  g_on_note = [&](const Note& n) {
    if (n.event == FD_READ) normal += ReadAnnounced(h);
  };
  // The handler ignores FD_OOB on purpose, so the ordinary reads have to cross the mark while the
  // urgent byte is still untaken.
  ASSERT_TRUE(PumpUntil([&] { return normal.size() == 4; }));
  EXPECT_EQ(normal, "abcd");
  EXPECT_GE(CountOf(h, FD_OOB), 1);
  char c = 0;
  ASSERT_EQ(Recv(h, &c, 1, kMsgOob), 1);
  EXPECT_EQ(c, '!');
  // The byte was kept for a single urgent read, and a second one finds nothing.
  EXPECT_EQ(Recv(h, &c, 1, kMsgOob), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaEWouldBlock);
  // The connection is untouched: more data still arrives.
  ASSERT_EQ(send(peer, "ef", 2, 0), 2);
  ASSERT_TRUE(PumpUntil([&] { return normal.size() == 6; }));
  EXPECT_EQ(normal, "abcdef");
}

TEST_F(NetTest, UrgentByteNobodyReadsDoesNotSpin) {
  int peer;
  int32_t h = ConnectedClient(&peer);
  ASSERT_EQ(send(peer, "!", 1, MSG_OOB), 1);
  ASSERT_TRUE(PumpUntil([&] { return CountOf(h, FD_OOB) > 0; }));
  // Nothing but the urgent byte waits, and the handler did not take it.
  int rounds = 0;
  uint64_t end = MonotonicMs() + 300;
  while (MonotonicMs() < end && rounds < 1000) {
    // Each call may sleep up to 100 ms, so a quiet loop needs about three calls for the 300 ms.
    // The limit of six below leaves slack, while a loop woken by the urgent byte would run towards
    // 1000.
    window_->PumpOnce(100);
    ++rounds;
  }
  EXPECT_LE(rounds, 6);
  EXPECT_EQ(CountOf(h, FD_OOB), 1);
}

// --- Accepting ------------------------------------------------------------------------

TEST_F(NetTest, AcceptedSocketWaitsForAdoptionThenAnnouncesWhatHolds) {
  int32_t listener = NewListener();
  int client = RawConnect(LocalPort(listener));
  ASSERT_EQ(send(client, "hi", 2, 0), 2);
  // Data and end of stream are both sent before the layer accepts, so everything there is to
  // announce already holds at adoption.
  shutdown(client, SHUT_WR);
  int32_t accepted = -1;
  SockAddrIn from;
  g_on_note = [&](const Note& n) {
    // Accepts once only; the check on accepted keeps a further FD_ACCEPT from overwriting the
    // handle.
    if (n.handle == listener && n.event == FD_ACCEPT && accepted < 0) {
      accepted = Accept(listener, &from);
    }
  };
  ASSERT_TRUE(PumpUntil([&] { return accepted > 0; }));
  EXPECT_EQ(from.addr_be, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(from.port_be), RawPortOf(client));
  // Data and the peer's close are waiting, but nothing comes before adoption.
  PumpFor(150);
  EXPECT_THAT(EventsOf(accepted), ElementsAre());
  std::string received;
  g_on_note = [&](const Note& n) {
    if (n.handle == accepted && n.event == FD_READ) received += ReadAnnounced(accepted);
  };
  // Adoption looks at the state of the socket at this moment and starts its notifications, without
  // a new selection being made.
  ASSERT_EQ(AnnounceAdoptedSocket(accepted), 0);
  ASSERT_TRUE(PumpUntil([&] { return CountOf(accepted, FD_CLOSE) > 0; }));
  EXPECT_EQ(received, "hi");
  // The order matters: writable first, then the data, then the close. There is no FD_CONNECT,
  // since this end did not start the connection.
  EXPECT_THAT(EventsOf(accepted), ElementsAre("WRITE", "READ", "CLOSE"));
  // The accepted socket carries the listener's selection.
  for (const Note& n : g_notes) EXPECT_EQ(n.msg, kSocketMsg);
}

TEST_F(NetTest, AcceptIsReEnabledByAccept) {
  int32_t listener = NewListener();
  uint16_t port = LocalPort(listener);
  // Both connections are queued before the loop runs, so the second cannot rely on a fresh
  // arrival: the first Accept has to bring its FD_ACCEPT.
  RawConnect(port);
  RawConnect(port);
  std::vector<int32_t> accepted;
  g_on_note = [&](const Note& n) {
    if (n.event == FD_ACCEPT) {
      int32_t a = Accept(listener, nullptr);
      if (a > 0) accepted.push_back(a);
    }
  };
  ASSERT_TRUE(PumpUntil([&] { return accepted.size() == 2; }));
  PumpFor(100);
  EXPECT_EQ(CountOf(listener, FD_ACCEPT), 2);
  // The accepted sockets carry the listener's mask, FD_CONNECT included, yet must not post it.
  for (const Note& n : g_notes) EXPECT_NE(n.event, FD_CONNECT);
  EXPECT_EQ(Accept(listener, nullptr), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaEWouldBlock);
}

TEST_F(NetTest, UnacceptedConnectionIsAnnouncedAgainWithoutSpinning) {
  int32_t listener = NewListener();
  RawConnect(LocalPort(listener));
  ASSERT_TRUE(PumpUntil([&] { return CountOf(listener, FD_ACCEPT) > 0; }));
  // Not accepted: FD_ACCEPT counts as consumed and comes again, after a pause rather
  // than at every poll.
  PumpFor(250);
  int count = CountOf(listener, FD_ACCEPT);
  // As with ignored reads, at least two notes show that the waiting connection is not forgotten,
  // and at most four that the loop is not spinning.
  EXPECT_GE(count, 2);
  EXPECT_LE(count, 4);
  EXPECT_GT(Accept(listener, nullptr), 0);
  PumpFor(150);
  // The queue is empty after the Accept, so no repeat may still be on its way.
  EXPECT_EQ(CountOf(listener, FD_ACCEPT), count);
}

TEST_F(NetTest, AcceptShortOfDescriptorsPausesTheListener) {
  int32_t listener = NewListener();
  RawConnect(LocalPort(listener));
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  int error = 0;
  bool failed_once = false;
  g_on_note = [&](const Note& n) {
    if (n.event != FD_ACCEPT || failed_once) return;
    // Take every free descriptor number, so accept has none.
    rlimit low = saved;
    // Lowering the soft limit makes running out quick: the loop below has at most 256 numbers to
    // use up. It duplicates descriptor 0, which must therefore be open.
    low.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; fillers.size() < 1024 && (fd = dup(0)) >= 0;) fillers.push_back(fd);
    EXPECT_EQ(Accept(listener, nullptr), -1);
    // Fetched right after the failure, before the cleanup makes other calls.
    error = WSAGetLastError();
    failed_once = true;
    // Freed, and the limit restored, still inside the handler, because the rest of the test needs
    // descriptors again.
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
  };
  ASSERT_TRUE(PumpUntil([&] { return failed_once; }));
  EXPECT_EQ(error, kWsaEMfile);
  uint64_t failed_at = MonotonicMs();
  PumpFor(300);
  EXPECT_EQ(CountOf(listener, FD_ACCEPT), 1);  // paused, not spinning on the error
  ASSERT_TRUE(PumpUntil([&] { return CountOf(listener, FD_ACCEPT) > 1; }, 3000));
  // The listener rests for about a second after such an error. The bound of 900 ms allows for the
  // time between the failure and the moment failed_at was taken.
  EXPECT_GE(MonotonicMs() - failed_at, 900u);
  // The connection outlived the failed Accept in the kernel's queue and can still be taken.
  EXPECT_GT(Accept(listener, nullptr), 0);
}

// --- Selection ------------------------------------------------------------------------

TEST_F(NetTest, SelectionPostsWhatAlreadyHolds) {
  // A listener with a connection waiting.
  int32_t listener = NewListener(0);
  RawConnect(LocalPort(listener));
  // Sleeps without pumping, so that the connection is already waiting when the selection is made.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(AsyncSelect(listener, hwnd_, kSocketMsg, FD_ACCEPT), 0);
  PumpFor(20);
  EXPECT_EQ(CountOf(listener, FD_ACCEPT), 1);

  // A connected socket with data waiting, selected for reading only.
  int peer;
  int32_t h = ConnectedClient(&peer, 0);
  ASSERT_EQ(send(peer, "data", 4, 0), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(AsyncSelect(h, hwnd_, kSocketMsg, FD_READ), 0);
  PumpFor(20);
  // Only what the mask asks for is posted: the socket is connected and writable too, yet neither
  // of those shows up.
  EXPECT_THAT(EventsOf(h), ElementsAre("READ"));
}

TEST_F(NetTest, ReselectingAConnectedSocketPostsConnectFirst) {
  int peer;
  int32_t h = ConnectedClient(&peer);
  // A first reselection under another message and without FD_READ, so the data sent next goes
  // unannounced and is still waiting at the second one.
  ASSERT_EQ(AsyncSelect(h, hwnd_, kOtherMsg, kAllNetworkEvents & ~FD_READ), 0);
  PumpFor(30);
  g_notes.clear();
  ASSERT_EQ(send(peer, "after", 5, 0), 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::string> during_connect;
  g_on_note = [&](const Note& n) {
    if (n.event != FD_CONNECT) return;
    // Pumping inside FD_CONNECT would dispatch an FD_READ posted too early. As with a fresh
    // connect, reading must wait until this handler has returned.
    window_->PumpPending();
    window_->PumpPending();
    during_connect = EventsOf(h);
  };
  ASSERT_EQ(AsyncSelect(h, hwnd_, kSocketMsg, kAllNetworkEvents), 0);
  ASSERT_TRUE(PumpUntil([&] { return CountOf(h, FD_READ) > 0; }));
  EXPECT_THAT(during_connect, ElementsAre("CONNECT", "WRITE"));
  EXPECT_THAT(EventsOf(h), ElementsAre("CONNECT", "WRITE", "READ"));
  // The new selection replaces the message number as well, so the notes no longer carry kOtherMsg.
  EXPECT_EQ(g_notes.front().msg, kSocketMsg);
  EXPECT_EQ(g_notes.front().error, 0);
}

TEST_F(NetTest, MaskZeroStopsNotifications) {
  int peer;
  int32_t h = ConnectedClient(&peer);
  ASSERT_EQ(AsyncSelect(h, hwnd_, 0, 0), 0);
  ASSERT_EQ(send(peer, "quiet", 5, 0), 5);
  close(peer);
  raw_fds_.pop_back();
  PumpFor(100);
  EXPECT_THAT(EventsOf(h), ElementsAre());
  // Out of the reactor altogether; otherwise the peer's close would go on waking the loop with no
  // one to tell.
  EXPECT_FALSE(window_->reactor().IsWatched(DescriptorForTesting(h)));
}

TEST_F(NetTest, IdleSocketsCostNoWakeups) {
  int peer;
  int32_t client = ConnectedClient(&peer);
  int32_t listener = NewListener();
  // The third kind of idle socket, beside a connected client and a listener. Writable as it is, it
  // must not keep the loop awake.
  int32_t udp = NewSocket(kSockDgram);
  ASSERT_EQ(Bind(udp, Loopback(0)), 0);
  ASSERT_EQ(AsyncSelect(udp, hwnd_, kSocketMsg, kAllNetworkEvents), 0);
  PumpFor(50);  // the selections' own FD_WRITEs
  g_notes.clear();
  uint64_t before = window_->reactor().WakeupCountForTesting();
  uint64_t start = MonotonicMs();
  for (int i = 0; i < 3; ++i) window_->PumpOnce(100);
  EXPECT_GE(MonotonicMs() - start, 290u);  // each pump waited its whole time-out
  // Three pumps of 100 ms give three wakeups, one for each time-out, so no socket cut a wait
  // short. The 290 ms above allows for rounding.
  EXPECT_EQ(window_->reactor().WakeupCountForTesting() - before, 3u);
  EXPECT_TRUE(g_notes.empty());
  (void)client;
  (void)listener;
}

// --- After the window -----------------------------------------------------------------

TEST_F(NetTest, WithoutTheWindowSelectionFailsAndCloseStillCloses) {
  int32_t h = NewSocket(kSockStream);
  ASSERT_EQ(Bind(h, Loopback(0)), 0);
  ASSERT_EQ(Listen(h, 4), 0);
  ASSERT_EQ(AsyncSelect(h, hwnd_, kSocketMsg, kAllNetworkEvents), 0);
  // Kept from before the close, for the kernel is asked about this number afterwards.
  int fd = DescriptorForTesting(h);
  MessageWindow::DestroyCurrent();
  // The window is gone, so the fixture's pointer must not be used again.
  window_ = nullptr;
  EXPECT_EQ(AsyncSelect(h, hwnd_, kSocketMsg, kAllNetworkEvents), -1);
  // Selecting needs a window to post to, while closing has to work without one and still release
  // the descriptor.
  EXPECT_EQ(WSAGetLastError(), kWsaNotInitialised);
  EXPECT_EQ(CloseSocket(h), 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(NetTest, ShutdownForThreadClosesEverySocket) {
  std::vector<int> fds;
  NewListener();
  fds.push_back(DescriptorForTesting(NewSocket(kSockDgram)));
  int peer;
  fds.push_back(DescriptorForTesting(ConnectedClient(&peer)));
  // The listener, the datagram socket and the client; the raw descriptors at the other end are not
  // the layer's and do not count.
  ASSERT_EQ(SocketCountForTesting(), 3);
  ShutdownSocketsForThread();
  EXPECT_EQ(SocketCountForTesting(), 0);
  for (int fd : fds) EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  char c;
  EXPECT_EQ(recv(peer, &c, 1, 0), 0);  // the peer saw our close
}

// --- Closing --------------------------------------------------------------------------

// Shrinks `h`'s send buffer and sends up to `bytes` into it without blocking, so that
// some stay queued on our side; how many were taken.
size_t QueueUnsent(int32_t h, size_t bytes) {
  int small = 4096;
  // A small send buffer fills early, so part of the data cannot have left yet when the caller
  // closes the socket.
  EXPECT_EQ(SetSockOpt(h, kSolSocket, kSoSndBuf, &small, 4), 0);
  const std::string sent(bytes, 'L');
  size_t queued = 0;
  for (int i = 0; i < 1000 && queued < sent.size(); ++i) {
    int32_t n = Send(h, sent.data() + queued, static_cast<int32_t>(sent.size() - queued), 0);
    // Ends at the first would-block. The sum then holds just the bytes the layer accepted, which
    // the peer must receive in full.
    if (n <= 0) break;
    queued += static_cast<size_t>(n);
  }
  return queued;
}

TEST_F(NetTest, CloseWithLingerReturnsAtOnceAndStillDelivers) {
  int peer;
  int32_t h = ConnectedClient(&peer);
  const size_t queued = QueueUnsent(h, 48 * 1024);
  ASSERT_GT(queued, 0u);
  uint16_t words[2] = {1, 5};  // lingering on, five seconds
  ASSERT_EQ(SetSockOpt(h, kSolSocket, kSoLinger, words, 4), 0);
  uint64_t start = MonotonicMs();
  ASSERT_EQ(CloseSocket(h), 0);
  // Far below the five seconds set, so the close cannot have waited for the lingering to end.
  EXPECT_LT(MonotonicMs() - start, 500u);
  std::string received;
  std::vector<char> buf(65536);
  for (int i = 0; i < 10000; ++i) {
    ssize_t n = recv(peer, buf.data(), buf.size(), 0);
    if (n <= 0) {
      EXPECT_EQ(n, 0) << strerror(errno);  // an orderly end, not a reset
      break;
    }
    received.append(buf.data(), static_cast<size_t>(n));
  }
  // What was still queued at the close must arrive all the same: the kernel goes on sending after
  // the handle is gone.
  EXPECT_EQ(received.size(), queued);
}

TEST_F(NetTest, CloseOfAConnectionFromALingeringListenerReturnsAtOnce) {
  // The kernel hands the listener's lingering to the connections it accepts, though
  // nobody set it on them.
  int32_t listener = NewListener(0);
  uint16_t words[2] = {1, 5};  // lingering on, five seconds
  ASSERT_EQ(SetSockOpt(listener, kSolSocket, kSoLinger, words, 4), 0);
  // The peer's small receive window keeps what is sent queued on our side, where a
  // lingering close would wait for it.
  int peer = Track(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int tiny = 4096;
  ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
  sockaddr_in to = RawLoopback(LocalPort(listener));
  ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << strerror(errno);
  int32_t h = -1;
  // The listener has no selection, so Accept is tried once a millisecond for about a second.
  for (int i = 0; i < 1000 && h == -1; ++i) {
    h = Accept(listener, nullptr);
    if (h == -1) usleep(1000);
  }
  ASSERT_NE(h, -1) << WSAGetLastError();
  const size_t queued = QueueUnsent(h, 256 * 1024);
  ASSERT_GT(queued, 0u);
  int unsent = 0;
  // TIOCOUTQ counts the bytes still in the send queue of the accepted socket, those that a
  // lingering close would wait for.
  ASSERT_EQ(ioctl(DescriptorForTesting(h), TIOCOUTQ, &unsent), 0);
  ASSERT_GT(unsent, 0);  // else closing would not wait even with lingering on
  uint64_t start = MonotonicMs();
  ASSERT_EQ(CloseSocket(h), 0);
  EXPECT_LT(MonotonicMs() - start, 500u);
  std::string received;
  std::vector<char> buf(65536);
  for (int i = 0; i < 10000; ++i) {
    ssize_t n = recv(peer, buf.data(), buf.size(), 0);
    if (n <= 0) {
      EXPECT_EQ(n, 0) << strerror(errno);
      break;
    }
    received.append(buf.data(), static_cast<size_t>(n));
  }
  EXPECT_EQ(received.size(), queued);
}

// --- UDP ------------------------------------------------------------------------------

TEST_F(NetTest, EmptyDatagramDoesNotStallTheSocket) {
  int32_t h = NewSocket(kSockDgram);
  ASSERT_EQ(Bind(h, Loopback(0)), 0);
  ASSERT_EQ(AsyncSelect(h, hwnd_, kSocketMsg, kAllNetworkEvents), 0);
  PumpFor(20);
  // Clears the FD_WRITE that selecting a datagram socket brings, leaving only what the datagrams
  // cause.
  g_notes.clear();
  int sender = RawUdp();
  sockaddr_in to = RawLoopback(LocalPort(h));
  ASSERT_EQ(sendto(sender, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  PumpFor(100);
  EXPECT_EQ(CountOf(h, FD_READ), 0);  // nothing to read in it: consumed silently
  // A second empty datagram stands in front of the real one, so FD_READ can come only if the layer
  // gets past it.
  ASSERT_EQ(sendto(sender, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(sendto(sender, "real", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  ASSERT_TRUE(PumpUntil([&] { return CountOf(h, FD_READ) > 0; }));
  uint32_t avail = 0;
  ASSERT_EQ(IoctlFionread(h, &avail), 0);
  // The count belongs to the real datagram, which shows that the empty one is out of the way.
  EXPECT_EQ(avail, 4u);
  char buf[16];
  SockAddrIn from;
  ASSERT_EQ(RecvFrom(h, buf, static_cast<int32_t>(avail), 0, &from), 4);
  EXPECT_EQ(std::string(buf, 4), "real");
  EXPECT_EQ(ntohs(from.port_be), RawPortOf(sender));
}

TEST_F(NetTest, FionreadOnUdpIsTheNextDatagramAndSkipsEmptyOnes) {
  int32_t h = NewSocket(kSockDgram);
  ASSERT_EQ(Bind(h, Loopback(0)), 0);
  int sender = RawUdp();
  sockaddr_in to = RawLoopback(LocalPort(h));
  sendto(sender, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  sendto(sender, "five!", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // Nine of the literal's ten characters are sent.
  sendto(sender, "nine bytes", 9, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  uint32_t avail = 0;
  ASSERT_TRUE(PumpUntil([&] { return IoctlFionread(h, &avail) == 0 && avail > 0; }));
  // The size of the next datagram alone, not the sum of 14 that a stream socket would report.
  EXPECT_EQ(avail, 5u);
  char buf[4];
  // A datagram larger than the buffer: the part that fits and 10040.
  EXPECT_EQ(Recv(h, buf, 4, 0), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaEMsgSize);
  EXPECT_EQ(std::string(buf, 4), "five");
  ASSERT_EQ(IoctlFionread(h, &avail), 0);
  // The fifth byte was thrown away with its datagram, so the count is that of the following one, 9
  // and not 1.
  EXPECT_EQ(avail, 9u);
}

TEST_F(NetTest, UdpSelectedIsWritableAndReadable) {
  int32_t h = NewSocket(kSockDgram);
  ASSERT_EQ(Bind(h, Loopback(0)), 0);
  ASSERT_EQ(AsyncSelect(h, hwnd_, kSocketMsg, kAllNetworkEvents), 0);
  int peer = RawUdp();
  ASSERT_EQ(SendTo(h, "ping", 4, 0, Loopback(RawPortOf(peer))), 4);
  char buf[8];
  EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 4);
  sockaddr_in to = RawLoopback(LocalPort(h));
  sendto(peer, "pong", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ASSERT_TRUE(PumpUntil([&] { return CountOf(h, FD_READ) > 0; }));
  // One FD_WRITE from the selection and one FD_READ for the reply; the successful SendTo adds
  // nothing.
  EXPECT_THAT(EventsOf(h), ElementsAre("WRITE", "READ"));
}

// --- Options --------------------------------------------------------------------------

class IntOptionTest : public NetTest, public testing::WithParamInterface<OptionCase> {};

TEST_P(IntOptionTest, ReachesTheLinuxOptionAndReadsBack) {
  const OptionCase& c = GetParam();
  int32_t h = NewSocket(c.udp ? kSockDgram : kSockStream);
  int fd = DescriptorForTesting(h);
  ASSERT_EQ(SetSockOpt(h, c.level, c.option, &c.value, 4), 0) << WSAGetLastError();
  int on_descriptor = 0;
  socklen_t l = sizeof on_descriptor;
  // Read with Linux's own level and name, so a wrong mapping in the layer cannot hide behind a
  // read-back through the same mapping.
  ASSERT_EQ(getsockopt(fd, c.linux_level, c.linux_name, &on_descriptor, &l), 0);
  // The expected value is a column of its own because Linux may keep something other than what was
  // set, as it does when it doubles buffer sizes.
  EXPECT_EQ(on_descriptor, c.expect_linux);
  int32_t read_back = 0;
  int32_t length = 4;
  ASSERT_EQ(GetSockOpt(h, c.level, c.option, &read_back, &length), 0);
  EXPECT_EQ(read_back, c.expect_linux);
  EXPECT_EQ(length, 4);
  // Starts at -1, so the 0 checked below must have come from the kernel.
  int reuse_port = -1;
  l = sizeof reuse_port;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &reuse_port, &l), 0);
  EXPECT_EQ(reuse_port, 0);  // never switched on by any option
}
INSTANTIATE_TEST_SUITE_P(Options, IntOptionTest, testing::ValuesIn(kIntOptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A time-out option of the layer, the Linux option it must reach, and the milliseconds to set.
struct TimeoutCase {
  int32_t option;
  int linux_name;
  int32_t ms;
};
const TimeoutCase kTimeoutCases[] = {
    {kSoRcvTimeo, SO_RCVTIMEO, 1500},
    {kSoSndTimeo, SO_SNDTIMEO, 3000},
    {kSoRcvTimeo, SO_RCVTIMEO, 0},  // 0: no time-out
};
class TimeoutOptionTest : public NetTest, public testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimeoutOptionTest, MillisecondsBecomeATimeval) {
  const TimeoutCase& c = GetParam();
  int32_t h = NewSocket(kSockStream);
  ASSERT_EQ(SetSockOpt(h, kSolSocket, c.option, &c.ms, 4), 0);
  timeval tv{};
  socklen_t l = sizeof tv;
  ASSERT_EQ(getsockopt(DescriptorForTesting(h), SOL_SOCKET, c.linux_name, &tv, &l), 0);
  // 1500 ms becomes 1 second and 500000 microseconds; 3000 ms becomes 3 seconds and 0.
  EXPECT_EQ(tv.tv_sec, c.ms / 1000);
  EXPECT_EQ(tv.tv_usec, (c.ms % 1000) * 1000);
  // Starts at -1 so that the row with 0 proves the value was really written.
  int32_t read_back = -1;
  int32_t length = 4;
  ASSERT_EQ(GetSockOpt(h, kSolSocket, c.option, &read_back, &length), 0);
  EXPECT_EQ(read_back, c.ms);
}
INSTANTIATE_TEST_SUITE_P(Options, TimeoutOptionTest, testing::ValuesIn(kTimeoutCases));

TEST_F(NetTest, LingerWordsBecomeAStructLinger) {
  int32_t h = NewSocket(kSockStream);
  int fd = DescriptorForTesting(h);
  // Two 16-bit words, the switch and then the seconds, fill the 4 bytes passed, whereas the
  // kernel's struct linger holds two ints.
  uint16_t on[2] = {1, 7};
  ASSERT_EQ(SetSockOpt(h, kSolSocket, kSoLinger, on, 4), 0);
  linger lg{};
  socklen_t l = sizeof lg;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &l), 0);
  // The switch is tested only for being non-zero, while the seconds must match exactly.
  EXPECT_NE(lg.l_onoff, 0);
  EXPECT_EQ(lg.l_linger, 7);
  uint16_t read_back[2] = {0, 0};
  int32_t length = 4;
  ASSERT_EQ(GetSockOpt(h, kSolSocket, kSoLinger, read_back, &length), 0);
  EXPECT_NE(read_back[0], 0);
  EXPECT_EQ(read_back[1], 7);
  // Switching off takes the same 4-byte form, with the first word 0.
  uint16_t off[2] = {0, 0};
  ASSERT_EQ(SetSockOpt(h, kSolSocket, kSoLinger, off, 4), 0);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &l), 0);
  EXPECT_EQ(lg.l_onoff, 0);
}

TEST_F(NetTest, OptionErrors) {
  int32_t tcp = NewSocket(kSockStream);
  int32_t udp = NewSocket(kSockDgram);
  int32_t one = 1;
  int32_t length = 4;
  EXPECT_EQ(SetSockOpt(tcp, kSolSocket, 0x2, &one, 4), -1);  // SO_ACCEPTCONN: not offered
  EXPECT_EQ(WSAGetLastError(), kWsaENoProtoOpt);
  // An unknown level is refused even though the option itself is a valid one at another level.
  EXPECT_EQ(SetSockOpt(tcp, 0x1234, kSoKeepAlive, &one, 4), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaENoProtoOpt);
  // Two bytes are too few for an int option, so the call fails without the value being used.
  EXPECT_EQ(SetSockOpt(tcp, kSolSocket, kSoKeepAlive, &one, 2), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaEFault);
  // For reading, the length goes in as the size of the caller's buffer, and the same minimum of 4
  // holds.
  length = 2;
  EXPECT_EQ(GetSockOpt(tcp, kSolSocket, kSoKeepAlive, &one, &length), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaEFault);
  // TCP_NODELAY on a datagram socket is Linux's refusal, translated.
  EXPECT_EQ(SetSockOpt(udp, kSolSocket, kSoTcpNoDelayAtSolSocket, &one, 4), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaENoProtoOpt);
}

}  // namespace
}  // namespace KorvexLib

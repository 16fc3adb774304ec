// The platform's sockets over IPv6: the family-neutral routines on ::1, the dual-stack
// listener, the notifications beside IPv4's, the option pairs, and the kernel's IPv6
// errors in a network namespace of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/fault_injection.h"
#include "platform/last_error.h"
#include "platform/message_window.h"
#include "platform/net.h"
#include "platform/net_address.h"
#include "platform/winsock_codes.h"
#include "selection_fixture.h"
#include "support/loopback.h"

namespace KorvexLib {
namespace {

using testing::ElementsAre;

// Takes the port in host order and stores it in network order, so callers pass what LocalPort or
// RawPortOf returned. The IPv6 address is ::1: fifteen zero bytes, then a 1 in byte 15.
Endpoint Loopback(NetFamily family, uint16_t port) {
  if (family == NetFamily::kIPv4) return Endpoint::IPv4(htonl(INADDR_LOOPBACK), htons(port));
  std::array<uint8_t, 16> bytes{};
  bytes[15] = 1;
  return Endpoint::IPv6(bytes, htons(port));
}

// A text that does not parse is recorded as a failure, but the caller still gets a default
// Endpoint, because a function that returns a value cannot use ASSERT. The port is set after
// parsing, as the text carries none.
Endpoint Literal(const char* text, uint16_t port = 0) {
  std::optional<Endpoint> e = ParseIPv6Text(text);
  EXPECT_TRUE(e.has_value()) << text;
  Endpoint out = e.value_or(Endpoint{});
  out.port_be = htons(port);
  return out;
}

// A plain descriptor of the family for the other end, bound to its loopback address.
int RawSocket(NetFamily family, int type) {
  // No SOCK_NONBLOCK here, so recv and accept4 on these descriptors wait for the other side.
  // SOCK_CLOEXEC keeps them out of the child processes that Ip starts.
  return socket(family == NetFamily::kIPv6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
}

// Port 0 leaves the choice to the kernel; RawPortOf reads back what it chose.
bool RawBindLoopback(int fd, NetFamily family, uint16_t port = 0) {
  if (family == NetFamily::kIPv4) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = in6addr_loopback;
  return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// Hands back connect's own result, with errno left for the caller. On a datagram socket nothing is
// sent: the call only fixes the destination and makes the kernel drop datagrams from other
// senders.
int RawConnectLoopback(int fd, NetFamily family, uint16_t port) {
  if (family == NetFamily::kIPv4) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = in6addr_loopback;
  return connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// sockaddr_storage has room for either family, and ss_family says which layout to read. The result
// is in host order. Since the buffer starts zeroed, a failed getsockname reads as port 0.
uint16_t RawPortOf(int fd) {
  sockaddr_storage sa{};
  socklen_t l = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l);
  return ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

// Tests here juggle two kinds of integer. NewSocket and NewListener return handles of the layer
// under test, while the Raw helpers return kernel descriptors that play the far end. They do not
// mix: LocalPort takes a handle, RawPortOf a descriptor, and DescriptorForTesting leads from the
// first kind to the second.
class NetIPv6Test : public SelectionFixture {
 protected:
  // GTEST_SKIP returns at once, so the base SetUp does not run on a machine without IPv6.
  // GoogleTest still calls TearDown after a skip, so anything added there has to cope with a
  // fixture that was not set up.
  void SetUp() override {
    if (std::string why = NoIPv6LoopbackReason(); !why.empty()) {
      GTEST_SKIP() << "no IPv6 on this machine (" << why << ")";
    }
    SelectionFixture::SetUp();
  }

  void TearDown() override {
    // Goes first, so that a failure a test has armed cannot strike the calls made during the base
    // class's cleanup or in the next test.
    ResetFaultsForTesting();
    SelectionFixture::TearDown();
  }

  // A failed open is only recorded and its negative result is returned, so the calls that follow
  // in the test fail as well.
  int32_t NewSocket(NetFamily family, int32_t type) {
    int32_t h = OpenSocket(family, type, 0);
    EXPECT_GT(h, 0) << WSAGetLastError();
    return h;
  }

  uint16_t LocalPort(int32_t handle) {
    Endpoint local;
    EXPECT_EQ(GetSockNameEndpoint(handle, &local), 0) << WSAGetLastError();
    return ntohs(local.port_be);
  }

  // A layer listener on the family's loopback address, selected for everything.
  int32_t NewListener(NetFamily family) {
    // The socket is bound to port 0 and listening before it is selected; callers learn the port
    // from LocalPort.
    int32_t h = NewSocket(family, kSockStream);
    EXPECT_EQ(BindEndpoint(h, Loopback(family, 0)), 0) << WSAGetLastError();
    EXPECT_EQ(Listen(h, 8), 0);
    EXPECT_EQ(AsyncSelect(h, hwnd_, kSocketMsg, kAllNetworkEvents), 0);
    return h;
  }

  // The kernel completes handshakes into the backlog by itself, so a client can connect before the
  // test calls accept4.
  int RawListener(NetFamily family, uint16_t* port) {
    int fd = Track(RawSocket(family, SOCK_STREAM));
    EXPECT_TRUE(RawBindLoopback(fd, family));
    EXPECT_EQ(listen(fd, 8), 0);
    *port = RawPortOf(fd);
    return fd;
  }

  // The blocking connect returns once the kernel has queued the connection on the listener. It
  // does not wait for an accept, which is why it can run on the very thread that pumps the window.
  int RawClient(NetFamily family, uint16_t port) {
    int fd = Track(RawSocket(family, SOCK_STREAM));
    EXPECT_EQ(RawConnectLoopback(fd, family, port), 0) << strerror(errno);
    return fd;
  }

  int RawUdp(NetFamily family) {
    int fd = Track(RawSocket(family, SOCK_DGRAM));
    EXPECT_TRUE(RawBindLoopback(fd, family));
    return fd;
  }

  // A port on the family's loopback address that was free a moment ago.
  uint16_t FreePort(NetFamily family) {
    // The probe neither listens nor connects, so closing it frees the port at once and a connect
    // to it is refused. It is closed here instead of going to Track because the port must be free
    // on return.
    int probe = RawSocket(family, SOCK_STREAM);
    EXPECT_TRUE(RawBindLoopback(probe, family));
    uint16_t port = RawPortOf(probe);
    close(probe);
    return port;
  }

};

// --- The same notifications as IPv4 ---------------------------------------------------

struct FamilyCase {
  // Becomes the suffix of the test name, so it must be unique and made of characters GoogleTest
  // allows there.
  const char* name;
  NetFamily family;
  // The exact text EndpointAddressText must give for a peer on this family's loopback address.
  const char* loopback_text;
};
const FamilyCase kFamilies[] = {
    {"IPv4", NetFamily::kIPv4, "127.0.0.1"},
    {"IPv6", NetFamily::kIPv6, "::1"},
};
// Joins the fixture to the parameter, so each TEST_P body below runs once per row of kFamilies and
// both families must pass the same expectations.
class EachFamily : public NetIPv6Test, public testing::WithParamInterface<FamilyCase> {};

// A connection between two layer sockets: the client's events from connect to the
// listener side's close, the accepted side's adoption, and the addresses both report.
TEST_P(EachFamily, ConnectionPostsConnectWriteReadCloseAndNamesBothEnds) {
  const FamilyCase& c = GetParam();
  int32_t listener = NewListener(c.family);
  const uint16_t port = LocalPort(listener);
  int32_t client = NewSocket(c.family, kSockStream);
  ASSERT_EQ(AsyncSelect(client, hwnd_, kSocketMsg, kAllNetworkEvents), 0);
  int r = ConnectEndpoint(client, Loopback(c.family, port));
  // A non-blocking connect on loopback may finish at once or still be under way; both are fine
  // here, and the CONNECT note is expected either way.
  ASSERT_TRUE(r == 0 || WSAGetLastError() == kWsaEWouldBlock) << WSAGetLastError();
  ASSERT_TRUE(PumpUntil([&] { return CountOf(listener, FD_ACCEPT) > 0; }));
  Endpoint peer;
  int32_t accepted = AcceptEndpoint(listener, &peer);
  ASSERT_GT(accepted, 0) << WSAGetLastError();
  EXPECT_EQ(peer.family, c.family);
  EXPECT_EQ(EndpointAddressText(peer), c.loopback_text);
  EXPECT_EQ(ntohs(peer.port_be), LocalPort(client));
  // The test makes no AsyncSelect call for the accepted handle, yet after this announcement it
  // expects FD_WRITE on it.
  ASSERT_EQ(AnnounceAdoptedSocket(accepted), 0);
  ASSERT_TRUE(PumpUntil([&] { return CountOf(client, FD_WRITE) > 0; }));
  ASSERT_TRUE(PumpUntil([&] { return CountOf(accepted, FD_WRITE) > 0; }));

  Endpoint remote;
  ASSERT_EQ(GetPeerNameEndpoint(client, &remote), 0);
  EXPECT_EQ(remote, Loopback(c.family, port));
  Endpoint local;
  ASSERT_EQ(GetSockNameEndpoint(accepted, &local), 0);
  EXPECT_EQ(EndpointAddressText(local), c.loopback_text);

  std::string received;
  g_on_note = [&](const Note& n) {
    if (n.handle == client && n.event == FD_READ) received += ReadAnnounced(client);
  };
  ASSERT_EQ(Send(accepted, "hello", 5, 0), 5);
  // Closed straight after the send, with no pumping between, so the client may find the data and
  // the end of the stream together. READ must still be posted before CLOSE.
  ASSERT_EQ(CloseSocket(accepted), 0);
  ASSERT_TRUE(PumpUntil([&] { return CountOf(client, FD_CLOSE) > 0; }));
  // Pumping on for a while gives late or repeated notes the time to arrive; without it the exact
  // list below could pass too early.
  PumpFor(50);
  EXPECT_EQ(received, "hello");
  EXPECT_THAT(EventsOf(client), ElementsAre("CONNECT", "WRITE", "READ", "CLOSE"));
}

TEST_P(EachFamily, RefusedConnectPostsConnectWithTheErrorAndNothingElse) {
  const FamilyCase& c = GetParam();
  const uint16_t port = FreePort(c.family);
  int32_t h = NewSocket(c.family, kSockStream);
  ASSERT_EQ(AsyncSelect(h, hwnd_, kSocketMsg, kAllNetworkEvents), 0);
  // The refusal is not the result of this call. The call reports "would block", and the outcome
  // comes later as the error code in the CONNECT note, 10061 being Winsock's connection refused.
  ASSERT_EQ(ConnectEndpoint(h, Loopback(c.family, port)), -1);
  ASSERT_EQ(WSAGetLastError(), kWsaEWouldBlock);
  ASSERT_TRUE(PumpUntil([&] { return !EventsOf(h).empty(); }));
  PumpFor(100);
  EXPECT_THAT(EventsOf(h), ElementsAre("CONNECT 10061"));
  // epoll reports errors and hang-ups even when no interest is set, so a dead socket left in the
  // set would wake the loop again and again.
  EXPECT_FALSE(window_->reactor().IsWatched(DescriptorForTesting(h)));
}

TEST_P(EachFamily, PeerResetIsReportedAfterTheData) {
  const FamilyCase& c = GetParam();
  uint16_t port;
  int raw_listener = RawListener(c.family, &port);
  int32_t h = NewSocket(c.family, kSockStream);
  ASSERT_EQ(AsyncSelect(h, hwnd_, kSocketMsg, kAllNetworkEvents), 0);
  int r = ConnectEndpoint(h, Loopback(c.family, port));
  ASSERT_TRUE(r == 0 || WSAGetLastError() == kWsaEWouldBlock);
  // Blocks until the client's connection is queued, which needs no pumping because the kernel does
  // the handshake.
  int peer = accept4(raw_listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(PumpUntil([&] { return CountOf(h, FD_CONNECT) > 0; }));
  // From here to the close nothing is pumped, so the layer meets the six bytes and the reset at
  // the same time. It has to deliver the bytes first and only then report 10054, connection reset.
  ASSERT_EQ(send(peer, "unread", 6, 0), 6);
  linger lg{1, 0};  // close with RST
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(peer);
  std::string received;
  g_on_note = [&](const Note& n) {
    if (n.event == FD_READ) received += ReadAnnounced(h);
  };
  ASSERT_TRUE(PumpUntil([&] { return CountOf(h, FD_CLOSE) > 0; }));
  PumpFor(50);
  EXPECT_EQ(received, "unread");
  EXPECT_THAT(EventsOf(h), ElementsAre("CONNECT", "WRITE", "READ", "CLOSE 10054"));
}

// A peer that sends 1 MiB and closes at once: every byte is read before FD_CLOSE.
TEST_P(EachFamily, PeerCloseAfterAMebibyteComesOnlyAfterAllOfItWasRead) {
  const FamilyCase& c = GetParam();
  uint16_t port;
  int raw_listener = RawListener(c.family, &port);
  int32_t h = NewSocket(c.family, kSockStream);
  ASSERT_EQ(AsyncSelect(h, hwnd_, kSocketMsg, kAllNetworkEvents), 0);
  int r = ConnectEndpoint(h, Loopback(c.family, port));
  ASSERT_TRUE(r == 0 || WSAGetLastError() == kWsaEWouldBlock);
  int peer = Track(accept4(raw_listener, nullptr, nullptr, SOCK_CLOEXEC));
  std::string sent(1 << 20, '\0');
  // Multiplying by 13 gives a pattern that repeats every 256 bytes, and i / 4096 shifts it by one
  // in each 4 KiB block: byte 0 is 0, byte 4096 is 1. The mebibyte holds 256 such blocks, each
  // with its own shift, so a lost or swapped block shows up in the comparison.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 13 + i / 4096);
  // The peer's descriptor blocks and the data may not fit in the socket buffers. Sent from the
  // test's own thread, it could wait for ever, since that thread is the one that must pump the
  // reads.
  std::thread writer([&] {
    for (size_t off = 0; off < sent.size();) {
      // MSG_NOSIGNAL makes a broken connection an error return; otherwise SIGPIPE would end the
      // whole test program.
      ssize_t n = send(peer, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Ends the stream behind the last byte but leaves the descriptor open, as Track has it.
    shutdown(peer, SHUT_WR);
  });
  std::string received;
  bool read_after_close = false;
  g_on_note = [&](const Note& n) {
    if (n.handle != h || n.event != FD_READ) return;
    // CountOf looks at the notes recorded so far, so this catches a READ that is handled after a
    // CLOSE.
    if (CountOf(h, FD_CLOSE) > 0) read_after_close = true;
    received += ReadAnnounced(h);
  };
  // The result is kept and checked only after the join: an ASSERT that returned here would destroy
  // a running std::thread, and that terminates the program.
  const bool closed = PumpUntil([&] { return CountOf(h, FD_CLOSE) > 0; }, 10000);
  writer.join();
  ASSERT_TRUE(closed);
  PumpFor(50);
  EXPECT_EQ(received.size(), sent.size());
  // Compared through EXPECT_TRUE so that a mismatch does not print two strings of a mebibyte each.
  EXPECT_TRUE(received == sent);
  EXPECT_FALSE(read_after_close);
  EXPECT_EQ(CountOf(h, FD_CLOSE), 1);
  EXPECT_EQ(EventsOf(h).back(), "CLOSE");
}

TEST_P(EachFamily, UdpIsWritableReadableAndNamesTheSender) {
  const FamilyCase& c = GetParam();
  int32_t h = NewSocket(c.family, kSockDgram);
  ASSERT_EQ(BindEndpoint(h, Loopback(c.family, 0)), 0);
  ASSERT_EQ(AsyncSelect(h, hwnd_, kSocketMsg, kAllNetworkEvents), 0);
  int peer = RawUdp(c.family);
  ASSERT_EQ(SendToEndpoint(h, "ping", 4, 0, Loopback(c.family, RawPortOf(peer))), 4);
  char buf[8];
  EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 4);
  // Fixes the raw socket's destination so that plain send works; its local port stays the same,
  // and the sender check below relies on that.
  ASSERT_EQ(RawConnectLoopback(peer, c.family, LocalPort(h)), 0);
  ASSERT_EQ(send(peer, "pong!", 5, 0), 5);
  ASSERT_TRUE(PumpUntil([&] { return CountOf(h, FD_READ) > 0; }));
  EXPECT_THAT(EventsOf(h), ElementsAre("WRITE", "READ"));
  uint32_t avail = 0;
  ASSERT_EQ(IoctlFionread(h, &avail), 0);
  // Five bytes are waiting, the size of "pong!", while the four of "ping" went the other way and
  // must not be counted.
  EXPECT_EQ(avail, 5u);
  Endpoint from;
  ASSERT_EQ(RecvFromEndpoint(h, buf, sizeof buf, 0, &from), 5);
  EXPECT_EQ(std::string(buf, 5), "pong!");
  EXPECT_EQ(from, Loopback(c.family, RawPortOf(peer)));
  EXPECT_EQ(EndpointAddressText(from), c.loopback_text);
}

// The generator turns the row's name into the suffix, so a failure reads as IPv4 or IPv6 and not
// as an index.
INSTANTIATE_TEST_SUITE_P(Families, EachFamily, testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Dual stack -----------------------------------------------------------------------

TEST_F(NetIPv6Test, DualStackListenerTakesIPv4AndIPv6Clients) {
  int32_t listener = NewSocket(NetFamily::kIPv6, kSockStream);
  ASSERT_EQ(BindDualStack(listener, 0), 0) << WSAGetLastError();
  ASSERT_EQ(Listen(listener, 8), 0);
  ASSERT_EQ(AsyncSelect(listener, hwnd_, kSocketMsg, kAllNetworkEvents), 0);
  int v6only = -1;
  socklen_t l = sizeof v6only;
  // Asked of the kernel through the descriptor, so the answer does not depend on the layer's own
  // option code.
  ASSERT_EQ(getsockopt(DescriptorForTesting(listener), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &l), 0);
  EXPECT_EQ(v6only, 0);
  Endpoint local;
  ASSERT_EQ(GetSockNameEndpoint(listener, &local), 0);
  EXPECT_EQ(EndpointAddressText(local), "::");
  const uint16_t port = ntohs(local.port_be);

  struct Client {
    NetFamily family;
    const char* expected_text;
  };
  for (const Client& client :
       {Client{NetFamily::kIPv4, "127.0.0.1"}, Client{NetFamily::kIPv6, "::1"}}) {
    SCOPED_TRACE(client.expected_text);
    // Without this, the ACCEPT note of the first client would satisfy the wait for the second, and
    // AcceptEndpoint could run before there is a connection to take.
    g_notes.clear();
    int raw = RawClient(client.family, port);
    ASSERT_TRUE(PumpUntil([&] { return CountOf(listener, FD_ACCEPT) > 0; }));
    Endpoint peer;
    int32_t accepted = AcceptEndpoint(listener, &peer);
    ASSERT_GT(accepted, 0) << WSAGetLastError();
    EXPECT_EQ(peer.family, client.family);  // an IPv4 client is no v4-mapped IPv6 one
    EXPECT_EQ(EndpointAddressText(peer), client.expected_text);
    EXPECT_EQ(ntohs(peer.port_be), RawPortOf(raw));
    Endpoint by_name;
    ASSERT_EQ(GetPeerNameEndpoint(accepted, &by_name), 0);
    EXPECT_EQ(by_name, peer);
    // The IPv4 routine sees the IPv4 client as it is, and cannot name the IPv6 one.
    SockAddrIn v4;
    // The listener's sockets are IPv6 in the kernel even for an IPv4 client, so success here needs
    // the v4-mapped address turned back into plain IPv4. For ::1 no such form exists, and the call
    // must fail.
    const int v4_result = GetPeerName(accepted, &v4);
    if (client.family == NetFamily::kIPv4) {
      ASSERT_EQ(v4_result, 0);
      EXPECT_EQ(v4.addr_be, htonl(INADDR_LOOPBACK));
      EXPECT_EQ(ntohs(v4.port_be), RawPortOf(raw));
    } else {
      EXPECT_EQ(v4_result, -1);
      EXPECT_EQ(WSAGetLastError(), kWsaEAfNoSupport);
    }
    ASSERT_EQ(AnnounceAdoptedSocket(accepted), 0);
    ASSERT_EQ(send(raw, "x", 1, 0), 1);
    ASSERT_TRUE(PumpUntil([&] { return CountOf(accepted, FD_READ) > 0; }));
    EXPECT_EQ(ReadAnnounced(accepted), "x");
  }
}

TEST_F(NetIPv6Test, AnIPv6SocketIsIPv6OnlyUntilMadeDualStack) {
  int32_t h = NewSocket(NetFamily::kIPv6, kSockStream);
  int v6only = -1;
  socklen_t l = sizeof v6only;
  ASSERT_EQ(getsockopt(DescriptorForTesting(h), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &l), 0);
  // Pins IPv6-only as the starting state, whatever the system's default; BindDualStack is what
  // switches it off.
  EXPECT_EQ(v6only, 1);
  // Listening on [::] without dual stack, an IPv4 client finds nobody.
  ASSERT_EQ(BindEndpoint(h, Endpoint::Any(NetFamily::kIPv6, 0)), 0);
  ASSERT_EQ(Listen(h, 8), 0);
  int raw = Track(RawSocket(NetFamily::kIPv4, SOCK_STREAM));
  EXPECT_EQ(RawConnectLoopback(raw, NetFamily::kIPv4, LocalPort(h)), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(NetIPv6Test, DualStackUdpAnswersAnIPv4SenderAtItsOwnAddress) {
  int32_t h = NewSocket(NetFamily::kIPv6, kSockDgram);
  ASSERT_EQ(BindDualStack(h, 0), 0) << WSAGetLastError();
  const uint16_t port = LocalPort(h);
  for (NetFamily family : {NetFamily::kIPv4, NetFamily::kIPv6}) {
    int sender = RawUdp(family);
    // Once connected, the sender accepts datagrams only from this loopback address and port. An
    // answer that left the dual-stack socket with another source would not reach the recv below.
    ASSERT_EQ(RawConnectLoopback(sender, family, port), 0);
    ASSERT_EQ(send(sender, "ask", 3, 0), 3);
    char buf[8];
    Endpoint from;
    // This socket is not selected, so no note tells of the datagram. The receive itself is the
    // condition and is tried again between pumps until the three bytes are there.
    ASSERT_TRUE(PumpUntil([&] { return RecvFromEndpoint(h, buf, sizeof buf, 0, &from) == 3; }));
    EXPECT_EQ(from, Loopback(family, RawPortOf(sender)));
    // Sent back to the endpoint as it was read: IPv4 reaches the sender at its
    // v4-mapped address.
    ASSERT_EQ(SendToEndpoint(h, "answer", 6, 0, from), 6) << WSAGetLastError();
    ASSERT_EQ(recv(sender, buf, sizeof buf, 0), 6);
    EXPECT_EQ(std::string(buf, 6), "answer");
  }
}

TEST_F(NetIPv6Test, TheIPv4RoutinesWorkOnAnIPv6Socket) {
  int32_t h = NewSocket(NetFamily::kIPv6, kSockDgram);
  ASSERT_EQ(BindDualStack(h, 0), 0);
  int sender = RawUdp(NetFamily::kIPv4);
  // Family, port, address, the last two in network order. The target is plain IPv4 though the
  // socket is IPv6, so it has to be sent to as a v4-mapped address.
  SockAddrIn to{static_cast<uint16_t>(kAfInet), htons(RawPortOf(sender)), htonl(INADDR_LOOPBACK)};
  ASSERT_EQ(SendTo(h, "v4", 2, 0, to), 2) << WSAGetLastError();
  char buf[4];
  ASSERT_EQ(recv(sender, buf, sizeof buf, 0), 2);
  ASSERT_EQ(RawConnectLoopback(sender, NetFamily::kIPv4, LocalPort(h)), 0);
  ASSERT_EQ(send(sender, "ok", 2, 0), 2);
  SockAddrIn from{};
  ASSERT_TRUE(PumpUntil([&] { return RecvFrom(h, buf, sizeof buf, 0, &from) == 2; }));
  EXPECT_EQ(from.family, kAfInet);
  EXPECT_EQ(from.addr_be, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(from.port_be), RawPortOf(sender));
  // An IPv6 sender has no IPv4 form: the data comes, the address reads empty.
  int v6 = RawUdp(NetFamily::kIPv6);
  ASSERT_EQ(RawConnectLoopback(v6, NetFamily::kIPv6, LocalPort(h)), 0);
  ASSERT_EQ(send(v6, "six", 3, 0), 3);
  // Filled with ones so that the zeros checked below can only have been written by RecvFrom.
  from = SockAddrIn{1, 1, 1};
  ASSERT_TRUE(PumpUntil([&] { return RecvFrom(h, buf, sizeof buf, 0, &from) == 3; }));
  EXPECT_EQ(from.family, 0);
  EXPECT_EQ(from.addr_be, 0u);
}

// --- Refusals -------------------------------------------------------------------------

TEST_F(NetIPv6Test, UnspecifiedDestinationsAreRefused) {
  int32_t tcp = NewSocket(NetFamily::kIPv6, kSockStream);
  int32_t udp = NewSocket(NetFamily::kIPv6, kSockDgram);
  for (const char* text : {"::", "::ffff:0.0.0.0", "[::]"}) {
    SCOPED_TRACE(text);
    // Linux by itself takes an unspecified destination to mean the local machine, so this error
    // has to be raised before the address gets to the kernel.
    EXPECT_EQ(ConnectEndpoint(tcp, Literal(text, 80)), -1);
    EXPECT_EQ(WSAGetLastError(), kWsaEAddrNotAvail);
    EXPECT_EQ(SendToEndpoint(udp, "x", 1, 0, Literal(text, 80)), -1);
    EXPECT_EQ(WSAGetLastError(), kWsaEAddrNotAvail);
  }
  int32_t tcp4 = NewSocket(NetFamily::kIPv4, kSockStream);
  EXPECT_EQ(ConnectEndpoint(tcp4, Endpoint::IPv4(0, htons(80))), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaEAddrNotAvail);
}

TEST_F(NetIPv6Test, AnIPv4SocketCannotTakeAnIPv6Address) {
  int32_t tcp = NewSocket(NetFamily::kIPv4, kSockStream);
  int32_t udp = NewSocket(NetFamily::kIPv4, kSockDgram);
  const Endpoint v6 = Loopback(NetFamily::kIPv6, 9);
  EXPECT_EQ(ConnectEndpoint(tcp, v6), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaEAfNoSupport);
  EXPECT_EQ(BindEndpoint(udp, v6), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaEAfNoSupport);
  EXPECT_EQ(SendToEndpoint(udp, "x", 1, 0, v6), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaEAfNoSupport);
  EXPECT_EQ(BindDualStack(tcp, 0), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaEAfNoSupport);
  // A v4-mapped address is the IPv4 address it names.
  int peer = RawUdp(NetFamily::kIPv4);
  Endpoint mapped = Literal("::ffff:127.0.0.1", RawPortOf(peer));
  ASSERT_EQ(SendToEndpoint(udp, "m", 1, 0, mapped), 1) << WSAGetLastError();
  char byte;
  EXPECT_EQ(recv(peer, &byte, 1, 0), 1);
}

TEST_F(NetIPv6Test, SocketArgumentsAreCheckedAsForIPv4) {
  EXPECT_EQ(OpenSocket(NetFamily::kIPv6, 3, 0), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaESocktNoSupport);
  EXPECT_EQ(OpenSocket(NetFamily::kIPv6, kSockStream, kIpProtoUdp), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaEProtoNoSupport);
  // The cast forges a family outside the two that exist; it must be refused and not be treated as
  // one of them.
  EXPECT_EQ(OpenSocket(static_cast<NetFamily>(7), kSockStream, 0), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaEAfNoSupport);
  int32_t h = OpenSocket(NetFamily::kIPv6, kSockDgram, kIpProtoUdp);
  ASSERT_GT(h, 0);
  int fd = DescriptorForTesting(h);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  // Only the last open may count: the three refused ones must leave no entry in the socket table.
  EXPECT_EQ(SocketCountForTesting(), 1);
}

// A machine without IPv6 refuses the socket itself: the kernel's EAFNOSUPPORT.
TEST_F(NetIPv6Test, NoIPv6SocketIsTheAddressFamilyError) {
  // Makes the socket call itself fail with the errno given, so the translation can be tested on a
  // machine that does have IPv6.
  FailCallForTesting(FaultPoint::kSocket, 1, EAFNOSUPPORT);
  EXPECT_EQ(OpenSocket(NetFamily::kIPv6, kSockStream, 0), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaEAfNoSupport);
  EXPECT_EQ(SocketCountForTesting(), 0);
}

// --- Options --------------------------------------------------------------------------

class IPv6OptionTest : public NetIPv6Test, public testing::WithParamInterface<OptionCase> {};

// Each case is read back twice, straight from the descriptor and through GetSockOpt. Both are
// compared with expect_linux and not with the value set, since the kernel may keep a different
// number; Linux doubles a requested SO_RCVBUF, for example.
TEST_P(IPv6OptionTest, ReachesTheLinuxOptionAndReadsBack) {
  const OptionCase& c = GetParam();
  int32_t h = NewSocket(NetFamily::kIPv6, c.udp ? kSockDgram : kSockStream);
  ASSERT_EQ(BindEndpoint(h, Loopback(NetFamily::kIPv6, 0)), 0);
  int fd = DescriptorForTesting(h);
  ASSERT_EQ(SetSockOpt(h, c.level, c.option, &c.value, 4), 0) << WSAGetLastError();
  int on_descriptor = 0;
  socklen_t l = sizeof on_descriptor;
  ASSERT_EQ(getsockopt(fd, c.linux_level, c.linux_name, &on_descriptor, &l), 0);
  EXPECT_EQ(on_descriptor, c.expect_linux);
  int32_t read_back = 0;
  int32_t length = 4;
  ASSERT_EQ(GetSockOpt(h, c.level, c.option, &read_back, &length), 0);
  EXPECT_EQ(read_back, c.expect_linux);
}
INSTANTIATE_TEST_SUITE_P(Options, IPv6OptionTest, testing::ValuesIn(kIntOptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetIPv6Test, LingerAndTimeoutsAsOnIPv4) {
  int32_t h = NewSocket(NetFamily::kIPv6, kSockStream);
  ASSERT_EQ(BindEndpoint(h, Loopback(NetFamily::kIPv6, 0)), 0);
  int fd = DescriptorForTesting(h);
  // The Winsock layout: two 16-bit fields, the switch and the seconds, four bytes together.
  // Linux's linger has two ints, so the layer must convert in both directions.
  uint16_t on[2] = {1, 7};
  ASSERT_EQ(SetSockOpt(h, kSolSocket, kSoLinger, on, 4), 0);
  linger lg{};
  socklen_t l = sizeof lg;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &l), 0);
  EXPECT_NE(lg.l_onoff, 0);
  EXPECT_EQ(lg.l_linger, 7);
  uint16_t linger_back[2] = {0, 0};
  int32_t length = 4;
  ASSERT_EQ(GetSockOpt(h, kSolSocket, kSoLinger, linger_back, &length), 0);
  EXPECT_EQ(linger_back[1], 7);
  for (auto [option, linux_name] :
       {std::pair{kSoRcvTimeo, SO_RCVTIMEO}, std::pair{kSoSndTimeo, SO_SNDTIMEO}}) {
    // The layer counts in milliseconds and Linux in a timeval, so 1500 must arrive as 1 second and
    // 500000 microseconds and read back as 1500.
    const int32_t ms = 1500;
    ASSERT_EQ(SetSockOpt(h, kSolSocket, option, &ms, 4), 0);
    timeval tv{};
    l = sizeof tv;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, linux_name, &tv, &l), 0);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    int32_t read_back = -1;
    length = 4;
    ASSERT_EQ(GetSockOpt(h, kSolSocket, option, &read_back, &length), 0);
    EXPECT_EQ(read_back, ms);
  }
  // The linger set here makes the close look, and still never block.
  const uint64_t start = MonotonicMs();
  ASSERT_EQ(CloseSocket(h), 0);
  EXPECT_LT(MonotonicMs() - start, 500u);
}

// --- The kernel's IPv6 errors, in a network namespace of the test's own ----------------

// While it lives, the calling thread is in a new, empty network namespace (loopback
// only, and down); the namespace goes with the last socket made in it.
class FreshNetns {
 public:
  // A network namespace belongs to a thread, hence thread-self. The current one is opened before
  // unshare because this descriptor is the only way back. Without the privilege to make a
  // namespace, the reason lands in why_ and the thread stays where it was.
  FreshNetns() {
    home_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_fd_ < 0) {
      why_ = std::string("cannot open the thread's namespace: ") + strerror(errno);
    } else if (unshare(CLONE_NEWNET) != 0) {
      why_ = std::string("cannot make a network namespace: ") + strerror(errno);
    }
  }
  ~FreshNetns() {
    // Goes back only if the constructor really left. In the tests the object is a local, so the
    // thread is home again before TearDown runs.
    if (why_.empty()) setns(home_fd_, CLONE_NEWNET);
    if (home_fd_ >= 0) close(home_fd_);
  }
  // A copy would switch back and close the same descriptor a second time.
  FreshNetns(const FreshNetns&) = delete;
  FreshNetns& operator=(const FreshNetns&) = delete;
  // Empty means the thread is in the new namespace. Callers must check it before running Ip, whose
  // commands would otherwise change the machine's real network.
  const std::string& why_not() const { return why_; }

 private:
  int home_fd_ = -1;
  std::string why_;
};

// `ip` run from this thread works in its namespace: a child starts in its parent's.
bool Ip(const std::string& arguments) {
  // A missing program, a lack of rights and a refused command all give false, and the output is
  // dropped. The arguments pass through a shell unquoted, so they must be plain words.
  return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(NetIPv6Test, UnreachableNetworkAndHostAreTheKernelsErrorsTranslated) {
  FreshNetns netns;
  if (!netns.why_not().empty()) GTEST_SKIP() << netns.why_not();
  // Loopback up gives ::1 to send from; nothing routes to 2001:db8::/32: ENETUNREACH.
  if (!Ip("link set lo up")) GTEST_SKIP() << "the ip program (iproute2) could not raise lo";
  int32_t first = NewSocket(NetFamily::kIPv6, kSockStream);
  // With no route the kernel fails the connect at once, so the error is the call's own result and
  // no note has to be awaited.
  EXPECT_EQ(ConnectEndpoint(first, Literal("2001:db8::1", 9)), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaENetUnreach);
  int32_t udp = NewSocket(NetFamily::kIPv6, kSockDgram);
  EXPECT_EQ(SendToEndpoint(udp, "x", 1, 0, Literal("2001:db8::1", 9)), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaENetUnreach);
  // A route that says its hosts cannot be reached: EHOSTUNREACH.
  if (!Ip("-6 route add unreachable 2001:db8::/32")) {
    GTEST_SKIP() << "the ip program (iproute2) could not add a route";
  }
  // A new socket, so the answer comes from the route just added and not from anything the failed
  // attempt left on the first one.
  int32_t second = NewSocket(NetFamily::kIPv6, kSockStream);
  EXPECT_EQ(ConnectEndpoint(second, Literal("2001:db8::1", 9)), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaEHostUnreach);
}

// A zone names an interface of the longest possible name; one byte more must not be taken
// for the interface whose name it begins with.
TEST_F(NetIPv6Test, ZoneLongerThanAnInterfaceNameIsNoZone) {
  FreshNetns netns;
  if (!netns.why_not().empty()) GTEST_SKIP() << netns.why_not();
  // IF_NAMESIZE counts the closing NUL, so on Linux, where it is 16, this is 15 letters, the
  // longest name an interface can have.
  const std::string name(IF_NAMESIZE - 1, 'z');
  if (!Ip("link add " + name + " type veth peer name kxpeer0")) {
    GTEST_SKIP() << "the ip program (iproute2) could not add a veth pair";
  }
  const unsigned index = if_nametoindex(name.c_str());
  ASSERT_NE(index, 0u);
  std::optional<Endpoint> zoned = ParseIPv6Text("fe80::1%" + name);
  ASSERT_TRUE(zoned.has_value());
  EXPECT_EQ(zoned->scope_id, index);
  EXPECT_EQ(EndpointAddressText(*zoned), "fe80::1%" + name);
  // Sixteen letters: code that cut the zone to fit its buffer would find the interface made above
  // and wrongly succeed.
  EXPECT_FALSE(ParseIPv6Text("fe80::1%" + name + "z").has_value());
}

}  // namespace
}  // namespace KorvexLib

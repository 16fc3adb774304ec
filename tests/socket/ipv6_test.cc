// The socket over IPv6 on real loopback sockets: literals open without a look-up, the
// event sequences of IPv4 hold once more over ::1 (a table of families), addresses read
// in their canonical form, and a dual-stack listener takes clients of both families.
// Skipped, saying so, on a machine whose loopback has no ::1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <korvex/korvex.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "support/dnsmasq_server.h"
#include "support/loopback.h"
#include "support/socket_fixture.h"

namespace KorvexLib {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

// One row of the table that runs every EachFamily test once per address family. `text` is narrow
// because it is compared with the recorder's event lines; for the string properties the tests
// widen it character by character, which works as the text is ASCII.
struct Family {
  const char* name;
  int af;
  std::u16string literal;  // what the test gives wsOpen
  std::string text;        // how the library writes the loopback address
};

const Family kFamilies[] = {
    {"IPv4", AF_INET, u"127.0.0.1", "127.0.0.1"},
    {"IPv6", AF_INET6, u"::1", "::1"},
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which
// must be the test or SetUp itself. For AF_INET the reason is empty, so nothing is skipped.
#define SKIP_WITHOUT_IPV6(af)                                                      \
  if (std::string why = (af) == AF_INET6 ? NoIPv6LoopbackReason() : ""; !why.empty()) { \
    GTEST_SKIP() << "no IPv6 loopback: " << why;                                         \
  }

// The loopback address of a family with a port, as the system's calls take it.
struct Address {
  // Large enough and suitably aligned for either family. `length` holds the size of the address
  // really stored, which is what bind, connect and sendto must be given.
  sockaddr_storage storage{};
  socklen_t length = 0;
};
// Port and IPv4 address are converted to network byte order, while in6addr_loopback already has
// it. Storage starts zeroed, so the IPv6 flow and scope fields stay 0. Port 0 lets the kernel
// choose a free one when the address is bound.
Address Loopback(int af, int port) {
  Address a;
  if (af == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    v6->sin6_addr = in6addr_loopback;
    a.length = sizeof *v6;
  }
  return a;
}

// Gives the port the kernel chose for a socket bound to port 0, in host byte order, or -1 if the
// name cannot be read.
int PortOf(int fd) {
  sockaddr_storage s{};
  socklen_t n = sizeof s;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &n) != 0) return -1;
  return s.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
}

// A plain descriptor of the test on the loopback address of a family, port 0.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so a descriptor has one owner and is closed once.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to the source. In `peer = Fd()` the source is a temporary,
  // so the old connection is closed by the end of that statement, which the tests use as "the peer
  // closes now".
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Lingering switched on with a time of zero makes close abort the TCP connection with a reset
  // instead of the normal end of stream. The descriptor is then -1, so the destructor does not
  // close it again.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// Returns an invalid Fd if any step fails; the half-made socket is closed on the way out. A stream
// socket also listens, so the kernel can complete connections before anyone accepts them, while a
// datagram socket is ready once bound.
Fd BoundOn(int af, int type) {
  Fd fd(::socket(af, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  Address a = Loopback(af, 0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a.storage), a.length) != 0) return Fd();
  if (type == SOCK_STREAM && ::listen(fd.get(), 8) != 0) return Fd();
  return fd;
}

// The next connection of `listener`, pumping the library meanwhile; invalid on time-out.
Fd AcceptPumping(const Fd& listener) {
  Fd accepted;
  PumpUntil([&] {
    pollfd p{listener.get(), POLLIN, 0};
    // The poll has a zero time-out, so it does not block the thread that the library also needs.
    // Returning false lets PumpUntil run the library again before the next look.
    if (::poll(&p, 1, 0) != 1) return false;
    accepted = Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return true;
  });
  return accepted;
}

// The connect blocks, yet it needs no help from the library: the kernel finishes the handshake
// from the listener's backlog. A refusal gives an invalid Fd, which the listener tests use as an
// expected result.
Fd ConnectTo(int af, int port) {
  Fd fd(::socket(af, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Address a = Loopback(af, port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a.storage), a.length) != 0) return Fd();
  return fd;
}

std::string Port(int port) { return std::to_string(port); }

class EachFamily : public SocketTest, public testing::WithParamInterface<Family> {
 protected:
  void SetUp() override {
    // The base fixture is set up before a possible skip because googletest still calls TearDown
    // after SetUp was skipped.
    SocketTest::SetUp();
    SKIP_WITHOUT_IPV6(GetParam().af);
  }
};

TEST_P(EachFamily, DirectOpenConnectsWithoutALookUpAndPeerCloseAfterDataEndsIt) {
  const Family& f = GetParam();
  Fd listener = BoundOn(f.af, SOCK_STREAM);
  ASSERT_TRUE(listener.valid()) << std::strerror(errno);
  const int port = PortOf(listener.get());
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  // A literal starts the connection at once and returns 1, where a host name returns 0 because its
  // look-up comes first.
  EXPECT_EQ(socket->wsOpen(f.literal, port), 1);
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Opened") == 1; }));
  // Opened may arrive before this accept, since the connection is complete once the kernel has put
  // it in the backlog.
  Fd peer = AcceptPumping(listener);
  ASSERT_TRUE(peer.valid());
  const std::string local = Port(socket->LocalPort());
  // The Opened line reads remote address, remote port, local address, local port. Both ends sit on
  // the loopback, so the same text stands twice and just the ports differ.
  EXPECT_THAT(events.Without({"SocketChanged"}),
              ElementsAre("StateChanged 6", "StateChanged 7",
                          "Opened " + f.text + " " + Port(port) + " " + f.text + " " + local +
                              " False"))
      << "no DNSLookUpStarted, no Sck_ResolvingHost";
  EXPECT_EQ(socket->RemoteIP(), std::u16string(f.text.begin(), f.text.end()));
  EXPECT_EQ(socket->LocalPeer(), std::u16string(f.text.begin(), f.text.end()));

  events.Clear();
  ASSERT_EQ(::send(peer.get(), "last words", 10, 0), 10);
  // The library is not pumped between the send and this close, so data and end of stream can be
  // waiting together. The data must still be delivered before Closed is raised.
  peer = Fd();
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Closed") == 1; }));
  EXPECT_EQ(events.received, "last words");
  // The flags say that the peer closed, that it was a graceful end and that no unread data was
  // kept.
  EXPECT_EQ(events.lines.back(), "Closed " + f.text + " " + Port(port) + " True True False");
}

TEST_P(EachFamily, RefusedConnectReportsTheErrorWithoutClosed) {
  const Family& f = GetParam();
  int port = 0;
  {
    // The inner block closes this listener before the open, leaving a port number on which nothing
    // listens. Without the block the connect would succeed.
    Fd taken = BoundOn(f.af, SOCK_STREAM);
    ASSERT_TRUE(taken.valid());
    port = PortOf(taken.get());
  }
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->wsOpen(f.literal, port);
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Error") == 1; }));
  // Lets whatever is still queued run, so that a Closed raised after the error would be counted
  // below.
  PumpPending();
  EXPECT_THAT(events.Of("Error"), ElementsAre(StartsWith("Error 10061 ")));
  EXPECT_EQ(events.Count("Closed"), 0u);
  EXPECT_EQ(socket->State(), Sck_Closed);
}

TEST_P(EachFamily, PeerResetReportsTheErrorThenClosedWithoutGrace) {
  const Family& f = GetParam();
  Fd listener = BoundOn(f.af, SOCK_STREAM);
  ASSERT_TRUE(listener.valid());
  const int port = PortOf(listener.get());
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->wsOpen(f.literal, port);
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Opened") == 1; }));
  Fd peer = AcceptPumping(listener);
  ASSERT_TRUE(peer.valid());
  events.Clear();
  // Sends a reset instead of an end of stream, so the library sees error 10054 rather than a
  // graceful close.
  peer.Reset();
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Closed") == 1; }));
  // The error, two state changes and Closed. The size is asserted first because the checks below
  // index into the list.
  ASSERT_EQ(events.lines.size(), 4u);
  EXPECT_EQ(events.lines[0], "Error 10054 Connection reset by peer");
  EXPECT_THAT(events.lines[3], StartsWith("Closed " + f.text + " " + Port(port)));
  // The first flag is left open on purpose of the pattern: a reset noticed by a read reports False
  // there and one noticed as a close reports True. The other two are False either way.
  EXPECT_THAT(events.lines[3], EndsWith(" False False"));
}

TEST_P(EachFamily, OneMebibyteSentThenClosedArrivesWholeBeforeClosed) {
  const Family& f = GetParam();
  Fd listener = BoundOn(f.af, SOCK_STREAM);
  ASSERT_TRUE(listener.valid());
  const int port = PortOf(listener.get());
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->wsOpen(f.literal, port);
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Opened") == 1; }));
  Fd peer = AcceptPumping(listener);
  ASSERT_TRUE(peer.valid());
  std::string payload(1 << 20, '\0');
  // Byte i is i * 7 + 3 modulo 256: 3, 10, 17 and so on, reaching 255 at i = 36 and wrapping to 6
  // at i = 37. The pattern repeats every 256 bytes, so most lost or reordered pieces change the
  // content and not just the length.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);
  std::size_t sent = 0;
  // Sender and library share this thread, so a blocking send could wait forever for a reader that
  // cannot run. Each pass sends what fits, then the library reads. A failed send leaves `sent` as
  // it was and the next pass tries again.
  ASSERT_TRUE(PumpUntil([&] {
    const ssize_t n = ::send(peer.get(), payload.data() + sent, payload.size() - sent,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<std::size_t>(n);
    return sent == payload.size();
  }, 10000));
  peer = Fd();
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Closed") == 1; }, 10000));
  // Compared inside EXPECT_TRUE so that a failure prints the size that arrived and not two strings
  // of a mebibyte.
  EXPECT_TRUE(events.received == payload) << events.received.size() << " bytes arrived";
  EXPECT_EQ(events.lines.back(), "Closed " + f.text + " " + Port(port) + " True True False");
}

TEST_P(EachFamily, UdpOpensToTheLiteralAndEchoesWithThePeer) {
  const Family& f = GetParam();
  Fd peer = BoundOn(f.af, SOCK_DGRAM);
  ASSERT_TRUE(peer.valid());
  const int peer_port = PortOf(peer.get());
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->Protocol(sck_UDP);
  EXPECT_EQ(socket->wsOpen(f.literal, peer_port), 1);
  EXPECT_EQ(socket->RemoteIP(), std::u16string(f.text.begin(), f.text.end()));
  // Checked without pumping: a UDP open has its local port as soon as wsOpen returns.
  ASSERT_GT(socket->LocalPort(), 0);
  EXPECT_EQ(socket->wsSend(u"ping"), 4);
  char buffer[16];
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  pollfd p{peer.get(), POLLIN, 0};
  // This poll does not run the library, so the datagram must have left within wsSend itself.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_EQ(::recvfrom(peer.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                       &from_length),
            4);
  EXPECT_EQ(PortOf(peer.get()), peer_port);
  // The reply goes to the address the datagram came from, which is the library's own socket.
  ASSERT_EQ(::sendto(peer.get(), "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), from_length),
            4);
  ASSERT_TRUE(PumpUntil([&] { return events.Count("DataRead") == 1; }));
  EXPECT_EQ(events.received, "pong");
  socket->wsClose();
}

// A UDP socket opened to "no one" (the unspecified address) takes its first sender as
// its peer, in either family, and answers it.
TEST_P(EachFamily, UdpTakesTheFirstSenderAsItsPeer) {
  const Family& f = GetParam();
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->Protocol(sck_UDP);
  // The same unspecified address is refused for a TCP open; for UDP it is accepted, and port 9 is
  // merely the number that the first Opened repeats.
  ASSERT_EQ(socket->wsOpen(f.af == AF_INET ? u"0.0.0.0" : u"::", 9), 1);
  Fd sender = BoundOn(f.af, SOCK_DGRAM);
  ASSERT_TRUE(sender.valid());
  // The sender aims at the loopback address with the port the open gave the socket, since no
  // connection ties the two together yet.
  Address to = Loopback(f.af, socket->LocalPort());
  ASSERT_EQ(::sendto(sender.get(), "hello", 5, 0, reinterpret_cast<sockaddr*>(&to.storage),
                     to.length),
            5);
  ASSERT_TRUE(PumpUntil([&] { return events.Count("DataRead") == 1; }));
  // The open itself reports no peer; the first datagram names it.
  EXPECT_THAT(events.Of("Opened"),
              ElementsAre(StartsWith("Opened  9 "), StartsWith("Opened " + f.text + " " +
                                                              Port(PortOf(sender.get())) + " ")));
  // No destination is given, so the arrival below proves that the first sender became the peer.
  EXPECT_EQ(socket->wsSend(u"back"), 4);
  char buffer[16];
  pollfd p{sender.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::recv(sender.get(), buffer, sizeof buffer, 0), 4);
  EXPECT_EQ(std::string(buffer, 4), "back");
  socket->wsClose();
}

INSTANTIATE_TEST_SUITE_P(Families, EachFamily, testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

class Ipv6 : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    SKIP_WITHOUT_IPV6(AF_INET6);
  }
};

// Every spelling of an IPv6 address is an address: opened without a look-up, and
// reported in the one canonical form.
TEST_F(Ipv6, EveryLiteralFormOpensWithoutALookUpAndReadsCanonical) {
  Fd listener = BoundOn(AF_INET6, SOCK_STREAM);
  ASSERT_TRUE(listener.valid());
  const int port = PortOf(listener.get());
  // Plain, bracketed, surrounded by blanks, and written out with leading zeros: four spellings of
  // one address, and RemoteIP must read "::1" for each.
  for (const char16_t* text : {u"::1", u"[::1]", u"  0:0::1  ", u"0000:0000:0:0:0:0:0:0001"}) {
    SCOPED_TRACE(std::string(text, text + std::char_traits<char16_t>::length(text)));
    EventRecorder events;
    Ref<kxSocket> socket = kxSocket::Create();
    events.Attach(*socket);
    ASSERT_EQ(socket->wsOpen(text, port), 1);
    EXPECT_EQ(events.Count("DNSLookUpStarted"), 0u);
    ASSERT_TRUE(PumpUntil([&] { return events.Count("Opened") == 1; }));
    EXPECT_EQ(socket->RemoteIP(), u"::1");
    // Taking the connection out of the backlog keeps the next spelling's accept from picking up
    // this one.
    Fd peer = AcceptPumping(listener);
    EXPECT_TRUE(peer.valid());
    socket->wsClose();
  }
}

TEST_F(Ipv6, UnspecifiedDestinationIsRefusedAs0000Is) {
  for (const char16_t* text : {u"0.0.0.0", u"::"}) {
    EventRecorder events;
    Ref<kxSocket> socket = kxSocket::Create();
    events.Attach(*socket);
    // A 0 also means "look-up started", so the result alone would not show a refusal. The error
    // and the closed state, both checked without pumping, do.
    EXPECT_EQ(socket->wsOpen(text, 80), 0);
    EXPECT_THAT(events.Of("Error"), ElementsAre(StartsWith("Error 10049 ")));
    EXPECT_EQ(socket->State(), Sck_Closed);
  }
}

TEST_F(Ipv6, RemotePeerPropertyKeepsTheLiteralAsAnAddress) {
  Ref<kxSocket> socket = kxSocket::Create();
  socket->RemotePeer(u"[0::1]");
  EXPECT_EQ(socket->RemoteIP(), u"::1");
  // Setting a name must drop the address left by the literal before it, or RemoteIP would still
  // show "::1".
  socket->RemotePeer(u"localhost");
  EXPECT_EQ(socket->RemoteIP(), u"");
  socket->RemotePeer(u"127.1");
  EXPECT_EQ(socket->RemoteIP(), u"127.1") << "IPv4 text stays as it was given";
}

// What a listener reports of its clients: one table, by listener kind and client family.
struct ListenCase {
  const char* name;
  bool dual_stack;
  int client_af;
  // False where the client's connect itself is expected to fail, so no event is awaited and
  // `client_text` goes unused.
  bool arrives;
  std::string client_text;
};

class ListenerFamilies : public SocketTest, public testing::WithParamInterface<ListenCase> {};

TEST_P(ListenerFamilies, ClientsArriveAndAreAdoptedAsTheTextRuleSays) {
  const ListenCase& c = GetParam();
  // Applies to every row, so on a machine without ::1 the pure IPv4 row is skipped as well.
  SKIP_WITHOUT_IPV6(AF_INET6);
  EventRecorder listener_events, adopted_events;
  Ref<kxSocket> listener = kxSocket::Create();
  Ref<kxSocket> adopted = kxSocket::Create();
  listener_events.Attach(*listener);
  adopted_events.Attach(*adopted);
  // Both options are set on the adopting socket before it accepts. TCP_NODELAY is then expected on
  // the accepted connection, although the listener was never given it.
  adopted->UseSocketOptionInheritance(kTrue);
  adopted->TcpNoDelay(kTrue);
  listener->DualStack(c.dual_stack ? kTrue : kFalse);
  listener_events.On("AcceptConnection", [&] {
    // The last field of the event line is the handle to accept, so the text after the final blank
    // is parsed. This relies on the recorder adding its line before it calls this handler.
    const std::string line = listener_events.Of("AcceptConnection").back();
    adopted->wsAccept(std::stoi(line.substr(line.rfind(' ') + 1)));
  });
  const int port = listener->wsBindListen(0);
  ASSERT_GT(port, 0);
  EXPECT_EQ(listener->LocalPeer(), u"") << "the wildcard names no address";
  // The connect returns before the library has seen the client; AcceptConnection follows when the
  // loop below pumps.
  Fd client = ConnectTo(c.client_af, port);
  if (!c.arrives) {
    EXPECT_FALSE(client.valid()) << "an IPv4 listener takes no IPv6 client";
    return;
  }
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(PumpUntil([&] { return adopted_events.Count("Opened") == 1; }));
  const std::string client_port = Port(PortOf(client.get()));
  EXPECT_THAT(listener_events.Of("AcceptConnection"),
              ElementsAre(StartsWith("AcceptConnection " + c.client_text + " " + client_port +
                                     " ")));
  // The local port is the listener's own, and the line ends in True where the sockets opened with
  // wsOpen end in False.
  EXPECT_THAT(adopted_events.Of("Opened"),
              ElementsAre("Opened " + c.client_text + " " + client_port + " " + c.client_text +
                          " " + Port(port) + " True"));
  int nodelay = 0;
  socklen_t length = sizeof nodelay;
  // The option is read from the kernel, not from the library's property. SocketHandle is the
  // library's handle, so it must first be translated to a descriptor.
  ASSERT_EQ(::getsockopt(DescriptorForTesting(adopted->SocketHandle()), IPPROTO_TCP,
                         TCP_NODELAY, &nodelay, &length),
            0);
  EXPECT_NE(nodelay, 0) << "options are inherited on either family";
  ASSERT_EQ(::send(client.get(), "hi", 2, 0), 2);
  ASSERT_TRUE(PumpUntil([&] { return adopted_events.received == "hi"; }));
  adopted->wsClose();
  listener->wsClose();
}

const ListenCase kListenCases[] = {
    {"Ipv4ListenerIpv4Client", false, AF_INET, true, "127.0.0.1"},
    {"Ipv4ListenerIpv6Client", false, AF_INET6, false, ""},
    {"DualStackIpv4Client", true, AF_INET, true, "127.0.0.1"},
    {"DualStackIpv6Client", true, AF_INET6, true, "::1"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ListenerFamilies, testing::ValuesIn(kListenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A dual-stack UDP listener takes a sender of either family as its peer, shows an IPv4
// one as dotted IPv4, and answers it.
TEST_F(Ipv6, DualStackUdpListenerAnswersSendersOfBothFamilies) {
  // A new socket for each family, because a UDP socket takes its first sender as its peer and the
  // second family has to be a first sender too.
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    EventRecorder events;
    Ref<kxSocket> socket = kxSocket::Create();
    events.Attach(*socket);
    socket->Protocol(sck_UDP);
    socket->DualStack(kTrue);
    const int port = socket->wsBindListen(0);
    ASSERT_GT(port, 0);
    Fd sender = BoundOn(f.af, SOCK_DGRAM);
    Address to = Loopback(f.af, port);
    ASSERT_EQ(::sendto(sender.get(), "q", 1, 0, reinterpret_cast<sockaddr*>(&to.storage),
                       to.length),
              1);
    ASSERT_TRUE(PumpUntil([&] { return events.Count("DataRead") == 1; }));
    EXPECT_EQ(socket->RemoteIP(), std::u16string(f.text.begin(), f.text.end()));
    EXPECT_EQ(socket->RemotePort(), PortOf(sender.get()));
    // The answer names no destination, so it tests that the stored peer address still works for
    // sending and not just for display.
    EXPECT_EQ(socket->wsSend(u"a"), 1);
    char byte = 0;
    pollfd p{sender.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::recv(sender.get(), &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'a');
    socket->wsClose();
  }
}

TEST_F(Ipv6, NewPropertiesDefaultToFalseAndReadBack) {
  Ref<kxSocket> socket = kxSocket::Create();
  // Read before anything is set, so these two check the defaults; the pair at the end checks the
  // setters.
  EXPECT_EQ(socket->PreferIPv6(), kFalse);
  EXPECT_EQ(socket->DualStack(), kFalse);
  socket->PreferIPv6(kTrue);
  socket->DualStack(kTrue);
  EXPECT_EQ(socket->PreferIPv6(), kTrue);
  EXPECT_EQ(socket->DualStack(), kTrue);
}

// --- Names: A first, AAAA when there is none, PreferIPv6 the other way round ---------------

// A listener on [::] that takes clients of both families on one port, so the address a
// name led the socket to shows in its Opened.
Fd DualStackListener() {
  // With a listener of one family, a socket led to the other address would just be refused. Taking
  // both on one port lets the test see which address was chosen. Any failure gives an invalid Fd.
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  int off = 0;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  // IPV6_V6ONLY is cleared explicitly because its default is a system setting, and before bind
  // because Linux refuses the change afterwards. The zeroed port in `any` lets the kernel choose
  // one.
  if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    return Fd();
  }
  return fd;
}

// One name, one preference and the address they must lead to. The host is wide for wsOpen and is
// narrowed for the event lines, which works as the names are ASCII.
struct NameCase {
  const char* name;
  std::u16string host;
  bool prefer_ipv6;
  std::string reached;  // the address connected to; empty: the look-up fails
};

class ByName : public SocketTest, public testing::WithParamInterface<NameCase> {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    SKIP_WITHOUT_IPV6(AF_INET6);
    // --local makes dnsmasq answer NODATA for the family a name lacks (and NXDOMAIN for
    // a name it does not know) instead of REFUSED.
    DnsmasqConfig config;
    // Two names have a single family each and "both.test" has one line per family, so the
    // preference can make a difference for that name alone.
    config.hosts_lines = {"127.0.0.1 v4only.test", "::1 v6only.test", "127.0.0.1 both.test",
                          "::1 both.test"};
    std::string error;
    dns_ = DnsmasqServer::Start(config, &error);
    ASSERT_TRUE(dns_) << error;
    // The servers are set for this thread, the one on which the test later creates its socket and
    // pumps.
    ASSERT_EQ(SetDnsServersForThread(dns_->ServerText()), 0);
  }
  void TearDown() override {
    // TearDown also runs when SetUp skipped or failed, so this may be reached without a server
    // having been started.
    SetDnsServersForThread("");
    SocketTest::TearDown();
  }
  // Owned by the fixture and not by SetUp, because the server has to answer while the test body
  // pumps.
  std::unique_ptr<DnsmasqServer> dns_;
};

TEST_P(ByName, ReachesTheAddressOfTheFamilyTheRuleGives) {
  const NameCase& c = GetParam();
  Fd listener = DualStackListener();
  ASSERT_TRUE(listener.valid()) << std::strerror(errno);
  const int port = PortOf(listener.get());
  EventRecorder events;
  Ref<kxSocket> socket = kxSocket::Create();
  events.Attach(*socket);
  socket->PreferIPv6(c.prefer_ipv6 ? kTrue : kFalse);
  const std::string host(c.host.begin(), c.host.end());
  EXPECT_EQ(socket->wsOpen(c.host, port), 0) << "a look-up was started";
  if (c.reached.empty()) {
    ASSERT_TRUE(PumpUntil([&] { return events.Count("Error") == 1; }));
    // Pumps on after the first error, so that a second one from the other family's query would
    // show up in the list.
    PumpFor(50);
    // One failure, the first family's, as when only IPv4 was asked for.
    EXPECT_THAT(events.lines, ElementsAre("DNSLookUpStarted " + host + " True", "StateChanged 4",
                                          StartsWith("Error 11001 ")));
    socket->wsClose();
    return;
  }
  ASSERT_TRUE(PumpUntil([&] { return events.Count("Opened") == 1; }))
      << testing::PrintToString(events.lines) << dns_->LogText();
  std::vector<std::string> seen = events.Without({"SocketChanged"});
  // Asserted before the elements are indexed. Seven lines also hold when the first family has no
  // address: the second query shows no event of its own.
  ASSERT_EQ(seen.size(), 7u) << testing::PrintToString(seen);
  EXPECT_EQ(seen[0], "DNSLookUpStarted " + host + " True");
  EXPECT_EQ(seen[1], "StateChanged 4");
  EXPECT_THAT(seen[2], StartsWith("DNSLookUpDone " + host + " True " + host + " False 0"));
  EXPECT_THAT(std::vector<std::string>(seen.begin() + 3, seen.end()),
              ElementsAre("StateChanged 5", "StateChanged 6", "StateChanged 7",
                          "Opened " + c.reached + " " + Port(port) + " " + c.reached + " " +
                              Port(socket->LocalPort()) + " False"));
  // The property keeps the name that was asked for; the address it led to is seen in Opened.
  EXPECT_EQ(socket->RemotePeer(), c.host);
  EXPECT_TRUE(AcceptPumping(listener).valid());
  socket->wsClose();
}

// "v6only.test" without the preference finds no IPv4 address and falls back to ::1; "v4only.test"
// with the preference falls back the other way. For "both.test" no fallback is needed and the
// preference alone decides. An unknown name fails in either order.
const NameCase kNameCases[] = {
    {"OnlyA", u"v4only.test", false, "127.0.0.1"},
    {"OnlyAPreferringIpv6", u"v4only.test", true, "127.0.0.1"},
    {"OnlyAaaa", u"v6only.test", false, "::1"},
    {"OnlyAaaaPreferringIpv6", u"v6only.test", true, "::1"},
    {"Both", u"both.test", false, "127.0.0.1"},
    {"BothPreferringIpv6", u"both.test", true, "::1"},
    {"Unknown", u"nosuch.test", false, ""},
    {"UnknownPreferringIpv6", u"nosuch.test", true, ""},
};
INSTANTIATE_TEST_SUITE_P(Names, ByName, testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace KorvexLib

// System calls that fail on the library's main paths: opening, accepting, sending, receiving, the
// receive buffer, saving it to a file, SOCKS negotiation and host look-ups. Each row of the table
// names a path, a call and how it fails; the suite first counts how often the path makes that call,
// then makes each of those calls fail in turn. Every run must give the documented Error events (or
// the resolver's notification), never hang, leave the same objects able to run the whole path again
// at once, and leave nothing behind: no window property (registry entries, tick subscriptions,
// marks), timer, socket, memory block or descriptor.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <korvex/korvex.h>
#include <korvex/text.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/memory.h"
#include "platform/net.h"
#include "runtime/handle_registry.h"
#include "support/dnsmasq_server.h"
#include "support/scripted_proxy.h"
#include "support/socket_fixture.h"

namespace KorvexLib {
namespace {

constexpr int kWaitMs = 3000;
// Calls of one point walked per row: enough for every call the paths make, bounded so a path that
// grows does not make the suite slow.
constexpr int kMaxCallsWalked = 12;
constexpr char kLookupName[] = "faults.test";
constexpr char kLookupAddress[] = "127.0.0.1";

// Descriptors open in the process right now.
int OpenDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

std::vector<int32_t> ErrorCodes(const EventRecorder& events) {
  std::vector<int32_t> codes;
  for (const std::string& line : events.Of("Error")) {
    codes.push_back(std::stoi(line.substr(6)));
  }
  return codes;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes behind a string from wsGet: one character per byte.
std::string Latin1(const std::u16string& text) {
  std::string bytes;
  for (char16_t c : text) bytes.push_back(static_cast<char>(c));
  return bytes;
}

// Records the notifications of a kxDNS.
class NotifyRecorder final : public _kxDNSNotify {
 public:
  void DNSNotify(int32_t, const std::u16string&, const std::u16string& HostIP,
                 const std::u16string&, const std::u16string&, VariantBool, VariantBool Error,
                 int32_t ErrorCode, const std::u16string&, int32_t, int32_t) override {
    ++count;
    error = Error != kFalse;
    code = ErrorCode;
    ip = ToUtf8(HostIP);
  }
  int count = 0;
  bool error = false;
  int32_t code = 0;
  std::string ip;
};

// The library objects of a path. They stay for every run of a row, so the run after a fault shows
// that the same objects still work. The recorders come first: a socket's last release still
// delivers to them.
struct Objects {
  EventRecorder client_events;
  EventRecorder server_events;
  EventRecorder child_events;
  NotifyRecorder notes;
  Ref<kxSocket> client;
  Ref<kxSocket> server;
  Ref<kxSocket> child;
  Ref<kxDNS> resolver;
};

struct Outcome {
  std::vector<int32_t> errors;  // codes of every Error event and failed notification
  // Calls that said no without an event of their own: "wsSend <result>" when not every byte went,
  // "wsGet" and "SaveBufferToFile" when they returned False.
  std::vector<std::string> refusals;
  bool completed = false;  // every step of the path did what it does without faults
  std::string trace;       // what happened, for failure messages
};

void NoteSend(Outcome& out, int32_t sent, std::size_t length) {
  if (sent != static_cast<int32_t>(length))
    out.refusals.push_back("wsSend " + std::to_string(sent));
}

enum class Path {
  kConnect,            // TCP client: connect, send, receive, the peer's close
  kBuffer,             // buffered receive in three reads, wsGet, SaveBufferToFile
  kListen,             // listen, accept into another socket, receive, send, close
  kUdp,                // UDP: open, send a datagram, receive one
  kSocks5,             // SOCKS5 with user name and password through a scripted proxy
  kSocks4,             // SOCKS4 CONNECT through a scripted proxy
  kLookup,             // kxDNS against dnsmasq
  kResolveAndConnect,  // kxSocket wsOpen with a host name
  kOptions,            // options set on a live connection, which then carries data
  kSendEx,             // a client's memory block sent in place with wsSendEx
};

const char* PathName(Path path) {
  switch (path) {
    case Path::kConnect:
      return "connect";
    case Path::kBuffer:
      return "buffer";
    case Path::kListen:
      return "listen";
    case Path::kUdp:
      return "udp";
    case Path::kSocks5:
      return "socks5";
    case Path::kSocks4:
      return "socks4";
    case Path::kLookup:
      return "lookup";
    case Path::kResolveAndConnect:
      return "resolve_and_connect";
    case Path::kOptions:
      return "options";
    case Path::kSendEx:
      return "send_ex";
  }
  return "?";
}

// Pumps until `done`, bounded.
bool Wait(const std::function<bool()>& done, int limit_ms = kWaitMs) {
  return PumpUntil(done, limit_ms);
}

// Whether the socket ended its connection (closed, or never got one).
bool Ended(const Ref<kxSocket>& socket) { return socket->State() == Sck_Closed; }

// Sends ticks until the socket's time-outs have ended it, bounded: a path left waiting by a fault
// is ended the way the library ends any wait.
void TickUntilEnded(const Ref<kxSocket>& socket, int ticks) {
  for (int i = 0; i < ticks && !Ended(socket); ++i) {
    Tick();
    Window().PumpPending();
  }
}

// --- The paths -----------------------------------------------------------------------

const std::string kClientBytes = "ping-from-client";
const std::string kPeerBytes = "pong-from-peer";

void RunConnect(Objects& o, Outcome& out) {
  PeerListener listener;
  if (o.client->wsOpen(u"127.0.0.1", listener.port()) != 1) return;
  Wait([&] { return o.client_events.Count("Opened") > 0 || Ended(o.client); });
  if (o.client->State() != Sck_Connected) return;
  PeerConnection peer = listener.Accept();
  const int32_t sent = o.client->wsSend(Variant(FromUtf8(kClientBytes)));
  NoteSend(out, sent, kClientBytes.size());
  const std::string got = sent > 0 ? peer.Receive(static_cast<std::size_t>(sent)) : "";
  EXPECT_EQ(got, kClientBytes.substr(0, got.size())) << "the peer got other bytes";
  EXPECT_EQ(got.size(), static_cast<std::size_t>(std::max(sent, 0)));
  peer.SendAll(kPeerBytes);
  Wait([&] { return o.client_events.received.size() >= kPeerBytes.size() || Ended(o.client); });
  peer.Close();
  Wait([&] { return Ended(o.client); });
  out.completed = sent == static_cast<int32_t>(kClientBytes.size()) && got == kClientBytes &&
                  o.client_events.received == kPeerBytes &&
                  o.client_events.Saw("Closed 127.0.0.1 " + std::to_string(listener.port()) +
                                      " True True False");
}

const std::vector<std::string> kChunks = {"aaaa", "bbbbbb", "cccccccc"};

void RunBuffer(Objects& o, Outcome& out) {
  PeerListener listener;
  o.client->UseBuffer(kTrue);
  if (o.client->wsOpen(u"127.0.0.1", listener.port()) != 1) return;
  Wait([&] { return o.client_events.Count("Opened") > 0 || Ended(o.client); });
  if (o.client->State() != Sck_Connected) return;
  PeerConnection peer = listener.Accept();
  std::string all;
  std::vector<std::size_t> reads;  // the size of each DataRead
  for (const std::string& chunk : kChunks) {
    all += chunk;
    peer.SendAll(chunk);
    Wait([&] { return o.client_events.received.size() >= all.size() || Ended(o.client); });
  }
  for (const std::string& line : o.client_events.Of("DataRead")) {
    reads.push_back(std::stoul(line.substr(9)));
  }
  // Every byte reached DataRead, once and in order, whatever happened to the buffer.
  EXPECT_EQ(o.client_events.received, all);
  // A refusal changes nothing: the same call right after it sees the same buffer.
  const int32_t count_before = o.client->BufferExists();
  Variant peeked;
  bool peek_ok = o.client->wsGet(peeked, 0, kTrue) == kTrue;
  if (!peek_ok) {
    out.refusals.push_back("wsGet");
    EXPECT_EQ(o.client->BufferExists(), count_before);
    peek_ok = o.client->wsGet(peeked, 0, kTrue) == kTrue;
  }
  const std::string held = peek_ok ? Latin1(peeked.bstr()) : "";
  EXPECT_EQ(o.client->BufferExists(), static_cast<int32_t>(held.size()));
  // The buffer holds what was read, less at most one read whose append failed.
  bool one_read_missing = false;
  std::size_t offset = 0;
  for (std::size_t size : reads) {
    if (held == all.substr(0, offset) + all.substr(offset + size)) one_read_missing = true;
    offset += size;
  }
  EXPECT_TRUE(held == all || one_read_missing) << "the buffer holds \"" << held << "\"";
  Variant taken;
  bool take_ok = o.client->wsGet(taken, 4) == kTrue;
  if (!take_ok) {
    out.refusals.push_back("wsGet");
    EXPECT_EQ(o.client->BufferExists(), static_cast<int32_t>(held.size()));
    take_ok = o.client->wsGet(taken, 4) == kTrue;
  }
  const std::string first = take_ok ? Latin1(taken.bstr()) : "";
  EXPECT_EQ(first, held.substr(0, first.size()));
  const std::string rest = held.substr(first.size());
  // Named per process: ctest runs the rows side by side.
  const std::string path =
      testing::TempDir() + "korvex_faults_buffer_" + std::to_string(getpid()) + ".bin";
  std::remove(path.c_str());
  bool saved = o.client->SaveBufferToFile(FromUtf8(path), kTrue) == kTrue;
  if (!saved) {
    out.refusals.push_back("SaveBufferToFile");
    // A file that could not be opened was not created.
    if (FaultFiredForTesting(FaultPoint::kFileOpen)) {
      EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
    EXPECT_EQ(o.client->BufferExists(), static_cast<int32_t>(rest.size()))
        << "a save takes nothing";
    saved = o.client->SaveBufferToFile(FromUtf8(path), kTrue) == kTrue;
  }
  const std::string file = ReadFile(path);
  if (saved) {
    EXPECT_EQ(file, rest) << "a save said True but wrote other bytes";
  }
  std::remove(path.c_str());
  o.client->wsClose();
  o.client->UseBuffer(kFalse);
  out.completed = held == all && first == "aaaa" && saved && file == all.substr(4);
}

void RunListen(Objects& o, Outcome& out) {
  const int32_t port = o.server->wsBindListen(0);
  if (port <= 0) return;
  PeerConnection peer = PeerConnection::Connect(port);
  // A failed accept leaves the connection waiting; the listener takes it on a later notification
  // (after a pause when descriptors ran out).
  Wait([&] { return o.child_events.Count("Opened") > 0 || Ended(o.server); }, 2 * kWaitMs);
  std::string got;
  int32_t sent = 0;
  if (o.child->State() == Sck_Connected) {
    peer.SendAll("hello-server");
    Wait([&] { return o.child_events.received.size() >= 12 || Ended(o.child); });
    if (o.child->State() == Sck_Connected) {
      sent = o.child->wsSend(Variant(u"hello-peer"));
      NoteSend(out, sent, 10);
    }
    got = sent > 0 ? peer.Receive(static_cast<std::size_t>(sent)) : "";
    peer.Close();
    Wait([&] { return Ended(o.child); });
  }
  const bool still_listening = o.server->State() == Sck_Listening;
  o.server->wsClose();
  o.child->wsClose();
  out.completed = still_listening && o.child_events.received == "hello-server" && sent == 10 &&
                  got == "hello-peer" && o.child_events.Count("Closed") == 1;
}

void RunUdp(Objects& o, Outcome& out) {
  PeerUdp peer;
  o.client->Protocol(sck_UDP);
  const int32_t opened = o.client->wsOpen(u"127.0.0.1", peer.port());
  std::string got;
  int from_port = 0;
  int32_t sent = 0;
  if (opened == 1 && o.client->State() == Sck_Open) {
    sent = o.client->wsSend(Variant(u"dgram-out"));
    NoteSend(out, sent, 9);
    if (sent > 0) peer.ReceiveFrom(&got, &from_port);
    if (o.client->State() == Sck_Open) {
      peer.SendTo(o.client->LocalPort(), "dgram-back");
      Wait([&] { return o.client_events.received.size() >= 10 || Ended(o.client); });
    }
  }
  const std::string received = o.client_events.received;
  EXPECT_EQ(received, std::string("dgram-back").substr(0, received.size()));
  o.client->wsClose();
  o.client->Protocol(sck_TCP);
  out.completed = opened == 1 && sent == 9 && got == "dgram-out" && received == "dgram-back";
}

std::string Socks5Script(std::vector<ProxyStep>& steps) {
  steps = {Expect(4),                    // 05 02 00 02
           Answer(Bytes({0x05, 0x02})),  // user name and password
           Expect(13),                   // 01 04 user 06 secret
           Answer(Bytes({0x01, 0x00})),  // accepted
           Expect(10),                   // CONNECT 127.0.0.1:80
           Answer(Bytes({0x05, 0x00, 0x00, 0x01, 0x7f, 0x00, 0x00, 0x01, 0x00, 0x50})),
           Expect(4),  // the client's "ping"
           Answer("welcome")};
  return Bytes({0x05, 0x02, 0x00, 0x02}) + Bytes({0x01, 0x04}) + "user" + Bytes({0x06}) + "secret" +
         Bytes({0x05, 0x01, 0x00, 0x01, 0x7f, 0x00, 0x00, 0x01, 0x00, 0x50}) + "ping";
}

std::string Socks4Script(std::vector<ProxyStep>& steps) {
  steps = {Expect(9),  // 04 01 00 50 7f 00 00 01 00
           Answer(Bytes({0x00, 0x5a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})), Expect(4),
           Answer("welcome")};
  return Bytes({0x04, 0x01, 0x00, 0x50, 0x7f, 0x00, 0x00, 0x01, 0x00}) + "ping";
}

void RunSocks(Objects& o, Outcome& out, bool version5) {
  std::vector<ProxyStep> steps;
  const std::string expected = version5 ? Socks5Script(steps) : Socks4Script(steps);
  ScriptedProxy proxy(steps);
  o.client->UseSOCKS(kTrue);
  o.client->SOCKSHost(u"127.0.0.1");
  o.client->SOCKSPort(proxy.port());
  o.client->SOCKSProtocol(version5 ? SOCKS_V5 : SOCKS_V4);
  o.client->SOCKSUserName(version5 ? u"user" : u"");
  o.client->SOCKSPassWord(version5 ? u"secret" : u"");
  // A negotiation left waiting by a fault ends after these ticks.
  o.client->SOCKSTimeout(2);
  int32_t sent = 0;
  if (o.client->wsOpen(u"127.0.0.1", 80) == 1) {
    Wait([&] { return o.client_events.Count("Opened") > 0 || Ended(o.client); });
    if (o.client->State() != Sck_Connected) TickUntilEnded(o.client, 8);
    if (o.client->State() == Sck_Connected) {
      sent = o.client->wsSend(Variant(u"ping"));
      NoteSend(out, sent, 4);
      // The proxy answers only the whole "ping".
      if (sent == 4) {
        Wait([&] { return o.client_events.received.size() >= 7 || Ended(o.client); });
      }
    }
  }
  const std::string received = o.client_events.received;
  EXPECT_EQ(received, std::string("welcome").substr(0, received.size()));
  // The proxy got a prefix of the exchange: nothing sent twice, nothing out of order.
  Wait([&] { return proxy.received().size() >= expected.size() || proxy.peer_closed(); }, 200);
  const std::string at_proxy = proxy.received();
  EXPECT_EQ(Hex(at_proxy), Hex(expected.substr(0, at_proxy.size())));
  o.client->wsClose();
  o.client->UseSOCKS(kFalse);
  out.completed = sent == 4 && received == "welcome" && at_proxy == expected;
}

void RunOptions(Objects& o, Outcome& out) {
  PeerListener listener;
  PeerConnection peer = OpenTo(*o.client, o.client_events, listener);
  if (!peer.valid()) return;
  // A put that the system refuses reports nothing; the live socket keeps its value.
  o.client->KeepAlive(kTrue);
  o.client->TcpNoDelay(kTrue);
  // The gets give the option's own value, 1 when on.
  if (o.client->KeepAlive() == kFalse) out.refusals.push_back("KeepAlive reads False");
  if (o.client->TcpNoDelay() == kFalse) out.refusals.push_back("TcpNoDelay reads False");
  const int32_t sent = o.client->wsSend(Variant(u"after-options"));
  NoteSend(out, sent, 13);
  const std::string got = peer.Receive(13);
  o.client->wsClose();
  out.completed = got == "after-options";
}

void RunSendEx(Objects& o, Outcome& out) {
  PeerListener listener;
  PeerConnection peer = OpenTo(*o.client, o.client_events, listener);
  const std::string bytes = "block-bytes";
  const uint32_t block = CreateMemoryBlock(std::as_bytes(std::span(bytes.data(), bytes.size())));
  if (!peer.valid() || block == 0) {
    if (block != 0) FreeMemoryBlock(block);
    return;
  }
  const int32_t sent = o.client->wsSendEx(static_cast<int32_t>(block));
  if (sent != static_cast<int32_t>(bytes.size())) {
    out.refusals.push_back("wsSendEx " + std::to_string(sent));
  }
  const std::string got = sent > 0 ? peer.Receive(static_cast<std::size_t>(sent)) : "";
  EXPECT_EQ(got, bytes.substr(0, got.size()));
  // The block stays the caller's, whatever the send did.
  EXPECT_EQ(MemoryBlockSize(block), bytes.size());
  EXPECT_TRUE(FreeMemoryBlock(block));
  o.client->wsClose();
  out.completed = got == bytes;
}

// A channel made afresh for every run, so its set-up is one of the calls walked.
void FreshLookupChannel(const DnsmasqServer& server) {
  SetDnsServersForThread("");
  SetDnsServersForThread(server.ServerText());
}

void RunLookup(Objects& o, Outcome& out, const DnsmasqServer& server) {
  FreshLookupChannel(server);
  o.notes = NotifyRecorder{};
  o.resolver->TimeOut(2);
  o.resolver->DNS(FromUtf8(kLookupName), &o.notes);
  Wait([&] { return o.notes.count > 0; });
  // An unanswered look-up ends with the resolver's own time-out, counted in ticks.
  for (int i = 0; i < 4 && o.notes.count == 0; ++i) {
    Tick();
    Window().PumpPending();
  }
  EXPECT_EQ(o.notes.count, 1) << "one notification per look-up";
  if (o.notes.error) out.errors.push_back(o.notes.code);
  // A refused request leaves its time-out subscription to run out, reporting nothing.
  for (int i = 0; i <= o.resolver->TimeOut(); ++i) {
    Tick();
    Window().PumpPending();
  }
  EXPECT_EQ(o.notes.count, 1) << "nothing more after the time-out ran out";
  out.completed = o.notes.count == 1 && !o.notes.error && o.notes.ip == kLookupAddress;
}

void RunResolveAndConnect(Objects& o, Outcome& out, const DnsmasqServer& server) {
  FreshLookupChannel(server);
  PeerListener listener;
  o.client->DNSTimeout(2);
  (void)o.client->wsOpen(FromUtf8(kLookupName), listener.port());
  Wait([&] { return o.client_events.Count("Opened") > 0 || o.client_events.Count("Error") > 0; });
  for (int i = 0; i < 4 && o.client_events.Count("Opened") + o.client_events.Count("Error") == 0;
       ++i) {
    Tick();
    Window().PumpPending();
  }
  const bool opened = o.client->State() == Sck_Connected;
  o.client->wsClose();
  // A refused request leaves the resolver's time-out subscription to run out.
  for (int i = 0; i <= o.client->DNSTimeout(); ++i) {
    Tick();
    Window().PumpPending();
  }
  out.completed = opened;
}

// --- The table -----------------------------------------------------------------------

// What a run must show. kErrors: exactly these Error codes, in order. kErrorsOrWhole: either these
// codes, or no error and the whole path done (a call whose failure the layer can step around, such
// as changing a descriptor's interest).
enum class Expect { kErrors, kErrorsOrWhole };

struct FaultCase {
  const char* name;
  Path path;
  FaultPoint point;
  int error;                // errno of the failure; 0 with `short_bytes` for a short count
  std::size_t short_bytes;  // the short count
  // The Error codes of the run whose nth call failed: entry n-1, the last one for every later call.
  std::vector<std::vector<int32_t>> errors_by_call;
  bool completes;  // whether the path is still done whole (with kErrors)
  Expect expect = Expect::kErrors;
  // Completion that differs by call: entry n-1, the last for later calls (overrides `completes`
  // when given).
  std::vector<bool> completes_by_call = {};
  // The refusals (see Outcome) of the run whose nth call failed, as for the errors; empty: none for
  // any call.
  std::vector<std::vector<std::string>> refusals_by_call = {};
};

// Which DECISIONS row or documented outcome each row shows is in its comment.
const FaultCase kFaultCases[] = {
    // clang-format off
    // Opening: a failed socket() or connect() is reported and nothing is left open.
    {"connect_socket_emfile", Path::kConnect, FaultPoint::kSocket, EMFILE, 0, {{10024}}, false},
    {"connect_connect_unreachable", Path::kConnect, FaultPoint::kConnect, ENETUNREACH, 0, {{10051}},
     false},
    {"connect_connect_refused", Path::kConnect, FaultPoint::kConnect, ECONNREFUSED, 0, {{10061}},
     false},
    // From connect, EAGAIN means no local port was left.
    {"connect_connect_noport", Path::kConnect, FaultPoint::kConnect, EAGAIN, 0, {{10055}}, false},
    {"connect_epoll_nomem", Path::kConnect, FaultPoint::kEpollCtl, ENOMEM, 0, {{10055}}, false,
     Expect::kErrorsOrWhole},
    // Sending: a failed send ends the connection with bGrace False (DECISIONS: Closed after a
    // failed send); would-block is silent; a short send returns its count.
    {"connect_send_nobufs", Path::kConnect, FaultPoint::kSend, ENOBUFS, 0, {{10055}}, false,
     Expect::kErrors, {}, {{"wsSend -1"}}},
    {"connect_send_reset", Path::kConnect, FaultPoint::kSend, ECONNRESET, 0, {{10054}}, false,
     Expect::kErrors, {}, {{"wsSend -1"}}},
    {"connect_send_wouldblock", Path::kConnect, FaultPoint::kSend, EAGAIN, 0, {{}}, false,
     Expect::kErrors, {}, {{"wsSend -1"}}},
    {"connect_send_short", Path::kConnect, FaultPoint::kSend, 0, 5, {{}}, false, Expect::kErrors,
     {}, {{"wsSend 5"}}},
    // Receiving: a failed recv is reported and closes; would-block and short reads lose nothing.
    {"connect_recv_reset", Path::kConnect, FaultPoint::kRecv, ECONNRESET, 0, {{10054}}, false},
    {"connect_recv_wouldblock", Path::kConnect, FaultPoint::kRecv, EAGAIN, 0, {{}}, true},
    {"connect_recv_short", Path::kConnect, FaultPoint::kRecv, 0, 3, {{}}, true},
    // The receive buffer: a failed allocation or lock drops that read's bytes from the buffer only
    // (DataRead still comes); wsGet and the save then work on what is held.
    {"buffer_alloc_nomem", Path::kBuffer, FaultPoint::kMemAlloc, ENOMEM, 0, {{}}, false},
    {"buffer_lock_fails", Path::kBuffer, FaultPoint::kMemLock, EINVAL, 0, {{}}, false,
     Expect::kErrors, {false, false, false, true, true, true},
     {{}, {}, {}, {"wsGet"}, {"wsGet"}, {"SaveBufferToFile"}}},
    // Saving: True only when every byte was written and the close succeeded (DECISIONS:
    // SaveBufferToFile); a short write is carried on until all is written.
    {"buffer_open_denied", Path::kBuffer, FaultPoint::kFileOpen, EACCES, 0, {{}}, true,
     Expect::kErrors, {}, {{"SaveBufferToFile"}}},
    {"buffer_write_nospace", Path::kBuffer, FaultPoint::kFileWrite, ENOSPC, 0, {{}}, true,
     Expect::kErrors, {}, {{"SaveBufferToFile"}}},
    {"buffer_write_short", Path::kBuffer, FaultPoint::kFileWrite, 0, 1, {{}}, true},
    {"buffer_close_quota", Path::kBuffer, FaultPoint::kFileClose, EDQUOT, 0, {{}}, true,
     Expect::kErrors, {}, {{"SaveBufferToFile"}}},
    // Listening and accepting (DECISIONS: accept failures): one aborted connection or a full
    // descriptor table is reported and the listener keeps listening.
    {"listen_socket_emfile", Path::kListen, FaultPoint::kSocket, EMFILE, 0, {{10024}}, false},
    {"listen_accept_aborted", Path::kListen, FaultPoint::kAccept, ECONNABORTED, 0, {{10053}}, true},
    {"listen_accept_protocol", Path::kListen, FaultPoint::kAccept, EPROTO, 0, {{10053}}, true},
    {"listen_accept_emfile", Path::kListen, FaultPoint::kAccept, EMFILE, 0, {{10024}}, true},
    {"listen_epoll_nomem", Path::kListen, FaultPoint::kEpollCtl, ENOMEM, 0, {{10055}}, false,
     Expect::kErrorsOrWhole},
    {"listen_recv_reset", Path::kListen, FaultPoint::kRecv, ECONNRESET, 0, {{10054}}, false},
    {"listen_send_nobufs", Path::kListen, FaultPoint::kSend, ENOBUFS, 0, {{10055}}, false,
     Expect::kErrors, {}, {{"wsSend -1"}}},
    // UDP.
    {"udp_socket_emfile", Path::kUdp, FaultPoint::kSocket, EMFILE, 0, {{10024}}, false},
    {"udp_sendto_nobufs", Path::kUdp, FaultPoint::kSendTo, ENOBUFS, 0, {{10055}}, false,
     Expect::kErrors, {}, {{"wsSend -1"}}},
    {"udp_sendto_unreachable", Path::kUdp, FaultPoint::kSendTo, EHOSTUNREACH, 0, {{10065}}, false,
     Expect::kErrors, {}, {{"wsSend -1"}}},
    {"udp_recvfrom_refused", Path::kUdp, FaultPoint::kRecvFrom, ECONNREFUSED, 0, {{10061}}, false},
    // A datagram longer than the call could take is cut: 10040.
    {"udp_recvfrom_short", Path::kUdp, FaultPoint::kRecvFrom, 0, 2, {{10040}}, false},
    {"udp_epoll_nomem", Path::kUdp, FaultPoint::kEpollCtl, ENOMEM, 0, {{10055}}, false,
     Expect::kErrorsOrWhole},
    // SOCKS5: a short send of each message gives that message's own code (method request,
    // authentication, request), then the client's own data goes short.
    {"socks5_send_short", Path::kSocks5, FaultPoint::kSend, 0, 1, {{10379}, {10385}, {10389}, {}},
     false, Expect::kErrors, {}, {{}, {}, {}, {"wsSend 1"}}},
    {"socks5_send_nobufs", Path::kSocks5, FaultPoint::kSend, ENOBUFS, 0, {{10055}}, false,
     Expect::kErrors, {}, {{}, {}, {}, {"wsSend -1"}}},
    // DECISIONS: SOCKS5 messages refused with would-block are sent at FD_WRITE.
    {"socks5_send_wouldblock", Path::kSocks5, FaultPoint::kSend, EAGAIN, 0, {{}}, false,
     Expect::kErrors, {true, true, true, false}, {{}, {}, {}, {"wsSend -1"}}},
    // A short read of a reply is 10381 and the exchange waits; the reply's rest is then too short
    // for a reply of its own (10380, 10386, 10390). The destination's data read short loses
    // nothing.
    {"socks5_recv_short", Path::kSocks5, FaultPoint::kRecv, 0, 1,
     {{10381, 10380}, {10381, 10386}, {10381, 10390}, {}}, false, Expect::kErrors,
     {false, false, false, true}},
    // A reply whose read would block is read at the next FD_READ; nothing is lost.
    {"socks5_recv_wouldblock", Path::kSocks5, FaultPoint::kRecv, EAGAIN, 0, {{}}, true},
    {"socks5_recv_reset", Path::kSocks5, FaultPoint::kRecv, ECONNRESET, 0, {{10054}}, false},
    {"socks5_socket_emfile", Path::kSocks5, FaultPoint::kSocket, EMFILE, 0, {{10024}}, false},
    {"socks5_connect_unreachable", Path::kSocks5, FaultPoint::kConnect, ENETUNREACH, 0, {{10051}},
     false},
    {"socks5_epoll_nomem", Path::kSocks5, FaultPoint::kEpollCtl, ENOMEM, 0, {{10055}}, false,
     Expect::kErrorsOrWhole},
    // SOCKS4.
    {"socks4_send_short", Path::kSocks4, FaultPoint::kSend, 0, 2, {{10368}, {}}, false,
     Expect::kErrors, {}, {{}, {"wsSend 2"}}},
    // DECISIONS: a SOCKS4 request refused with would-block is sent at FD_WRITE.
    {"socks4_send_wouldblock", Path::kSocks4, FaultPoint::kSend, EAGAIN, 0, {{}}, false,
     Expect::kErrors, {true, false}, {{}, {"wsSend -1"}}},
    {"socks4_recv_short", Path::kSocks4, FaultPoint::kRecv, 0, 3, {{10370}, {}}, false,
     Expect::kErrors, {false, true}},
    // SOCKS4 counts a reply read that would block as a short read (10370).
    {"socks4_recv_wouldblock", Path::kSocks4, FaultPoint::kRecv, EAGAIN, 0, {{10370}, {}}, false,
     Expect::kErrors, {false, true}},
    {"socks4_recv_reset", Path::kSocks4, FaultPoint::kRecv, ECONNRESET, 0, {{10054}}, false},
    // A memory block sent in place: a lock that fails is 10360 and nothing goes; a failed
    // send is reported and closes, as for wsSend.
    // (The first lock is the one that fills the block: it fails, and nothing is sent.)
    {"send_ex_lock_fails", Path::kSendEx, FaultPoint::kMemLock, EINVAL, 0, {{}, {10360}}, false,
     Expect::kErrors, {}, {{}, {"wsSendEx 0"}}},
    {"send_ex_send_nobufs", Path::kSendEx, FaultPoint::kSend, ENOBUFS, 0, {{10055}}, false,
     Expect::kErrors, {}, {{"wsSendEx -1"}}},
    // Options: a refused put is silent and the connection goes on.
    {"options_setsockopt_nomem", Path::kOptions, FaultPoint::kSetSockOpt, ENOMEM, 0, {{}}, true,
     Expect::kErrors, {}, {{"KeepAlive reads False"}, {"TcpNoDelay reads False"}}},
    // Look-ups: a channel that cannot be set up refuses the request, and the target is told at once
    // with the layer's error.
    {"lookup_channel_nomem", Path::kLookup, FaultPoint::kLookupChannel, ENOMEM, 0, {{10055}},
     false},
    {"lookup_channel_unreadable", Path::kLookup, FaultPoint::kLookupChannel, EACCES, 0, {{10091}},
     false},
    {"resolve_channel_nomem", Path::kResolveAndConnect, FaultPoint::kLookupChannel, ENOMEM, 0,
     {{10055}}, false},
    // clang-format on
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class MainPathFaults : public SocketTest, public testing::WithParamInterface<FaultCase> {
 protected:
  static void SetUpTestSuite() {
    DnsmasqConfig config;
    config.hosts_lines = {std::string(kLookupAddress) + " " + kLookupName};
    std::string error;
    dnsmasq_ = DnsmasqServer::Start(config, &error).release();
    ASSERT_NE(dnsmasq_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete dnsmasq_;
    dnsmasq_ = nullptr;
  }

  void SetUp() override {
    SocketTest::SetUp();
    ResetFaultsForTesting();
    ASSERT_NE(dnsmasq_, nullptr);
    o_ = std::make_unique<Objects>();
    o_->client = kxSocket::Create();
    o_->server = kxSocket::Create();
    o_->child = kxSocket::Create();
    o_->resolver = kxDNS::Create();
    o_->client_events.Attach(*o_->client);
    o_->server_events.Attach(*o_->server);
    o_->child_events.Attach(*o_->child);
    // The listening path hands every offered connection to the child socket.
    o_->server_events.On("AcceptConnection", [o = o_.get()] {
      const std::string line = o->server_events.Of("AcceptConnection").back();
      o->child->wsAccept(std::stoi(line.substr(line.rfind(' ') + 1)));
    });
  }

  void TearDown() override {
    ResetFaultsForTesting();
    o_.reset();
    SocketTest::TearDown();
  }

  Outcome Run(Path path) {
    o_->client_events.Clear();
    o_->server_events.Clear();
    o_->child_events.Clear();
    Outcome out;
    switch (path) {
      case Path::kConnect:
        RunConnect(*o_, out);
        break;
      case Path::kBuffer:
        RunBuffer(*o_, out);
        break;
      case Path::kListen:
        RunListen(*o_, out);
        break;
      case Path::kUdp:
        RunUdp(*o_, out);
        break;
      case Path::kSocks5:
        RunSocks(*o_, out, true);
        break;
      case Path::kSocks4:
        RunSocks(*o_, out, false);
        break;
      case Path::kLookup:
        RunLookup(*o_, out, *dnsmasq_);
        break;
      case Path::kResolveAndConnect:
        RunResolveAndConnect(*o_, out, *dnsmasq_);
        break;
      case Path::kOptions:
        RunOptions(*o_, out);
        break;
      case Path::kSendEx:
        RunSendEx(*o_, out);
        break;
    }
    o_->client->wsClose();
    o_->server->wsClose();
    o_->child->wsClose();
    o_->resolver->CancelDNS();
    SetDnsServersForThread("");  // the channel and its sockets go
    DoEvents();
    for (const EventRecorder* events :
         {&o_->client_events, &o_->server_events, &o_->child_events}) {
      std::vector<int32_t> codes = ErrorCodes(*events);
      out.errors.insert(out.errors.end(), codes.begin(), codes.end());
      out.trace += Join(events->lines);
      EXPECT_LE(events->Count("Closed"), 1u) << "Closed at most once per connection";
    }
    return out;
  }

  // Nothing of the library is left after a run.
  void ExpectNothingLeft(int descriptors_before, std::size_t blocks_before,
                         const std::string& context) {
    EXPECT_EQ(PropKeys(), std::vector<std::string>{}) << context << ": window properties left";
    EXPECT_EQ(SocketCountForTesting(), 0) << context << ": sockets left";
    EXPECT_EQ(MemLiveBlockCountForTesting(), blocks_before) << context << ": memory blocks left";
    EXPECT_EQ(PendingDeferredOpenCountForTesting(), 0u) << context << ": deferred open left";
    EXPECT_EQ(Window().TimerCount(), 0u) << context << ": timers left";
    EXPECT_EQ(OpenDescriptorCount(), descriptors_before) << context << ": descriptors left";
  }

  static DnsmasqServer* dnsmasq_;
  std::unique_ptr<Objects> o_;
};

DnsmasqServer* MainPathFaults::dnsmasq_ = nullptr;

TEST_P(MainPathFaults, EachFailingCallIsReportedAndLeavesNothingBehind) {
  const FaultCase& c = GetParam();
  const std::size_t blocks_before = MemLiveBlockCountForTesting();

  // The path as it runs without faults, counting its calls; this also opens whatever the process
  // keeps for good (the thread's epoll set), so the counts below compare like with like.
  CountCallsForTesting(true);
  Outcome clean = Run(c.path);
  const int calls = CallCountForTesting(c.point);
  CountCallsForTesting(false);
  ASSERT_TRUE(clean.completed) << PathName(c.path) << " fails without faults:\n" << clean.trace;
  ASSERT_EQ(clean.errors, std::vector<int32_t>{}) << clean.trace;
  ASSERT_EQ(clean.refusals, std::vector<std::string>{}) << clean.trace;
  ASSERT_GT(calls, 0) << "the " << PathName(c.path) << " path makes no " << FaultPointName(c.point)
                      << " call";
  const int descriptors_before = OpenDescriptorCount();
  ExpectNothingLeft(descriptors_before, blocks_before, "after the run without faults");

  const int walked = std::min(calls, kMaxCallsWalked);
  RecordProperty("calls", calls);
  int runs_with_errors = 0;
  for (int n = 1; n <= walked; ++n) {
    const std::string context = std::string(FaultPointName(c.point)) + " call " +
                                std::to_string(n) + " of " + std::to_string(calls);
    SCOPED_TRACE(context);
    if (c.error != 0) {
      FailCallForTesting(c.point, n, c.error);
    } else {
      ShortenCallForTesting(c.point, n, c.short_bytes);
    }
    Outcome faulted = Run(c.path);
    if (!faulted.errors.empty()) ++runs_with_errors;
    const bool fired = FaultFiredForTesting(c.point);
    ResetFaultsForTesting();
    // Only this call is armed and the ones before it run as in the clean run, so it comes;
    // except where the number of calls depends on timing (how often interest changes), and
    // then a run it never reached must be whole, as the checks below require.
    if (c.expect == Expect::kErrors) {
      EXPECT_TRUE(fired) << "the armed call never came:\n" << faulted.trace;
    }
    const auto& expected = c.errors_by_call[std::min<std::size_t>(n, c.errors_by_call.size()) - 1];
    const bool completes =
        c.completes_by_call.empty()
            ? c.completes
            : c.completes_by_call[std::min<std::size_t>(n, c.completes_by_call.size()) - 1];
    const std::vector<std::string> no_refusals;
    const auto& refusals =
        c.refusals_by_call.empty()
            ? no_refusals
            : c.refusals_by_call[std::min<std::size_t>(n, c.refusals_by_call.size()) - 1];
    if (c.expect == Expect::kErrors) {
      EXPECT_EQ(faulted.refusals, refusals) << faulted.trace;
    }
    if (c.expect == Expect::kErrorsOrWhole && faulted.errors.empty()) {
      EXPECT_TRUE(faulted.completed) << "no error, so the path must be whole:\n" << faulted.trace;
    } else {
      EXPECT_EQ(faulted.errors, expected) << faulted.trace;
      if (c.expect == Expect::kErrors) {
        EXPECT_EQ(faulted.completed, completes) << faulted.trace;
      }
    }
    ExpectNothingLeft(descriptors_before, blocks_before, "after the faulted run\n" + faulted.trace);

    // The same objects run the whole path again at once.
    Outcome again = Run(c.path);
    EXPECT_TRUE(again.completed) << "not usable after the fault:\n" << again.trace;
    EXPECT_EQ(again.errors, std::vector<int32_t>{}) << again.trace;
    EXPECT_EQ(again.refusals, std::vector<std::string>{}) << again.trace;
    ExpectNothingLeft(descriptors_before, blocks_before, "after the run that followed");
  }
  // Where the layer can step around some failures, at least one must still reach the client.
  if (c.expect == Expect::kErrorsOrWhole) {
    EXPECT_GT(runs_with_errors, 0)
        << "no failure of " << FaultPointName(c.point) << " was reported";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, MainPathFaults, testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace KorvexLib

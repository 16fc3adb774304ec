// Calls through the dispatch layer alone: the library's objects reached by member name
// and DISPID with Variant arguments, against real loopback peers, a real dnsmasq and a
// real SOCKS5 proxy; the answers to calls a caller got wrong; coercion; the thread check;
// and the bulk path that must not copy.
#include <gtest/gtest.h>
#include <korvex/automation.h>
#include <korvex/korvex.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "automation/call_frame.h"
#include "automation/script_object.h"
#include "support/allocation_counter.h"
#include "support/dnsmasq_server.h"
#include "support/proxies.h"
#include "support/socket_fixture.h"

namespace KorvexLib {
namespace {

// Exercises sockets and resolvers the way a scripting host would, turning names into DISPIDs,
// passing Variants and reading results and write-backs. LateBoundSocket supplies the shared
// fixture; the RecordSend, BadCall and Coercion tables each feed one parameterised test, while the
// single tests cover whole exchanges. Network steps wait with PumpUntil for a state or byte count
// before going on, since the next check depends on it. The tests of refused calls also compare the
// object's readable state before and after, so that a correct code with a side effect still fails.
int32_t DispidOf(RefCounted& object, std::u16string_view name) {
  int32_t dispid = 0;
  EXPECT_EQ(GetIDsOfNames(object, name, &dispid), S_OK) << ToUtf8(std::u16string(name));
  return dispid;
}

// The value must already hold a byte array; the caller checks vt first. The length comes from the
// array, so zero bytes inside the data are kept.
std::string Bytes(const Variant& value) {
  auto bytes = value.array().bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class LateBoundSocket : public SocketTest {
 protected:
  // Everything a client can read off a socket, read through the dispatch layer.
  std::vector<std::string> Observable(RefCounted& socket) {
    std::vector<std::string> seen;
    // Each entry is written as name=value, so when the lists from before and after a call differ,
    // the failure message shows which member changed.
    for (const char16_t* name :
         {u"State", u"RemotePeer", u"RemotePort", u"LocalPort", u"SocketHandle", u"UseBuffer",
          u"Protocol", u"BytesSent", u"BufferExists", u"ConnectionTimeout", u"SOCKSHost"}) {
      seen.push_back(ToUtf8(name) + "=" + VariantText(Call(socket, name)));
    }
    return seen;
  }
};

// ---------------------------------------------------------------------------------------
// Open by name to a loopback listener, send, receive with wsGet's write-back, close.

TEST_F(LateBoundSocket, OpensSendsReceivesAndClosesByName) {
  PeerListener listener;
  Ref<RefCounted> socket = MakeObject(u"KorvexLib.kxSocket");
  ASSERT_TRUE(socket);
  // With buffering on, received bytes stay in the socket until wsGet takes them, which the
  // BufferExists counts below rely on.
  Let(*socket, u"UseBuffer", Variant::FromBool(kTrue));
  // The host by position, the port by name and as text: coerced to the parameter's long.
  const Variant host[] = {Variant(u"127.0.0.1")};
  const NamedArgument port[] = {
      {u"remotePeerPort", Variant(FromUtf8(std::to_string(listener.port())))}};
  Variant opened;
  ASSERT_EQ(InvokeByName(*socket, u"wsOpen", kInvokeMethod, host, &opened, port).code, S_OK);
  EXPECT_EQ(opened.vt(), VT_I4);
  // The connection is completed before anything is accepted or sent; wsOpen returning does not by
  // itself show that the peer was reached.
  ASSERT_TRUE(PumpUntil([&] { return Get(*socket, u"State").i4() == Sck_Connected; }));
  PeerConnection peer = listener.Accept();
  ASSERT_TRUE(peer.valid());

  EXPECT_EQ(Call(*socket, u"wsSend", {Variant(u"hello")}).i4(), 5);
  EXPECT_EQ(peer.Receive(5), "hello");

  ASSERT_TRUE(peer.SendAll("world, again"));
  // The 12 bytes are used up in steps: wsGet takes 5 (\"world\"), then 2 (the comma and the
  // blank), and the remaining 5 (\"again\") are peeked at and left for wsClose to count.
  ASSERT_TRUE(PumpUntil([&] { return Call(*socket, u"BufferExists").i4() == 12; }));

  // A byte array passed by reference comes back holding the first five bytes.
  Variant bytes = Variant::Array(VT_UI1);
  // The second argument limits how many bytes are taken, so the other 7 stay held for the next
  // calls.
  const Variant by_ref[] = {Variant::ByRef(&bytes), Variant::FromI4(5)};
  Variant result;
  ASSERT_EQ(InvokeByName(*socket, u"wsGet", kInvokeMethod, by_ref, &result).code, S_OK);
  EXPECT_EQ(result.boolean(), kTrue);
  ASSERT_EQ(bytes.vt(), VT_ARRAY | VT_UI1);
  EXPECT_EQ(Bytes(bytes), "world");

  // Passed by value, the data is taken but the caller's variable stays as it was.
  Variant by_value_target;
  // The array holds a copy of the empty Variant, so there is nothing for the call to write back
  // to. The two bytes are consumed all the same, which takes the count from 7 to 5.
  const Variant by_value[] = {by_value_target, Variant::FromI4(2)};
  ASSERT_EQ(InvokeByName(*socket, u"wsGet", kInvokeMethod, by_value, &result).code, S_OK);
  EXPECT_EQ(result.boolean(), kTrue);
  EXPECT_EQ(by_value_target.vt(), VT_EMPTY);
  EXPECT_EQ(Call(*socket, u"BufferExists").i4(), 5);

  // Empty by reference becomes text; named arguments in any case, in any order.
  Variant text;
  // The flag is given ahead of the target although wsGet takes the target first: names, not order,
  // decide where each value goes.
  const NamedArgument named[] = {{u"bpeekdata", Variant::FromBool(kTrue)},
                                 {u"THIS", Variant::ByRef(&text)}};
  ASSERT_EQ(InvokeByName(*socket, u"wsGet", kInvokeMethod, {}, &result, named).code, S_OK);
  ASSERT_EQ(text.vt(), VT_BSTR);
  EXPECT_EQ(ToUtf8(text.bstr()), "again");
  EXPECT_EQ(Call(*socket, u"BufferExists").i4(), 5) << "a peek leaves the bytes";

  EXPECT_EQ(Call(*socket, u"wsClose").i4(), 5) << "the bytes still held";
  EXPECT_EQ(Get(*socket, u"State").i4(), Sck_Closed);
  EXPECT_TRUE(peer.SeesEndOfStream());
}

// ---------------------------------------------------------------------------------------
// A look-up with a host object as the notification target, against a real dnsmasq.

TEST_F(LateBoundSocket, LooksUpThroughDnsmasqWithAHostNotifyTarget) {
  DnsmasqConfig config;
  config.hosts_lines = {"10.20.30.40 alpha.test"};
  std::string error;
  auto dnsmasq = DnsmasqServer::Start(config, &error);
  ASSERT_TRUE(dnsmasq) << error;
  // Look-ups made on this thread go to the dnsmasq started above, whose hosts line supplies the
  // address for alpha.test.
  ASSERT_EQ(SetDnsServersForThread(dnsmasq->ServerText()), 0);

  Ref<RefCounted> dns = MakeObject(u"kxDNS");
  Ref<ScriptObject> target = ScriptObject::Create();
  std::vector<std::string> notified;
  // The member is registered in lower case here and as DNSNotify in the exception test; both
  // spellings must be found by the library.
  target->Add("dnsnotify", [&](std::span<const Variant> a) {
    // A fatal assertion in a lambda leaves only the lambda. The list then stays empty, and the
    // wait below fails instead of the elements being read out of range.
    ASSERT_EQ(a.size(), 11u);
    // Positions 1 and 2 carry the name and the address found, and position 10 brings back the
    // caller's own 77. Positions 6 and 7 are False and 0 for this successful look-up.
    notified = {VariantText(a[1]), VariantText(a[2]), VariantText(a[6]), VariantText(a[7]),
                VariantText(a[10])};
  });

  // Host by reference: the trimmed name comes back.
  Variant host(u"  alpha.test ");
  // An error Variant with DISP_E_PARAMNOTFOUND is the automation convention for an argument left
  // out. It fills the third place so that 77 can be passed as the fourth.
  const Variant arguments[] = {Variant::ByRef(&host), Variant::FromDispatch(target),
                               Variant::FromError(DISP_E_PARAMNOTFOUND), Variant::FromI4(77)};
  ASSERT_EQ(InvokeByName(*dns, u"DNS", kInvokeMethod, arguments, nullptr).code, S_OK);
  EXPECT_EQ(ToUtf8(host.bstr()), "alpha.test");
  // The answer arrives after DNS has returned, so the handler's list is awaited; the trimmed host,
  // by contrast, is already there when the call returns.
  ASSERT_TRUE(PumpUntil([&] { return !notified.empty(); })) << dnsmasq->LogText();
  EXPECT_EQ(notified,
            (std::vector<std::string>{"\"alpha.test\"", "\"10.20.30.40\"", "False", "0", "77"}));
  EXPECT_EQ(target->name_lookups, 1) << "the member's name is asked once";
}

// ---------------------------------------------------------------------------------------
// The same open, send and receive through a real SOCKS5 proxy.

TEST_F(LateBoundSocket, ConnectsThroughARealSocks5Proxy) {
  EchoServer echo;
  std::string error;
  SocksProxy::Options options;
  options.kind = SocksProxy::Kind::kMicrosocks;
  auto proxy = SocksProxy::Start(options, &error);
  ASSERT_TRUE(proxy) << error;

  Ref<RefCounted> socket = MakeObject(u"kxSocket");
  // The proxy settings are all made before wsOpen, which is then given the final destination and
  // not the proxy's address.
  Let(*socket, u"UseSOCKS", Variant::FromBool(kTrue));
  Let(*socket, u"SOCKSHost", Variant(u"127.0.0.1"));
  Let(*socket, u"SOCKSPort", Variant::FromI4(proxy->port()));
  Let(*socket, u"SOCKSProtocol", Variant::FromI4(SOCKS_V5));
  Let(*socket, u"UseBuffer", Variant::FromBool(kTrue));
  Call(*socket, u"wsOpen", {Variant(u"127.0.0.1"), Variant::FromI4(echo.port())});
  ASSERT_TRUE(PumpUntil([&] { return Get(*socket, u"State").i4() == Sck_Connected; }))
      << proxy->LogText();
  EXPECT_EQ(Call(*socket, u"wsSend", {Variant(u"through the proxy")}).i4(), 17);
  // The echo server returns what it got, so 17 bytes coming back show that the path through the
  // proxy carries data both ways.
  ASSERT_TRUE(PumpUntil([&] { return Call(*socket, u"BufferExists").i4() == 17; }));
  Variant text;
  const Variant arguments[] = {Variant::ByRef(&text)};
  ASSERT_EQ(InvokeByName(*socket, u"wsGet", kInvokeMethod, arguments, nullptr).code, S_OK);
  EXPECT_EQ(ToUtf8(text.bstr()), "through the proxy");
  Call(*socket, u"wsClose");
  // One open must lead to exactly one connection at the destination.
  EXPECT_EQ(echo.connections(), 1);
}

// ---------------------------------------------------------------------------------------
// wsSend's record form, late-bound: the record is named by a memory block handle, and
// never more than the block's own bytes go out.

struct RecordSend {
  const char* what;
  // The length asked for, which may exceed the block; 0 makes wsSend fall back to its data
  // argument.
  int32_t length;
  bool valid_block;
  // What wsSend must return: the number of bytes it sent, so 0 both for an empty send and for a
  // handle that names no block.
  int32_t result;
  std::string received;
};

// The block is always the ten digits. A length of 4 sends \"0123\"; a length of 1000 is cut to 10,
// so both the result and the peer's data stop at the block's end.
const RecordSend kRecordSends[] = {
    {"part of the block", 4, true, 4, "0123"},
    {"the whole block", 10, true, 10, "0123456789"},
    {"more than the block holds", 1000, true, 10, "0123456789"},
    {"no length: the data argument counts, and it is Empty", 0, true, 0, ""},
    {"a handle that names no block", 4, false, 0, ""},
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// beside the one the fixture already derives from.
class RecordSendTest : public LateBoundSocket, public testing::WithParamInterface<RecordSend> {};

TEST_P(RecordSendTest, SendsAtMostTheBlocksBytes) {
  const RecordSend& c = GetParam();
  const std::string_view digits = "0123456789";
  // The digits are passed by pointer and size, so the block holds exactly ten bytes with no
  // terminating zero that a longer length could reveal.
  const uint32_t block = CreateMemoryBlock(std::as_bytes(std::span(digits.data(), digits.size())));
  ASSERT_NE(block, 0u);
  PeerListener listener;
  Ref<RefCounted> socket = MakeObject(u"kxSocket");
  Call(*socket, u"wsOpen", {Variant(u"127.0.0.1"), Variant::FromI4(listener.port())});
  ASSERT_TRUE(PumpUntil([&] { return Get(*socket, u"State").i4() == Sck_Connected; }));
  PeerConnection peer = listener.Accept();
  ASSERT_TRUE(peer.valid());

  // The row without a valid block uses a number different from the real handle, while the real
  // block still exists and must not be picked up instead.
  const int32_t handle = c.valid_block ? static_cast<int32_t>(block) : 0x7FFFFFF0;
  // The data argument is Empty in every row, so whatever reaches the peer can only have come from
  // the block.
  Variant sent = Call(
      *socket, u"wsSend",
      {Variant(), Variant::FromI4(SendNormal), Variant::FromI4(handle), Variant::FromI4(c.length)});
  EXPECT_EQ(sent.i4(), c.result) << c.what;
  Call(*socket, u"wsClose");
  // The peer asks for far more than the ten bytes a row may deliver, so anything sent beyond the
  // block would show up in the comparison.
  EXPECT_EQ(peer.Receive(1000, 200), c.received) << c.what;
  EXPECT_TRUE(FreeMemoryBlock(block)) << "the block is unlocked again";
}

INSTANTIATE_TEST_SUITE_P(Forms, RecordSendTest, testing::ValuesIn(kRecordSends));

// ---------------------------------------------------------------------------------------
// Calls a caller got wrong: each its code, and nothing changes.

struct BadCall {
  // Printed with each failure and also turned into the test's name, so it has to stay distinct
  // from the other rows even after punctuation is replaced.
  const char* what;
  const char16_t* member;  // null: `dispid` is used as it stands
  int32_t dispid;
  // The way the member is invoked: as a method, a get or a let. The same member may allow one and
  // refuse another.
  uint16_t kind;
  std::vector<Variant> arguments;
  std::vector<NamedArgument> named;
  HRESULT code;
  // The argument at fault, counted from 0, or -1 when the call as a whole is wrong. For an unknown
  // name it is the position among the named arguments: Nonsense is the second of them, so 1.
  int32_t argument;
  // When set, the first argument is a fresh object of this class (made in the test, so
  // that no library object exists before the tests run).
  const char16_t* object_argument = nullptr;
};

std::vector<BadCall> BadCalls() {
  // Passing this marker must give the same answer as passing nothing, which the two wsAccept rows
  // compare.
  const Variant missing = Variant::FromError(DISP_E_PARAMNOTFOUND);
  // The overflow rows lie outside a signed 32-bit long, whose range ends at 2147483647: 3e9 is too
  // large and -99999999999 too small. They must answer DISP_E_OVERFLOW, while \"eighty\" is no
  // number at all and gives DISP_E_TYPEMISMATCH. The DISPID column is ignored wherever a member
  // name is given.
  return {
      {"unknown DISPID", nullptr, 0x12345, kInvokeMethod, {}, {}, DISP_E_MEMBERNOTFOUND, -1},
      {"get on a method", u"wsClose", 0, kInvokeGet, {}, {}, DISP_E_MEMBERNOTFOUND, -1},
      {"let on a read-only property",
       u"State",
       0,
       kInvokeLet,
       {Variant::FromI4(Sck_Connected)},
       {},
       DISP_E_MEMBERNOTFOUND,
       -1},
      {"call of a property as a method only",
       u"RemotePort",
       0,
       kInvokeMethod,
       {},
       {},
       DISP_E_MEMBERNOTFOUND,
       -1},
      {"too many arguments",
       u"wsOpen",
       0,
       kInvokeMethod,
       {Variant(u"127.0.0.1"), Variant::FromI4(1), Variant::FromI4(2)},
       {},
       DISP_E_BADPARAMCOUNT,
       -1},
      {"let with two values",
       u"RemotePort",
       0,
       kInvokeLet,
       {Variant::FromI4(1), Variant::FromI4(2)},
       {},
       DISP_E_BADPARAMCOUNT,
       -1},
      {"let with no value", u"RemotePort", 0, kInvokeLet, {}, {}, DISP_E_BADPARAMCOUNT, -1},
      {"required argument left out",
       u"wsAccept",
       0,
       kInvokeMethod,
       {},
       {},
       DISP_E_PARAMNOTOPTIONAL,
       0},
      {"required argument given as missing",
       u"wsAccept",
       0,
       kInvokeMethod,
       {missing},
       {},
       DISP_E_PARAMNOTOPTIONAL,
       0},
      {"text that is no number",
       u"wsOpen",
       0,
       kInvokeMethod,
       {Variant(u"127.0.0.1"), Variant(u"eighty")},
       {},
       DISP_E_TYPEMISMATCH,
       1},
      {"an array for a number",
       u"RemotePort",
       0,
       kInvokeLet,
       {Variant::Array(VT_UI1, 0, 2)},
       {},
       DISP_E_TYPEMISMATCH,
       0},
      {"a resolver where a sink belongs",
       u"SetEventInterface",
       0,
       kInvokeMethod,
       {Variant()},
       {},
       DISP_E_TYPEMISMATCH,
       0,
       u"kxDNS"},
      {"a number beyond 32 bits",
       u"RemotePort",
       0,
       kInvokeLet,
       {Variant::FromR8(3e9)},
       {},
       DISP_E_OVERFLOW,
       0},
      {"text beyond 32 bits",
       u"wsOpen",
       0,
       kInvokeMethod,
       {Variant(u"127.0.0.1"), Variant(u"-99999999999")},
       {},
       DISP_E_OVERFLOW,
       1},
      {"a named argument the member lacks",
       u"wsOpen",
       0,
       kInvokeMethod,
       {Variant(u"127.0.0.1")},
       {{u"RemotePeerPort", Variant::FromI4(1)}, {u"Nonsense", Variant::FromI4(1)}},
       DISP_E_PARAMNOTFOUND,
       1},
      {"a named argument that repeats a positional one",
       u"wsOpen",
       0,
       kInvokeMethod,
       {Variant(u"127.0.0.1")},
       {{u"remotepeeraddress", Variant(u"127.0.0.2")}},
       DISP_E_PARAMNOTFOUND,
       0},
  };
}

class DispatchErrors : public LateBoundSocket, public testing::WithParamInterface<BadCall> {};

TEST_P(DispatchErrors, AnswerTheirCodeAndChangeNothing) {
  const BadCall& c = GetParam();
  Ref<RefCounted> socket = MakeObject(u"kxSocket");
  Ref<ScriptObject> sink = ScriptObject::Create();
  // The sink offers these events and records the ones that fire, so an event caused by a refused
  // call would leave a line.
  sink->AddAll({"Opened", "Closed", "Error", "StateChanged", "DNSLookUpStarted"});
  uint32_t cookie = 0;
  ASSERT_EQ(Advise(*socket, kIid__kxSocket, sink, &cookie), S_OK);
  Let(*socket, u"RemotePeer", Variant(u"127.0.0.1"));
  // Address and port are set before the snapshot is taken, so a refused let or wsOpen that stored
  // its value anyway would show as a difference.
  Let(*socket, u"RemotePort", Variant::FromI4(UnusedPort()));
  const std::vector<std::string> before = Observable(*socket);

  // The parameter is const and shared, so the arguments are copied before the placeholder in first
  // place is exchanged for a real object.
  std::vector<Variant> arguments = c.arguments;
  if (c.object_argument) arguments[0] = Variant::FromDispatch(MakeObject(c.object_argument));
  const int32_t dispid = c.member ? DispidOf(*socket, c.member) : c.dispid;
  // Filled beforehand, so that a failing call which clears or overwrites the result is noticed.
  Variant result = Variant(u"untouched");
  InvokeStatus status = Invoke(*socket, dispid, c.kind, arguments, c.named, &result);
  EXPECT_EQ(status.code, c.code) << c.what;
  EXPECT_EQ(status.argument, c.argument) << c.what;
  EXPECT_EQ(VariantText(result), "\"untouched\"") << c.what;
  // Events may be delivered later than the call that caused them, so messages are pumped for a
  // while before the sink and the state are checked.
  PumpFor(20);
  EXPECT_EQ(Observable(*socket), before) << c.what;
  EXPECT_EQ(*sink->lines, std::vector<std::string>{}) << c.what << ": no event";
  EXPECT_EQ(Unadvise(*socket, kIid__kxSocket, cookie), S_OK);
}

// GoogleTest accepts only letters, digits and underscores in a test name, so other characters
// become underscores: \"get on a method\" turns into get_on_a_method.
INSTANTIATE_TEST_SUITE_P(Calls, DispatchErrors, testing::ValuesIn(BadCalls()),
                         [](const testing::TestParamInfo<BadCall>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST_F(LateBoundSocket, UnknownNameIsAnsweredAndObjectsOfNoClassHaveNoMembers) {
  Ref<RefCounted> socket = MakeObject(u"kxSocket");
  // A value no look-up here would give: finding 42 unchanged afterwards shows that a failed
  // look-up does not write to the output.
  int32_t dispid = 42;
  EXPECT_EQ(GetIDsOfNames(*socket, u"wsOpenNow", &dispid), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(GetIDsOfNames(*socket, u"", &dispid), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(dispid, 42);
  // Names of every interface of the class, any case; the sink interface's member too.
  EXPECT_EQ(DispidOf(*socket, u"WSOPEN"), 0x60030049);
  EXPECT_EQ(DispidOf(*socket, u"dnsnotify"), 0x60030000);
  // WindowProc belongs to a secondary interface, yet it is found on the object itself, and both
  // spellings give one number.
  EXPECT_EQ(DispidOf(*socket, u"WindowProc"), DispidOf(*socket, u"windowproc"));
  EXPECT_EQ(DispidOf(*socket, u"thiskxSocket"), 0x6003000A);
}

TEST_F(LateBoundSocket, AShadowedDispidGetsANumberThatReachesItsOwnMember) {
  // The sink interface's Opened has the number _kxDNSNotify's DNSNotify has: the view
  // gives it another, and that one reaches the socket's own sink.
  Ref<kxSocket> socket = kxSocket::Create();
  std::vector<std::string> opened;
  // The handler sits in the socket's C++ event slot, not in an advised sink. It keeps only the
  // peer and the port, enough to recognise the call.
  socket->Events().Opened = [&](const std::u16string& peer, int32_t port, const std::u16string&,
                                int32_t, VariantBool) {
    opened.push_back(ToUtf8(peer) + " " + std::to_string(port));
  };
  // On the object as a whole DNSNotify keeps 0x60030000, so Opened must be given a different
  // number, or a call by DISPID could not tell the two apart.
  const int32_t dispid = DispidOf(*socket, u"Opened");
  EXPECT_NE(dispid, 0x60030000);
  EXPECT_EQ(DispidOf(*socket, u"DNSNotify"), 0x60030000);
  const Variant arguments[] = {Variant(u"peer"), Variant::FromI4(7), Variant(u"me"),
                               Variant::FromI4(8), Variant::FromBool(kFalse)};
  EXPECT_EQ(Invoke(*socket, dispid, kInvokeMethod, arguments, {}, nullptr).code, S_OK);
  // The first two arguments arrive as peer and 7, which shows that the number led to Opened and
  // not to DNSNotify.
  EXPECT_EQ(opened, std::vector<std::string>{"peer 7"});
}

// Walks the type information instead of a written list, so a member added to a class without an
// adapter fails here under its full name.
TEST(Adapters, EveryMemberOfEveryClassReachesItsCppMember) {
  for (const ClassInfo* info : TypeLibrary().classes) {
    for (const ClassInterface& entry : info->interfaces) {
      // A source interface is implemented by the sinks that the host advises, so its members need
      // no adapter on the class itself.
      if (entry.is_source) continue;
      for (const MemberInfo& member : entry.interface->members) {
        EXPECT_NE(FindAdapter(*info, *entry.interface, member), nullptr)
            << info->name << " " << entry.interface->name << "." << member.name;
      }
    }
  }
}

// A host object's exception during a late-bound call comes out of that call, after the
// call finished, write-back included.
TEST_F(LateBoundSocket, AHandlersExceptionComesOutOfInvokeAfterTheWriteBack) {
  Ref<RefCounted> dns = MakeObject(u"kxDNS");
  Ref<ScriptObject> target = ScriptObject::Create();
  target->Add("DNSNotify", [](std::span<const Variant>) { throw std::runtime_error("notify"); });
  // Blanks only: trimmed to the empty host, which is notified before DNS returns.
  Variant host(u"   ");
  const Variant arguments[] = {Variant::ByRef(&host), Variant::FromDispatch(target)};
  bool thrown = false;
  // The message is compared too, so a different runtime_error thrown by the library would not pass
  // for the handler's own.
  try {
    InvokeByName(*dns, u"DNS", kInvokeMethod, arguments, nullptr);
  } catch (const std::runtime_error& error) {
    thrown = std::string(error.what()) == "notify";
  }
  EXPECT_TRUE(thrown);
  // The handler was entered exactly once: its exception must not make the library notify again.
  ASSERT_EQ(target->lines->size(), 1u);
  EXPECT_EQ(ToUtf8(host.bstr()), "") << "the trimmed host was written back";
  // Nothing is left over for the next call.
  Variant result;
  const Variant address[] = {Variant(u"127.0.0.1")};
  EXPECT_NO_THROW(InvokeByName(*dns, u"IsIPAddress", kInvokeMethod, address, &result));
  EXPECT_EQ(result.boolean(), kTrue);
}

// ---------------------------------------------------------------------------------------
// Coercion: what a let stores, read back through the get.

struct Coercion {
  const char* what;
  // The class whose property is used: kxDNS for the long, and kxSocket for the text and boolean
  // properties.
  const char16_t* object;
  const char16_t* property;
  Variant value;
  // Written the way VariantText prints it: text in quotes, numbers and truth words without. This
  // lets the text \"-15\" be told from the number -15.
  std::string read_back;
};

std::vector<Coercion> Coercions() {
  // Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. A currency value counts
  // ten-thousandths, so 123456 stands for 12.3456 and is stored as 12. For a boolean, a number
  // other than zero is True, also when it is written as text.
  return {
      {"text with blanks to long", u"kxDNS", u"TimeOut", Variant(u"  42 "), "42"},
      {"signed text to long", u"kxDNS", u"TimeOut", Variant(u"+7"), "7"},
      {"exponent text to long", u"kxDNS", u"TimeOut", Variant(u"1e3"), "1000"},
      {"half rounds to even (down)", u"kxDNS", u"TimeOut", Variant::FromR8(2.5), "2"},
      {"half rounds to even (up)", u"kxDNS", u"TimeOut", Variant::FromR8(3.5), "4"},
      {"short to long", u"kxDNS", u"TimeOut", Variant::FromI2(300), "300"},
      {"byte to long", u"kxDNS", u"TimeOut", Variant::FromUI1(200), "200"},
      {"currency to long", u"kxDNS", u"TimeOut", Variant::FromCy(123456), "12"},
      {"Empty to long", u"kxDNS", u"TimeOut", Variant(), "0"},
      {"long to text", u"kxSocket", u"SOCKSHost", Variant::FromI4(-15), "\"-15\""},
      {"boolean to text", u"kxSocket", u"SOCKSHost", Variant::FromBool(kTrue), "\"True\""},
      {"double to text", u"kxSocket", u"SOCKSHost", Variant::FromR8(1.5), "\"1.5\""},
      {"Empty to text", u"kxSocket", u"SOCKSHost", Variant(), "\"\""},
      {"word to boolean", u"kxSocket", u"UseByteCount", Variant(u"true"), "True"},
      {"word to boolean (false)", u"kxSocket", u"UseByteCount", Variant(u"FALSE"), "False"},
      {"number text to boolean", u"kxSocket", u"UseByteCount", Variant(u"2"), "True"},
      {"non-zero long to boolean", u"kxSocket", u"UseByteCount", Variant::FromI4(5), "True"},
      {"zero to boolean", u"kxSocket", u"UseByteCount", Variant::FromR8(0.0), "False"},
  };
}

class DispatchCoercion : public LateBoundSocket, public testing::WithParamInterface<Coercion> {};

TEST_P(DispatchCoercion, StoresTheCoercedValue) {
  const Coercion& c = GetParam();
  Ref<RefCounted> object = MakeObject(c.object);
  // The value passes through the dispatch layer twice, so what is compared is the stored value in
  // the property's own type, not the Variant that was passed in.
  Let(*object, c.property, c.value);
  EXPECT_EQ(VariantText(Get(*object, c.property)), c.read_back) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Values, DispatchCoercion, testing::ValuesIn(Coercions()));

TEST_F(LateBoundSocket, BooleansComeOutAsMinusOneAndZero) {
  Ref<RefCounted> socket = MakeObject(u"kxSocket");
  // Stores 1 on purpose: it must come back as -1, the automation value of True, which shows that
  // the number was turned into a boolean and not kept as it was.
  Let(*socket, u"UseByteCount", Variant::FromI4(1));
  Variant stored = Get(*socket, u"UseByteCount");
  ASSERT_EQ(stored.vt(), VT_BOOL);
  EXPECT_EQ(stored.boolean(), -1);
  // Text that is neither a number nor a truth word is refused, and nothing is stored.
  const Variant word[] = {Variant(u"maybe")};
  // The property holds True at this point, so the last check would catch a refused word that had
  // been stored as False.
  InvokeStatus status = InvokeByName(*socket, u"UseByteCount", kInvokeLet, word, nullptr);
  EXPECT_EQ(status.code, DISP_E_TYPEMISMATCH);
  EXPECT_EQ(status.argument, 0);
  EXPECT_EQ(Get(*socket, u"UseByteCount").boolean(), -1);
}

TEST_F(LateBoundSocket, OptionalArgumentsTakeTheirDefaults) {
  Ref<RefCounted> socket = MakeObject(u"kxSocket");
  // No port, no flag: port 0 (any) and errors reported.
  Variant port = Call(*socket, u"wsBindListen");
  EXPECT_EQ(port.vt(), VT_I4);
  EXPECT_EQ(Get(*socket, u"State").i4(), Sck_Listening);
  // Binding to port 0 lets the system choose, so the test can only expect some positive number
  // here.
  EXPECT_GT(Get(*socket, u"LocalPort").i4(), 0);
  Call(*socket, u"wsClose");
}

// ---------------------------------------------------------------------------------------
// An object is used on its own thread.

TEST_F(LateBoundSocket, AnotherThreadIsRefusedAndChangesNothing) {
  Ref<RefCounted> socket = MakeObject(u"kxSocket");
  Let(*socket, u"RemotePort", Variant::FromI4(1234));
  // Looked up on the owning thread, so that the other thread's let and get carry a valid number
  // and can be refused only for the thread they run on.
  const int32_t remote_port = DispidOf(*socket, u"RemotePort");
  // All four start as S_OK, so a call that was skipped or let through would fail its check.
  HRESULT names = S_OK, let = S_OK, get = S_OK, query = S_OK;
  std::thread other([&] {
    int32_t dispid = 0;
    names = GetIDsOfNames(*socket, u"RemotePort", &dispid);
    // Differs from the stored 1234, so the final get would show a let that was refused but carried
    // out anyway.
    const Variant value[] = {Variant::FromI4(99)};
    let = Invoke(*socket, remote_port, kInvokeLet, value, {}, nullptr).code;
    Variant result;
    get = Invoke(*socket, remote_port, kInvokeGet, {}, {}, &result).code;
    Ref<RefCounted> view;
    query = QueryInterface(socket, kIid_kxDNSNotify, &view);
  });
  // The results are read only after the join, which makes the other thread's writes visible here
  // without a lock.
  other.join();
  EXPECT_EQ(names, RPC_E_WRONG_THREAD);
  EXPECT_EQ(let, RPC_E_WRONG_THREAD);
  EXPECT_EQ(get, RPC_E_WRONG_THREAD);
  EXPECT_EQ(query, RPC_E_WRONG_THREAD);
  EXPECT_EQ(Get(*socket, u"RemotePort").i4(), 1234);
}

// ---------------------------------------------------------------------------------------
// The bulk path: wsGet of 16 MiB through Invoke moves the bytes once, as the direct
// call does. Each copy of a byte array is one allocation, so the late-bound call may
// allocate only what its own bookkeeping does without data, plus what the direct call
// allocates for the same data.

TEST_F(LateBoundSocket, BulkReceiveThroughInvokeAddsNoCopy) {
  if (AllocationCountForTesting() == kAllocationCountingUnavailable) {
    GTEST_SKIP() << "allocations are not counted under a sanitizer";
  }
  // 16 times 2 to the power of 20, or 16777216 bytes, which still fits the 32-bit count that
  // BufferExists returns.
  constexpr std::size_t kSize = 16u << 20;
  PeerListener listener;
  EventRecorder events;
  Ref<kxSocket> direct = kxSocket::Create();
  direct->UseBuffer(kTrue);
  events.Attach(*direct);
  // The direct socket's connection is set up completely before the late-bound one is opened on the
  // same listener, so the Accept further down returns the other socket's peer.
  PeerConnection direct_peer = OpenTo(*direct, events, listener);
  Ref<RefCounted> late = MakeObject(u"kxSocket");
  Let(*late, u"UseBuffer", Variant::FromBool(kTrue));
  Call(*late, u"wsOpen", {Variant(u"127.0.0.1"), Variant::FromI4(listener.port())});
  ASSERT_TRUE(PumpUntil([&] { return Get(*late, u"State").i4() == Sck_Connected; }));
  PeerConnection late_peer = listener.Accept();
  ASSERT_TRUE(direct_peer.valid() && late_peer.valid());

  // Resolved once in advance, so the cost of looking up the name is not counted as part of the
  // call.
  const int32_t wsget = DispidOf(*late, u"wsGet");
  // Returns how many allocations one late-bound wsGet makes. The arguments and the result are
  // built before the count is read, so only the work inside Invoke is measured.
  auto invoke_get = [&](Variant* target) {
    const Variant arguments[] = {Variant::ByRef(target)};
    Variant result;
    std::size_t before = AllocationCountForTesting();
    EXPECT_EQ(Invoke(*late, wsget, kInvokeMethod, arguments, {}, &result).code, S_OK);
    return AllocationCountForTesting() - before;
  };

  // The dispatch layer's own cost, with nothing to take (the second call, so that
  // nothing made once on first use is counted).
  Variant empty_target = Variant::Array(VT_UI1);
  invoke_get(&empty_target);
  const std::size_t bookkeeping = invoke_get(&empty_target);

  const std::string payload(kSize, 'x');
  ASSERT_TRUE(direct_peer.SendAll(payload, 30000));
  ASSERT_TRUE(late_peer.SendAll(payload, 30000));
  // Both sockets must hold the complete payload before anything is measured. Otherwise a call
  // would take fewer bytes, or the two costs would belong to different amounts of data.
  ASSERT_TRUE(PumpUntil(
      [&] {
        return direct->BufferExists() == static_cast<int32_t>(kSize) &&
               Call(*late, u"BufferExists").i4() == static_cast<int32_t>(kSize);
      },
      30000));

  // Starts as an empty byte array like the late-bound target, so both calls deliver into the same
  // kind of variable and their costs can be compared.
  Variant direct_target = Variant::Array(VT_UI1);
  std::size_t before = AllocationCountForTesting();
  ASSERT_EQ(direct->wsGet(direct_target), kTrue);
  const std::size_t direct_cost = AllocationCountForTesting() - before;

  Variant late_target = Variant::Array(VT_UI1);
  const std::size_t late_cost = invoke_get(&late_target);
  // The size and the last byte are checked before the cost, so a call that allocated little
  // because it delivered little cannot pass.
  ASSERT_EQ(late_target.array().size(), kSize);
  EXPECT_EQ(late_target.array().bytes()[kSize - 1], std::byte{'x'});
  // The sum must match exactly. If bookkeeping were 3 and the direct call 1, the late-bound call
  // may make 4; a single extra copy of the array would make it 5.
  EXPECT_EQ(late_cost, bookkeeping + direct_cost)
      << "bookkeeping " << bookkeeping << ", direct " << direct_cost;
  direct->wsClose();
  Call(*late, u"wsClose");
}

}  // namespace
}  // namespace KorvexLib

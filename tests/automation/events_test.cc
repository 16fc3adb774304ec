// Events to host objects: sinks advised on a socket's source interface, a host object
// given to SetEventInterface, and what may happen inside them (unadvising, releasing
// the socket, throwing). Real loopback connections throughout.
#include <gtest/gtest.h>
#include <korvex/automation.h>
#include <korvex/korvex.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "automation/script_object.h"
#include "support/socket_fixture.h"

namespace KorvexLib {
namespace {

// Names that AddAll turns into members of a ScriptObject, so a sink given the whole list accepts
// and records each of these ten events. The array behind a namespace-scope initializer_list lives
// as long as the list itself, so tests can pass it on freely. The order here only decides which
// DISPID each name gets, counting from 1000.
const std::initializer_list<const char*> kSourceEvents = {
    "Opened",        "Closed",       "Error",         "AcceptConnection", "DNSLookUpStarted",
    "DNSLookUpDone", "StateChanged", "SocketChanged", "DataRead",         "Binded"};

// The lines of one labelled sink, without the label.
std::vector<std::string> LinesOf(const std::vector<std::string>& lines, const std::string& label) {
  // The space is part of the prefix, so a label cannot match a longer one that begins with it. For
  // label "first", the line "first Opened" becomes "Opened"; lines of other sinks are dropped and
  // the order is kept.
  std::vector<std::string> own;
  for (const std::string& line : lines) {
    if (line.starts_with(label + " ")) own.push_back(line.substr(label.size() + 1));
  }
  return own;
}

// The name of each line ("Opened ..." -> "Opened").
std::vector<std::string> Names(const std::vector<std::string>& lines) {
  // An event recorded without arguments has no space, so find gives npos and substr keeps the
  // whole line.
  std::vector<std::string> names;
  for (const std::string& line : lines) names.push_back(line.substr(0, line.find(' ')));
  return names;
}

// Fixture for tests that connect a kxSocket to a real listener and compare the text lines the
// sinks recorded. Events arrive while a test pumps the loop or inside a Call such as wsClose, so
// the expected lists depend on where each test pumps and checks.
class AdvisedEvents : public SocketTest {
 protected:
  // Opens `socket` to the listener by name and waits for the connection; the peer's end.
  PeerConnection Open(RefCounted& socket) {
    // wsOpen only starts the connection; the state changes and Opened reach the sinks during the
    // pumping below. If the connected state does not come in time, the default PeerConnection is
    // returned, which is why callers assert valid() before going on.
    Call(socket, u"wsOpen", {Variant(u"127.0.0.1"), Variant::FromI4(listener_.port())});
    if (!PumpUntil([&] { return Get(socket, u"State").i4() == Sck_Connected; })) return {};
    return listener_.Accept();
  }

  // GoogleTest builds a new fixture for each test, so each has a listener and port of its own. A
  // test may open several sockets to it, one after another.
  PeerListener listener_;
};

// Both sinks write into one shared list, so the order of calls across sinks can be checked and not
// just what each one heard.
TEST_F(AdvisedEvents, TwoSinksHearEveryEventInAdviseOrder) {
  Ref<RefCounted> socket = MakeObject(u"kxSocket");
  Ref<ScriptObject> first = ScriptObject::Create("first");
  Ref<ScriptObject> second = ScriptObject::Create("second");
  second->lines = first->lines;  // one list, in the order of the calls
  first->AddAll(kSourceEvents);
  second->AddAll(kSourceEvents);
  uint32_t first_cookie = 0, second_cookie = 0;
  ASSERT_EQ(Advise(*socket, kIid__kxSocket, first, &first_cookie), S_OK);
  ASSERT_EQ(Advise(*socket, kIid__kxSocket, second, &second_cookie), S_OK);
  // Zero must stay free as a cookie: other tests here use it to mean "not advised".
  EXPECT_NE(first_cookie, 0u);
  EXPECT_NE(second_cookie, first_cookie);

  PeerConnection peer = Open(*socket);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(peer.SendAll("12345"));
  // The fifth event is DataRead, after SocketChanged, two StateChanged and Opened. Waiting for it
  // before the peer closes keeps the read and the close in a fixed order for the list checked
  // below.
  ASSERT_TRUE(PumpUntil([&] { return Names(LinesOf(*first->lines, "first")).size() >= 5; }));
  peer.Close();
  ASSERT_TRUE(PumpUntil([&] { return Get(*socket, u"State").i4() == Sck_Closed; }));

  const std::vector<std::string>& all = *first->lines;
  ASSERT_EQ(all.size() % 2, 0u);
  // Lines come in pairs, one per sink for each event. "first " is six characters, so substr(6)
  // leaves the event with its arguments: "first StateChanged 6" must be followed by "second
  // StateChanged 6".
  for (std::size_t i = 0; i + 1 < all.size(); i += 2) {
    ASSERT_TRUE(all[i].starts_with("first ")) << i << ": " << all[i];
    EXPECT_EQ(all[i + 1], "second " + all[i].substr(6)) << "the second sink hears each event "
                                                           "right after the first";
  }
  const std::vector<std::string> heard = LinesOf(all, "first");
  EXPECT_EQ(Names(heard),
            (std::vector<std::string>{"SocketChanged", "StateChanged", "StateChanged", "Opened",
                                      "DataRead", "StateChanged", "StateChanged", "Closed"}));
  // Only the start is compared, because the arguments after the remote address and port include a
  // local port that differs from run to run.
  EXPECT_TRUE(heard[3].starts_with("Opened \"127.0.0.1\" " + std::to_string(listener_.port())))
      << heard[3];
  // DataRead: count, direct, the address, the bytes (lent by reference), not OOB.
  EXPECT_EQ(heard[4], "DataRead 5 2 r8 [5] False");
  EXPECT_EQ(Unadvise(*socket, kIid__kxSocket, first_cookie), S_OK);
  // A cookie works once. Its second use is refused, while the other sink's cookie stays valid.
  EXPECT_EQ(Unadvise(*socket, kIid__kxSocket, first_cookie), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(Unadvise(*socket, kIid__kxSocket, second_cookie), S_OK);
}

TEST_F(AdvisedEvents, ASinkWithSomeHandlersGetsThoseAndIsAskedEachNameOnce) {
  Ref<RefCounted> socket = MakeObject(u"kxSocket");
  Ref<ScriptObject> sink = ScriptObject::Create();
  // The recorded line uses the spelling given here, not the library's, so the expected lines below
  // begin with "stateChanged" and "CLOSED".
  sink->AddAll({"stateChanged", "CLOSED"});  // names in any case
  uint32_t cookie = 0;
  ASSERT_EQ(Advise(*socket, kIid__kxSocket, sink, &cookie), S_OK);
  PeerConnection peer = Open(*socket);
  ASSERT_TRUE(peer.valid());
  Call(*socket, u"wsClose");
  // Nothing is pumped after wsClose, so states 8 and 0 and the Closed event must have been
  // delivered before that call returned.
  EXPECT_EQ(*sink->lines,
            (std::vector<std::string>{
                "stateChanged 6", "stateChanged 7", "stateChanged 8", "stateChanged 0",
                "CLOSED \"127.0.0.1\" " + std::to_string(listener_.port()) + " False True False"}));
  // SocketChanged and Opened once, StateChanged four times, Closed once: four names,
  // each asked once.
  EXPECT_EQ(sink->name_lookups, 4);
}

// The names found or missed are remembered per host object, not per socket or advise. The sink
// lacks Closed, yet closing two sockets asks for it once, so a failed lookup is remembered too.
// The seven lines are one StateChanged per listen, one DNSNotify, and two StateChanged per close.
TEST_F(AdvisedEvents, OneHostObjectServingSocketsAndAResolverIsAskedEachNameOnce) {
  Ref<RefCounted> first = MakeObject(u"kxSocket");
  Ref<RefCounted> second = MakeObject(u"kxSocket");
  Ref<RefCounted> dns = MakeObject(u"kxDNS");
  Ref<ScriptObject> sink = ScriptObject::Create();
  sink->AddAll({"StateChanged", "DNSNotify"});
  uint32_t a = 0, b = 0;
  ASSERT_EQ(Advise(*first, kIid__kxSocket, sink, &a), S_OK);
  ASSERT_EQ(Advise(*second, kIid__kxSocket, sink, &b), S_OK);
  Call(*first, u"wsBindListen");
  Call(*second, u"wsBindListen");
  // The resolver is handed the sink as a call argument instead of through Advise, and still shares
  // the remembered names.
  Call(*dns, u"DNS", {Variant(u""), Variant::FromDispatch(sink)});
  Call(*first, u"wsClose");
  Call(*second, u"wsClose");
  EXPECT_EQ(Names(*sink->lines),
            (std::vector<std::string>{"StateChanged", "StateChanged", "DNSNotify", "StateChanged",
                                      "StateChanged", "StateChanged", "StateChanged"}));
  // StateChanged, SocketChanged, DNSNotify and Closed, each asked once for the object.
  EXPECT_EQ(sink->name_lookups, 4);
}

TEST_F(AdvisedEvents, ASinkMayUnadviseItselfInsideAnEvent) {
  Ref<RefCounted> socket = MakeObject(u"kxSocket");
  Ref<ScriptObject> quitter = ScriptObject::Create("quitter");
  Ref<ScriptObject> stayer = ScriptObject::Create("stayer");
  stayer->lines = quitter->lines;
  uint32_t quitter_cookie = 0, stayer_cookie = 0;
  // The cookie is captured by reference because Advise fills it in only later. After the Reset the
  // library must itself keep the object alive until Invoke returns.
  quitter->Add("StateChanged", [&](std::span<const Variant>) {
    EXPECT_EQ(Unadvise(*socket, kIid__kxSocket, quitter_cookie), S_OK);
    quitter.Reset();  // the sink's last reference outside the library goes too
  });
  stayer->Add("StateChanged");
  ASSERT_EQ(Advise(*socket, kIid__kxSocket, quitter, &quitter_cookie), S_OK);
  ASSERT_EQ(Advise(*socket, kIid__kxSocket, stayer, &stayer_cookie), S_OK);
  // Taken from stayer, since quitter is null once the first StateChanged has been delivered.
  auto lines = stayer->lines;
  PeerConnection peer = Open(*socket);
  ASSERT_TRUE(peer.valid());
  // Removing quitter during state 6 must not make the delivery skip its neighbour: stayer still
  // hears 6, then hears 7 alone.
  EXPECT_EQ(*lines, (std::vector<std::string>{"quitter StateChanged 6", "stayer StateChanged 6",
                                              "stayer StateChanged 7"}));
  Call(*socket, u"wsClose");
  EXPECT_EQ(Unadvise(*socket, kIid__kxSocket, stayer_cookie), S_OK);
}

TEST_F(AdvisedEvents, ASinkMayUnadviseTheNextOneInsideAnEvent) {
  Ref<RefCounted> socket = MakeObject(u"kxSocket");
  Ref<ScriptObject> first = ScriptObject::Create("first");
  Ref<ScriptObject> second = ScriptObject::Create("second");
  second->lines = first->lines;
  uint32_t second_cookie = 0, first_cookie = 0;
  first->Add("StateChanged", [&](std::span<const Variant>) {
    // This handler runs again for the state changes of wsClose. Clearing the cookie keeps it from
    // unadvising twice, which would return CONNECT_E_NOCONNECTION and fail the expectation.
    if (second_cookie != 0) {
      EXPECT_EQ(Unadvise(*socket, kIid__kxSocket, second_cookie), S_OK);
    }
    second_cookie = 0;
  });
  second->Add("StateChanged");
  ASSERT_EQ(Advise(*socket, kIid__kxSocket, first, &first_cookie), S_OK);
  ASSERT_EQ(Advise(*socket, kIid__kxSocket, second, &second_cookie), S_OK);
  Call(*socket, u"wsBindListen");
  // Checked before wsClose, which would add further lines from first.
  EXPECT_EQ(*first->lines, std::vector<std::string>{"first StateChanged 2"})
      << "the sink removed during the event does not hear it";
  Call(*socket, u"wsClose");
}

TEST_F(AdvisedEvents, ASinkAdvisedInsideAnEventHearsFromTheNextOne) {
  Ref<RefCounted> socket = MakeObject(u"kxSocket");
  Ref<ScriptObject> first = ScriptObject::Create("first");
  Ref<ScriptObject> late = ScriptObject::Create("late");
  late->lines = first->lines;
  late->Add("StateChanged");
  uint32_t first_cookie = 0, late_cookie = 0;
  first->Add("StateChanged", [&](std::span<const Variant>) {
    // Advises late only once; otherwise each later StateChanged would add it again and its lines
    // would be doubled. It misses state 2, during which it was added, and hears 8 and 0 after
    // first.
    if (late_cookie == 0) {
      EXPECT_EQ(Advise(*socket, kIid__kxSocket, late, &late_cookie), S_OK);
    }
  });
  ASSERT_EQ(Advise(*socket, kIid__kxSocket, first, &first_cookie), S_OK);
  Call(*socket, u"wsBindListen");
  Call(*socket, u"wsClose");
  EXPECT_EQ(*first->lines, (std::vector<std::string>{"first StateChanged 2", "first StateChanged 8",
                                                     "late StateChanged 8", "first StateChanged 0",
                                                     "late StateChanged 0"}));
}

TEST_F(AdvisedEvents, ASinkMayReleaseTheSocketInsideClosed) {
  Ref<RefCounted> socket = MakeObject(u"kxSocket");
  Ref<ScriptObject> sink = ScriptObject::Create();
  // Drops the test's only reference while the socket is still delivering Closed, so the library
  // has to hold the socket until its own steps are done.
  sink->Add("Closed", [&](std::span<const Variant>) { socket.Reset(); });
  sink->Add("StateChanged");
  uint32_t cookie = 0;
  ASSERT_EQ(Advise(*socket, kIid__kxSocket, sink, &cookie), S_OK);
  PeerConnection peer = Open(*socket);
  ASSERT_TRUE(peer.valid());
  peer.Close();
  // The State member cannot be polled here, because the handler empties the reference. The extra
  // pumping afterwards gives a late event the chance to show up in the list.
  ASSERT_TRUE(PumpUntil([&] { return !socket; }));
  PumpFor(20);
  // Closed is the close's last event: the release inside it let the close finish.
  ASSERT_FALSE(sink->lines->empty());
  EXPECT_TRUE(sink->lines->back().starts_with("Closed ")) << sink->lines->back();
  EXPECT_EQ(sink->lines->at(sink->lines->size() - 2), "StateChanged 0");
  // The sink was never unadvised, so a count of one, the test's own reference, shows that the
  // socket released its advised sinks when it was destroyed.
  EXPECT_EQ(sink->ref_count(), 1u) << "the socket let the sink go when it went";
}

TEST_F(AdvisedEvents, NothingReachesAdvisedSinksWithoutTheSocketsOwnEvents) {
  Ref<RefCounted> quiet = MakeObject(u"kxSocket");
  Ref<RefCounted> redirected = MakeObject(u"kxSocket");
  // One sink is advised on both sockets, so an event leaking from either would appear under the
  // label "advised".
  Ref<ScriptObject> advised = ScriptObject::Create("advised");
  advised->AddAll(kSourceEvents);
  Ref<ScriptObject> external = ScriptObject::Create("external");
  external->lines = advised->lines;
  external->AddAll({"StateChanged", "Opened"});
  uint32_t quiet_cookie = 0, redirected_cookie = 0;
  ASSERT_EQ(Advise(*quiet, kIid__kxSocket, advised, &quiet_cookie), S_OK);
  ASSERT_EQ(Advise(*redirected, kIid__kxSocket, advised, &redirected_cookie), S_OK);

  Let(*quiet, u"UseEvents", Variant::FromBool(kFalse));
  Call(*redirected, u"SetEventInterface", {Variant::FromDispatch(external)});
  PeerConnection quiet_peer = Open(*quiet);
  PeerConnection redirected_peer = Open(*redirected);
  ASSERT_TRUE(quiet_peer.valid() && redirected_peer.valid());
  Call(*quiet, u"wsClose");
  Call(*redirected, u"wsClose");
  EXPECT_EQ(LinesOf(*advised->lines, "advised"), std::vector<std::string>{});
  // States 6 and 7, Opened, then states 8 and 0. Closed is absent only because external has no
  // such member.
  EXPECT_EQ(Names(LinesOf(*advised->lines, "external")),
            (std::vector<std::string>{"StateChanged", "StateChanged", "Opened", "StateChanged",
                                      "StateChanged"}))
      << "the interface set gets them instead";
}

TEST_F(AdvisedEvents, AnEventInterfaceHostObjectGetsTheSocketThroughDispatch) {
  Ref<RefCounted> socket = MakeObject(u"kxSocket");
  Ref<ScriptObject> sink = ScriptObject::Create();
  std::vector<std::string> states_seen;
  sink->Add("thiskxSocket", [&](std::span<const Variant> arguments) {
    // A fatal assertion returns from the enclosing function, here just the handler, so the test
    // body goes on; the size and type checks guard the accesses after them.
    ASSERT_EQ(arguments.size(), 1u);
    ASSERT_EQ(arguments[0].vt(), VT_DISPATCH);
    RefCounted* announced = arguments[0].dispatch().get();
    EXPECT_EQ(announced, socket.get());
    // The announced object answers late-bound calls like any other.
    Variant state;
    EXPECT_EQ(InvokeByName(*announced, u"State", kInvokeGet, {}, &state).code, S_OK);
    states_seen.push_back(VariantText(state));
  });
  sink->Add("Opened");
  Call(*socket, u"SetEventInterface", {Variant::FromDispatch(sink)});
  PeerConnection peer = Open(*socket);
  ASSERT_TRUE(peer.valid());
  // Announced before SocketChanged (which the object lacks), both state changes and
  // Opened, each time with the socket as it is before that event.
  EXPECT_EQ(Names(*sink->lines),
            (std::vector<std::string>{"thiskxSocket", "thiskxSocket", "thiskxSocket",
                                      "thiskxSocket", "Opened"}));
  // The state is read before each event takes effect: 0 ahead of SocketChanged, 0 ahead of the
  // change to 6, 6 ahead of the change to 7, and 7 ahead of Opened.
  EXPECT_EQ(states_seen, (std::vector<std::string>{"0", "0", "6", "7"}));
  Call(*socket, u"wsClose");
}

TEST_F(AdvisedEvents, AHostObjectThatGoesIsNoLongerCalled) {
  Ref<RefCounted> socket = MakeObject(u"kxSocket");
  Ref<ScriptObject> sink = ScriptObject::Create();
  sink->Add("StateChanged");
  // Keeps the list alive after the object is gone, so that a call would still be noticed.
  auto lines = sink->lines;
  Call(*socket, u"SetEventInterface", {Variant::FromDispatch(sink)});
  sink.Reset();  // the socket keeps no reference to an event interface
  Call(*socket, u"wsBindListen");
  // Shows that the state did change and an event was due, so the empty list means the object was
  // skipped.
  EXPECT_EQ(Get(*socket, u"State").i4(), Sck_Listening);
  EXPECT_EQ(*lines, std::vector<std::string>{});
  Call(*socket, u"wsClose");
}

TEST_F(AdvisedEvents, AThrowingSinkStopsNeitherTheOthersNorTheLibrary) {
  Ref<RefCounted> socket = MakeObject(u"kxSocket");
  Ref<ScriptObject> thrower = ScriptObject::Create("thrower");
  Ref<ScriptObject> listener_sink = ScriptObject::Create("other");
  listener_sink->lines = thrower->lines;
  thrower->Add("Opened", [](std::span<const Variant>) { throw std::runtime_error("handler"); });
  listener_sink->Add("Opened");
  uint32_t a = 0, b = 0;
  ASSERT_EQ(Advise(*socket, kIid__kxSocket, thrower, &a), S_OK);
  ASSERT_EQ(Advise(*socket, kIid__kxSocket, listener_sink, &b), S_OK);
  Call(*socket, u"wsOpen", {Variant(u"127.0.0.1"), Variant::FromI4(listener_.port())});
  // The exception comes out of the loop call that delivered the event.
  bool thrown = false;
  // A hand-written loop, because the exception leaves through PumpOnce and has to be caught here.
  // The round limit ends the test if it never comes, and an exception with another message does
  // not count.
  for (int round = 0; round < 2000 && !thrown; ++round) {
    try {
      PumpOnce(5);
    } catch (const std::runtime_error& error) {
      thrown = std::string(error.what()) == "handler";
    }
  }
  EXPECT_TRUE(thrown);
  // Invoke records the line before running the handler, so thrower has a line despite throwing.
  // The line from other shows that delivery went on to the next sink before the exception came
  // out.
  EXPECT_EQ(*thrower->lines,
            (std::vector<std::string>{
                "thrower Opened \"127.0.0.1\" " + std::to_string(listener_.port()) +
                    " \"127.0.0.1\" " + VariantText(Get(*socket, u"LocalPort")) + " False",
                "other Opened \"127.0.0.1\" " + std::to_string(listener_.port()) +
                    " \"127.0.0.1\" " + VariantText(Get(*socket, u"LocalPort")) + " False"}));
  EXPECT_EQ(Get(*socket, u"State").i4(), Sck_Connected) << "the library finished its steps";
  PeerConnection peer = listener_.Accept();
  EXPECT_TRUE(peer.valid());
  Call(*socket, u"wsClose");
}

// The bytes of a read reach a host object lent, by reference: the array it sees is the
// one whose first byte DataPtr names, through either way of getting events.
TEST_F(AdvisedEvents, DataReadLendsTheBytesWithoutACopy) {
  Ref<RefCounted> socket = MakeObject(u"kxSocket");
  Ref<ScriptObject> advised = ScriptObject::Create("advised");
  Ref<ScriptObject> interface = ScriptObject::Create("interface");
  std::vector<std::string> seen;
  // Builds a handler for either way of getting events. It captures `who` by value, as the
  // parameter is gone when the handler runs, and `seen` by reference, so both handlers add to one
  // list.
  auto check = [&](const char* who) {
    return [&seen, who](std::span<const Variant> a) {
      ASSERT_EQ(a.size(), 5u);
      ASSERT_TRUE(a[3].IsByRef());
      const SafeArray& data = a[3].byref()->array();
      // The address travels as a double, which holds integers exactly up to 2^53, so comparing it
      // as an integer loses nothing for ordinary user-space addresses.
      const auto address = reinterpret_cast<intptr_t>(data.bytes().data());
      seen.push_back(std::string(who) +
                     (address == static_cast<intptr_t>(a[2].r8()) ? " lent" : " copied") + " " +
                     std::to_string(a[0].i4()));
    };
  };
  advised->Add("DataRead", check("advised"));
  interface->Add("DataRead", check("interface"));
  uint32_t cookie = 0;
  ASSERT_EQ(Advise(*socket, kIid__kxSocket, advised, &cookie), S_OK);
  PeerConnection peer = Open(*socket);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(peer.SendAll("first"));
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 1; }));
  Call(*socket, u"wsClose");
  // The advised sink stays connected, but from here the interface set takes the events. The second
  // read must therefore add exactly one entry, with the six bytes of "second".
  Call(*socket, u"SetEventInterface", {Variant::FromDispatch(interface)});
  PeerConnection second = Open(*socket);
  ASSERT_TRUE(second.valid());
  ASSERT_TRUE(second.SendAll("second"));
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"advised lent 5", "interface lent 6"}));
  Call(*socket, u"wsClose");
}

TEST_F(AdvisedEvents, AdviseRefusesWhatCannotBeASink) {
  Ref<RefCounted> socket = MakeObject(u"kxSocket");
  Ref<RefCounted> resolver = MakeObject(u"kxDNS");
  Ref<RefCounted> library_sink = MakeObject(u"kxSocketEvent");
  // Starts at a nonzero value so that the check below proves a refused Advise writes zero.
  uint32_t cookie = 7;
  EXPECT_EQ(Advise(*socket, kIid__kxSocket, resolver, &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(Advise(*socket, kIid__kxSocket, nullptr, &cookie), E_POINTER);
  // The sink would be acceptable here; it is the resolver that does not offer this source
  // interface. The next line turns it round: a right socket, asked for an interface that is not
  // its source.
  EXPECT_EQ(Advise(*resolver, kIid__kxSocket, library_sink, &cookie), E_NOINTERFACE);
  EXPECT_EQ(Advise(*socket, kIid_kxSocketEvent, library_sink, &cookie), E_NOINTERFACE);
  EXPECT_EQ(Unadvise(*socket, kIid__kxSocket, 12345), CONNECT_E_NOCONNECTION);
  // A library object that implements the sink interface is a sink too.
  ASSERT_EQ(Advise(*socket, kIid__kxSocket, library_sink, &cookie), S_OK);
  // Runs real state changes through the library's own sink, which must stay advised until the
  // final Unadvise accepts its cookie.
  Call(*socket, u"wsBindListen");
  Call(*socket, u"wsClose");
  EXPECT_EQ(Unadvise(*socket, kIid__kxSocket, cookie), S_OK);
}

}  // namespace
}  // namespace KorvexLib

// The typed adapters between the late-bound surface and the C++ members: each turns the
// bound arguments into the member's parameters and its result back into a Variant.
#include <korvex/kx_dns.h>
#include <korvex/kx_socket.h>
#include <korvex/kx_subclass.h>
#include <korvex/kx_winsock_info.h>
#include <korvex/memory_block.h>

#include <algorithm>
#include <unordered_map>

#include "automation/call_frame.h"
#include "automation/dispatch.h"

namespace KorvexLib {
namespace {

// Pairs library members with small stateless functions that call them for a late-bound caller.
// Each table entry names an interface, a member and a kind, and carries a function that casts the
// object, takes the bound arguments from the CallFrame by position and stores any result in the
// frame. On first use the table is joined with the type library's member records, and FindAdapter
// then answers from that map by the record's address. The frame must be bound before an adapter
// runs, because adapters do no coercion, count check or default filling of their own.
Variant AsLong(int32_t value) { return Variant::FromI4(value); }
Variant AsBool(VariantBool value) { return Variant::FromBool(value); }
Variant AsText(std::u16string value) { return Variant(std::move(value)); }

// These three casts are unchecked, so a wrong object would be undefined behaviour. The object must
// be of the named class, which holds as long as the interface that selected the adapter came from
// that object's own class entry.
kxSocket& Socket(RefCounted& object) { return static_cast<kxSocket&>(object); }
kxDNS& Resolver(RefCounted& object) { return static_cast<kxDNS&>(object); }
kxWinsockInfo& Info(RefCounted& object) { return static_cast<kxWinsockInfo&>(object); }
// Interfaces that several classes implement are reached through the interface itself.
_kxSocketEvent& Sink(RefCounted& object) { return dynamic_cast<_kxSocketEvent&>(object); }
// The reference form of dynamic_cast has no null to return: an object that does not implement the
// interface makes it throw std::bad_cast, which leaves the adapter as an exception.
_kxDNSNotify& Notify(RefCounted& object) { return dynamic_cast<_kxDNSNotify&>(object); }
_kxSubclass& Subclass(RefCounted& object) { return dynamic_cast<_kxSubclass&>(object); }

// The first three fields are the search key and the last is the answer. Name alone would not do,
// since a read-write property has a get and a let entry under one name. The interface is kept as a
// function and called only while the map is built, so the table needs no interface record at its
// own initialisation.
struct AdapterEntry {
  const InterfaceInfo& (*interface)();
  const char* name;
  MemberKind kind;
  Adapter adapter;
};

// One token supplies both the C++ member to call and, through #Name, the text matched against the
// type library, so the two names must stay equal. KX_SOCKET_GET(State, AsLong), for example, gives
// the key "State" with kGet and a body that stores AsLong(Socket(o).State()). The lambda captures
// nothing, which is what lets it convert to the plain function pointer Adapter.
#define KX_GET(Iface, Cast, Name, Wrap)                                        \
  AdapterEntry {                                                               \
    Iface, #Name, MemberKind::kGet,                                            \
        [](RefCounted& o, CallFrame& f) { f.SetResult(Wrap(Cast(o).Name())); } \
  }
// Slot 0 is always filled here, because binding refuses a let that does not have exactly one
// argument. Read is the name of a CallFrame accessor such as Long or String, not a type.
#define KX_LET(Iface, Cast, Name, Read)                                                          \
  AdapterEntry {                                                                                 \
    Iface, #Name, MemberKind::kLet, [](RefCounted& o, CallFrame& f) { Cast(o).Name(f.Read(0)); } \
  }
// Expands to two entries with a comma between them, so it fits only inside an initialiser list
// such as the table below.
#define KX_PROPERTY(Iface, Cast, Name, Wrap, Read) \
  KX_GET(Iface, Cast, Name, Wrap), KX_LET(Iface, Cast, Name, Read)

#define KX_SOCKET_GET(Name, Wrap) KX_GET(Interface_kxSocket, Socket, Name, Wrap)
#define KX_SOCKET_PROPERTY(Name, Wrap, Read) \
  KX_PROPERTY(Interface_kxSocket, Socket, Name, Wrap, Read)

const AdapterEntry kAdapters[] = {
    // _kxSocket: properties.
    KX_SOCKET_PROPERTY(LocalPort, AsLong, Long),
    KX_SOCKET_GET(LocalPeer, AsText),
    KX_SOCKET_PROPERTY(RemotePort, AsLong, Long),
    KX_SOCKET_PROPERTY(RemotePeer, AsText, String),
    KX_SOCKET_GET(RemoteIP, AsText),
    KX_SOCKET_PROPERTY(UseByteCount, AsBool, Bool),
    KX_SOCKET_PROPERTY(UseEvents, AsBool, Bool),
    KX_SOCKET_PROPERTY(UseBuffer, AsBool, Bool),
    KX_SOCKET_PROPERTY(UseSocketOptionInheritance, AsBool, Bool),
    KX_SOCKET_PROPERTY(ConnectionTimeout, AsLong, Long),
    KX_SOCKET_PROPERTY(DNSTimeout, AsLong, Long),
    KX_SOCKET_GET(State, AsLong),
    KX_SOCKET_GET(StateDescription, AsText),
    KX_SOCKET_PROPERTY(Protocol, AsLong, Long),
    KX_SOCKET_GET(IsWriteable, AsBool),
    KX_SOCKET_GET(IsReadable, AsBool),
    KX_SOCKET_GET(BytesSent, AsLong),
    KX_SOCKET_GET(BytesReceived, AsLong),
    KX_SOCKET_GET(SocketHandle, AsLong),
    KX_SOCKET_PROPERTY(AcceptQueue, AsLong, Long),
    // _kxSocket: socket options.
    KX_SOCKET_PROPERTY(KeepAlive, AsBool, Bool),
    KX_SOCKET_PROPERTY(Broadcast, AsBool, Bool),
    KX_SOCKET_PROPERTY(Linger, AsBool, Bool),
    KX_SOCKET_PROPERTY(OOBInLine, AsBool, Bool),
    KX_SOCKET_PROPERTY(ReUseAddress, AsBool, Bool),
    KX_SOCKET_PROPERTY(DontRoute, AsBool, Bool),
    KX_SOCKET_PROPERTY(ReceiveBufferLength, AsLong, Long),
    KX_SOCKET_PROPERTY(SendBufferLength, AsLong, Long),
    KX_SOCKET_PROPERTY(ReceiveTimeout, AsLong, Long),
    KX_SOCKET_PROPERTY(SendTimeout, AsLong, Long),
    KX_SOCKET_PROPERTY(TcpNoDelay, AsBool, Bool),
    // _kxSocket: SOCKS settings and results.
    KX_SOCKET_PROPERTY(UseSOCKS, AsBool, Bool),
    KX_SOCKET_PROPERTY(SOCKSHost, AsText, String),
    KX_SOCKET_GET(SOCKSHostIP, AsText),
    KX_SOCKET_PROPERTY(SOCKSPort, AsLong, Long),
    KX_SOCKET_PROPERTY(SOCKSProtocol, AsLong, Long),
    KX_SOCKET_PROPERTY(SOCKSMethod, AsLong, Long),
    KX_SOCKET_PROPERTY(SOCKSTimeout, AsLong, Long),
    KX_SOCKET_PROPERTY(SOCKSUserName, AsText, String),
    KX_SOCKET_PROPERTY(SOCKSPassWord, AsText, String),
    KX_SOCKET_GET(SOCKSBindedIP, AsText),
    KX_SOCKET_GET(SOCKSBindedPort, AsLong),
    KX_SOCKET_GET(SOCKSSeenIP, AsText),
    KX_SOCKET_GET(SOCKSSeenPort, AsLong),
    KX_SOCKET_GET(SOCKSIndirectHost, AsText),
    KX_SOCKET_GET(SOCKSIndirectPort, AsLong),
    KX_SOCKET_PROPERTY(SOCKSRemoteDNS, AsBool, Bool),
    KX_SOCKET_PROPERTY(PreferIPv6, AsBool, Bool),
    KX_SOCKET_PROPERTY(DualStack, AsBool, Bool),
    // _kxSocket: methods.
    {Interface_kxSocket, "SetEventInterface", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) {
       Socket(o).SetEventInterface(SocketEventSinkOf(f.Object(0)));
     }},
    {Interface_kxSocket, "wsOpen", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) {
       f.SetResult(AsLong(Socket(o).wsOpen(f.String(0), f.Long(1))));
     }},
    {Interface_kxSocket, "wsClose", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) { f.SetResult(AsLong(Socket(o).wsClose())); }},
    {Interface_kxSocket, "wsBindListen", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) {
       f.SetResult(AsLong(Socket(o).wsBindListen(f.Long(0), f.Bool(1))));
     }},
    {Interface_kxSocket, "wsSend", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) {
       const Variant& data = f.ReadVariantArgument(0);
       // Late-bound callers name their record by a memory block handle, never by an
       // address; at most the block's own bytes are read.
       const int32_t block = f.Long(2);
       const int32_t length = f.Long(3);
       std::span<std::byte> bytes;
       if (block > 0 && length > 0) bytes = LockMemoryBlock(static_cast<uint32_t>(block));
       if (bytes.empty()) {
         f.SetResult(AsLong(Socket(o).wsSend(data, f.Long(1), nullptr, 0, f.Bool(4))));
         return;
       }
       const auto count = static_cast<int32_t>(
           std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(length)));
       struct Unlock {
         uint32_t handle;
         ~Unlock() { UnlockMemoryBlock(handle); }
       } unlock{static_cast<uint32_t>(block)};
       f.SetResult(AsLong(Socket(o).wsSend(data, f.Long(1), bytes.data(), count, f.Bool(4))));
     }},
    {Interface_kxSocket, "wsSendEx", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) {
       f.SetResult(AsLong(Socket(o).wsSendEx(f.Long(0), f.Long(1), f.Bool(2))));
     }},
    {Interface_kxSocket, "wsAccept", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) {
       f.SetResult(AsLong(Socket(o).wsAccept(f.Long(0), f.Bool(1))));
     }},
    {Interface_kxSocket, "wsGet", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) {
       // The caller's own variable receives the data: the bytes move in once.
       f.SetResult(AsBool(Socket(o).wsGet(f.VariantArgument(0), f.Long(1), f.Bool(2))));
     }},
    {Interface_kxSocket, "FlushBuffer", MemberKind::kMethod,
     [](RefCounted& o, CallFrame&) { Socket(o).FlushBuffer(); }},
    {Interface_kxSocket, "BufferExists", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) { f.SetResult(AsLong(Socket(o).BufferExists())); }},
    {Interface_kxSocket, "SaveBufferToFile", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) {
       f.SetResult(AsBool(Socket(o).SaveBufferToFile(f.String(0), f.Bool(1))));
     }},

    // _kxSocketEvent.
    {Interface_kxSocketEvent, "Opened", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) {
       // The adapters of this interface set no result, so the frame's result stays an empty
       // Variant. Texts are handed over as the frame's own strings, and a change to one reaches
       // the caller only if the parameter is by reference.
       Sink(o).Opened(f.String(0), f.Long(1), f.String(2), f.Long(3), f.Bool(4));
     }},
    {Interface_kxSocketEvent, "Closed", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) {
       Sink(o).Closed(f.String(0), f.Long(1), f.Bool(2), f.Bool(3), f.Bool(4));
     }},
    {Interface_kxSocketEvent, "Error", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) { Sink(o).Error(f.Long(0), f.String(1)); }},
    {Interface_kxSocketEvent, "AcceptConnection", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) {
       Sink(o).AcceptConnection(f.String(0), f.Long(1), f.Long(2));
     }},
    {Interface_kxSocketEvent, "DNSLookUpStarted", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) { Sink(o).DNSLookUpStarted(f.String(0), f.Bool(1)); }},
    {Interface_kxSocketEvent, "DNSLookUpDone", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) {
       Sink(o).DNSLookUpDone(f.String(0), f.Bool(1), f.String(2), f.Bool(3), f.Long(4),
                             f.String(5));
     }},
    {Interface_kxSocketEvent, "StateChanged", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) {
       // Enumerations travel as Longs in the frame. The cast does no range check, so the number is
       // whatever the caller of the event passed.
       Sink(o).StateChanged(static_cast<kxSocketState>(f.Long(0)));
     }},
    {Interface_kxSocketEvent, "SocketChanged", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) { Sink(o).SocketChanged(f.Long(0), f.Long(1)); }},
    {Interface_kxSocketEvent, "DataRead", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) {
       // The third argument is pointer-sized but travels as a Double, which holds whole numbers
       // exactly up to 2 to the power 53; 3000000000 would not fit a Long. The cast drops any
       // fraction. The array comes through VariantArgument, so a by-reference caller's own array
       // is used and any other is first copied into the frame.
       Sink(o).DataRead(f.Long(0), static_cast<kxSocketReadDataEnum>(f.Long(1)),
                        static_cast<intptr_t>(f.Double(2)), f.VariantArgument(3).array(),
                        f.Bool(4));
     }},
    {Interface_kxSocketEvent, "Binded", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) { Sink(o).Binded(f.Long(0), f.Bool(1)); }},
    {Interface_kxSocketEvent, "thiskxSocket", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) {
       // The pointer form of the cast gives null both for Nothing and for an object that is not a
       // kxSocket, so the sink can be handed null.
       Sink(o).thiskxSocket(dynamic_cast<kxSocket*>(f.Object(0)));
     }},

    // _kxDNS.
    KX_PROPERTY(Interface_kxDNS, Resolver, TimeOut, AsLong, Long),
    {Interface_kxDNS, "CancelDNS", MemberKind::kMethod,
     [](RefCounted& o, CallFrame&) { Resolver(o).CancelDNS(); }},
    {Interface_kxDNS, "DNS", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) {
       // The trimmed host goes back to a caller who passed a reference.
       Resolver(o).DNS(f.String(0), DNSNotifyTargetOf(f.Object(1)), f.Bool(2), f.Long(3));
     }},
    {Interface_kxDNS, "IsIPAddress", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) {
       f.SetResult(AsBool(Resolver(o).IsIPAddress(f.String(0))));
     }},

    // _kxDNSNotify.
    {Interface_kxDNSNotify, "DNSNotify", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) {
       // Named arguments have been turned into positions by now, so each index is the parameter's
       // place in the type library's list. Reordering that list without these indices would hand
       // values to the wrong parameters.
       Notify(o).DNSNotify(f.Long(0), f.String(1), f.String(2), f.String(3), f.String(4), f.Bool(5),
                           f.Bool(6), f.Long(7), f.String(8), f.Long(9), f.Long(10));
     }},

    // _kxSubclass.
    {Interface_kxSubclass, "WindowProc", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) {
       // The four arguments and the answer all cross as 32-bit Longs.
       f.SetResult(AsLong(Subclass(o).WindowProc(f.Long(0), f.Long(1), f.Long(2), f.Long(3))));
     }},

    // _kxWinsockInfo.
    KX_GET(Interface_kxWinsockInfo, Info, WinsockStarted, AsBool),
    KX_GET(Interface_kxWinsockInfo, Info, WinsockDescription, AsText),
    KX_GET(Interface_kxWinsockInfo, Info, WinsockSystemStatus, AsText),
    KX_GET(Interface_kxWinsockInfo, Info, WinsockLibrary, AsText),
    KX_GET(Interface_kxWinsockInfo, Info, MessageHandle, AsLong),
    KX_GET(Interface_kxWinsockInfo, Info, VersionMajor, AsLong),
    KX_GET(Interface_kxWinsockInfo, Info, VersionMinor, AsLong),
    KX_GET(Interface_kxWinsockInfo, Info, MaximumSockets, AsLong),
    KX_GET(Interface_kxWinsockInfo, Info, MaximumUDPData, AsLong),
    {Interface_kxWinsockInfo, "GetLocalIP", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) { f.SetResult(AsText(Info(o).GetLocalIP())); }},
    {Interface_kxWinsockInfo, "GetLocalMachineName", MemberKind::kMethod,
     [](RefCounted& o, CallFrame& f) { f.SetResult(AsText(Info(o).GetLocalMachineName())); }},
};

#undef KX_SOCKET_PROPERTY
#undef KX_SOCKET_GET
#undef KX_PROPERTY
#undef KX_LET
#undef KX_GET

// Built once, on the first call; the language makes that initialisation thread-safe, and the map
// is only read afterwards, so look-ups need no lock. It is allocated and never deleted, which
// keeps it usable while other static objects are being destroyed.
const std::unordered_map<const MemberInfo*, Adapter>& AdapterMap() {
  static const auto* const kMap = [] {
    auto* map = new std::unordered_map<const MemberInfo*, Adapter>;
    for (const AdapterEntry& entry : kAdapters) {
      // The keys are addresses of these records, so interface() must return the same table each
      // time and its member list must not be moved or rebuilt later.
      for (const MemberInfo& member : entry.interface().members) {
        // The kind separates records that share a name: "LocalPort" matches one get and one let
        // record, and each is paired with its own function. A table entry that matches no record
        // adds nothing and raises no error.
        if (member.kind == entry.kind && NamesEqual(member.name, entry.name)) {
          map->emplace(&member, entry.adapter);
        }
      }
    }
    return map;
  }();
  return *kMap;
}

}  // namespace

// The record's address already identifies the interface it belongs to, so the class and the
// interface are not consulted. Pass the type library's own record: a copy has another address and
// would give null.
Adapter FindAdapter(const ClassInfo&, const InterfaceInfo&, const MemberInfo& member) {
  const auto& map = AdapterMap();
  auto it = map.find(&member);
  return it == map.end() ? nullptr : it->second;
}

}  // namespace KorvexLib

/*
 * Calls a host object's handlers by name when the library raises an event or a DNS notification.
 * Each forwarder method packs its arguments into Variants and passes them to Raise, which keeps
 * both objects alive; RaiseByName then chooses what goes by reference, and MemberNameCache::Call
 * finds the dispid and invokes it. A host object has one forwarder, made on first use and owned by
 * it, which serves socket events and DNS notifications alike. Its name cache is also used by
 * SocketEventSource, so a name is looked up once whichever way the call comes.
 */
#include "automation/late_bound_object.h"

#include <vector>

#include "automation/dispatch.h"

namespace KorvexLib {

// Returns the slot itself, not a copy, so that LateBoundForwarder::Of can fill it in place.
struct LateBoundAccess {
  static Ref<RefCounted>& Forwarder(LateBoundObject& object) { return object.forwarder_; }
};

LateBoundObject::LateBoundObject() = default;

// Someone else may still hold the forwarder, so it is told that its owner is gone; Raise tests
// owner_ before using it.
LateBoundObject::~LateBoundObject() {
  if (auto* forwarder = static_cast<LateBoundForwarder*>(forwarder_.get())) forwarder->OwnerGone();
}

// Looks a name up on first use and remembers the outcome, including a failure. An object without a
// handler for some event is therefore asked once, and a member it gains later under that name is
// not noticed by this cache.
InvokeStatus MemberNameCache::Call(RefCounted& object, std::string_view name,
                                   std::span<const Variant> arguments) {
  auto [it, inserted] = dispids_.try_emplace(std::string(name), kMissingMember);
  if (inserted) {
    int32_t dispid = 0;
    // Widens character by character, which is right only for ASCII names, such as the event names
    // passed in this code.
    std::u16string wide(name.begin(), name.end());
    if (GetIDsOfNames(object, wide, &dispid) == S_OK) it->second = dispid;
  }
  // A missing handler is no error: the call ends with a default status and nothing is invoked.
  if (it->second == kMissingMember) return {};
  // The object stays alive for the call, even if the call releases the last reference.
  Ref<RefCounted> hold(&object);
  return Invoke(object, it->second, kInvokeMethod, arguments, {}, nullptr);
}

// The interface only tells which parameters are by reference; the dispid comes from the object
// itself. If the interface has no member of this name, nothing is wrapped. The values are used up:
// those not wrapped are moved out, and the wrapped ones are pointed to, so the span must outlive
// the call.
InvokeStatus RaiseByName(RefCounted& object, MemberNameCache& cache, const InterfaceInfo& interface,
                         std::string_view name, std::span<Variant> values) {
  const MemberInfo* member = nullptr;
  for (const MemberInfo& candidate : interface.members) {
    if (NamesEqual(candidate.name, name)) member = &candidate;
  }
  std::vector<Variant> arguments;
  arguments.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Values beyond the declared parameters go by value.
    const bool by_ref = member && i < member->params.size() && member->params[i].by_ref;
    // A value that already is a reference (a lent array shared by several sinks) is
    // passed as it is.
    const bool wrap = by_ref && !values[i].IsByRef();
    // What the handler writes to a wrapped argument lands in the caller's values[i]. For the lent
    // array from SocketEventSource::DataRead, index 3, wrap is false and the existing reference is
    // moved along.
    arguments.push_back(wrap ? Variant::ByRef(&values[i]) : std::move(values[i]));
  }
  return cache.Call(object, name, arguments);
}

// The owner holds the forwarder, while the link back does not keep the owner alive; otherwise the
// two would hold each other forever.
LateBoundForwarder& LateBoundForwarder::Of(LateBoundObject& owner) {
  Ref<RefCounted>& slot = LateBoundAccess::Forwarder(owner);
  if (!slot) slot = Ref<RefCounted>(new LateBoundForwarder(owner));
  return static_cast<LateBoundForwarder&>(*slot);
}

// Declaring self before owner matters on the way out: owner is released first, and if that
// destroys the host object, its destructor can still reach a live forwarder.
void LateBoundForwarder::Raise(const InterfaceInfo& interface, std::string_view name,
                               std::span<Variant> values) {
  // Both stay alive for the call: the owner may drop its last reference inside it, and
  // the forwarder goes with the owner.
  Ref<RefCounted> self(this);
  // An event that arrives after the host object has gone is dropped silently.
  if (!owner_) return;
  Ref<RefCounted> owner(owner_);
  (void)RaiseByName(*owner, names_, interface, name, values);
}

using V = EventValues;

void LateBoundForwarder::Opened(const std::u16string& RemotePeer, int32_t RemotePort,
                                const std::u16string& LocalPeer, int32_t LocalPort,
                                VariantBool bFromListen) {
  // The array lives on the stack until Raise returns, which keeps arguments wrapped by reference
  // valid throughout the call.
  Variant values[] = {V::Text(RemotePeer), V::Long(RemotePort), V::Text(LocalPeer),
                      V::Long(LocalPort), V::Bool(bFromListen)};
  Raise(Interface_kxSocketEvent(), "Opened", values);
}

void LateBoundForwarder::Closed(const std::u16string& RemotePeer, int32_t RemotePort,
                                VariantBool bRemoteClosure, VariantBool bGrace,
                                VariantBool bKeptData) {
  Variant values[] = {V::Text(RemotePeer), V::Long(RemotePort), V::Bool(bRemoteClosure),
                      V::Bool(bGrace), V::Bool(bKeptData)};
  Raise(Interface_kxSocketEvent(), "Closed", values);
}

void LateBoundForwarder::Error(int32_t ErrorCode, const std::u16string& ErrorString) {
  Variant values[] = {V::Long(ErrorCode), V::Text(ErrorString)};
  Raise(Interface_kxSocketEvent(), "Error", values);
}

void LateBoundForwarder::AcceptConnection(const std::u16string& RemotePeer, int32_t RemotePort,
                                          int32_t SocketID) {
  Variant values[] = {V::Text(RemotePeer), V::Long(RemotePort), V::Long(SocketID)};
  Raise(Interface_kxSocketEvent(), "AcceptConnection", values);
}

void LateBoundForwarder::DNSLookUpStarted(const std::u16string& Host, VariantBool bIsHost) {
  Variant values[] = {V::Text(Host), V::Bool(bIsHost)};
  Raise(Interface_kxSocketEvent(), "DNSLookUpStarted", values);
}

void LateBoundForwarder::DNSLookUpDone(const std::u16string& Host, VariantBool bIsHost,
                                       const std::u16string& PassedHost, VariantBool bError,
                                       int32_t ErrorCode, const std::u16string& ErrorCodeMessage) {
  Variant values[] = {V::Text(Host),   V::Bool(bIsHost),   V::Text(PassedHost),
                      V::Bool(bError), V::Long(ErrorCode), V::Text(ErrorCodeMessage)};
  Raise(Interface_kxSocketEvent(), "DNSLookUpDone", values);
}

void LateBoundForwarder::StateChanged(kxSocketState NewState) {
  Variant values[] = {V::Long(NewState)};
  Raise(Interface_kxSocketEvent(), "StateChanged", values);
}

void LateBoundForwarder::SocketChanged(int32_t NewHandle, int32_t SelfPtr) {
  Variant values[] = {V::Long(NewHandle), V::Long(SelfPtr)};
  Raise(Interface_kxSocketEvent(), "SocketChanged", values);
}

void LateBoundForwarder::DataRead(int32_t BufferLen, kxSocketReadDataEnum Buffered,
                                  intptr_t DataPtr, SafeArray& Data, VariantBool IsOOB) {
  // The fourth value starts empty and is filled through values[3] below, so that index must follow
  // if the argument order changes. The lender is declared after the array and so is destroyed
  // before it.
  Variant values[] = {V::Long(BufferLen), V::Long(Buffered),
                      Variant::FromR8(static_cast<double>(DataPtr)), Variant(), V::Bool(IsOOB)};
  // The bytes are lent by reference, never copied into the argument.
  LentByteArray lent(Data, values[3]);
  Raise(Interface_kxSocketEvent(), "DataRead", values);
}

void LateBoundForwarder::Binded(int32_t Port, VariantBool bRemote) {
  Variant values[] = {V::Long(Port), V::Bool(bRemote)};
  Raise(Interface_kxSocketEvent(), "Binded", values);
}

void LateBoundForwarder::thiskxSocket(kxSocket* ido) {
  // The Variant is built from a counted reference, so the socket stays alive while the handler
  // runs.
  Variant values[] = {Variant::FromDispatch(Ref<RefCounted>(ido))};
  Raise(Interface_kxSocketEvent(), "thiskxSocket", values);
}

void LateBoundForwarder::DNSNotify(int32_t TaskHandle, const std::u16string& HostPassed,
                                   const std::u16string& HostIP, const std::u16string& HostName,
                                   const std::u16string& HostAlias, VariantBool AbortedTask,
                                   VariantBool Error, int32_t ErrorCode,
                                   const std::u16string& ErrorCodeMessage, int32_t TimeTaken,
                                   int32_t hTag) {
  // Eleven values in the order of the interface's parameters; this is the one call here that takes
  // its by-reference flags from the DNS interface.
  Variant values[] = {V::Long(TaskHandle), V::Text(HostPassed), V::Text(HostIP),
                      V::Text(HostName),   V::Text(HostAlias),  V::Bool(AbortedTask),
                      V::Bool(Error),      V::Long(ErrorCode),  V::Text(ErrorCodeMessage),
                      V::Long(TimeTaken),  V::Long(hTag)};
  Raise(Interface_kxDNSNotify(), "DNSNotify", values);
}

// The host test comes first, so a host object is reached through its forwarder. That pointer is
// not counted: it is good only while the host object, or another reference to the forwarder,
// lives. A null object gives null, as dynamic_cast does.
_kxSocketEvent* SocketEventSinkOf(RefCounted* object) {
  if (auto* host = dynamic_cast<LateBoundObject*>(object)) return &LateBoundForwarder::Of(*host);
  return dynamic_cast<_kxSocketEvent*>(object);
}

_kxDNSNotify* DNSNotifyTargetOf(RefCounted* object) {
  // The same forwarder as for socket events, seen through its other interface, so both share one
  // name cache.
  if (auto* host = dynamic_cast<LateBoundObject*>(object)) return &LateBoundForwarder::Of(*host);
  return dynamic_cast<_kxDNSNotify*>(object);
}

}  // namespace KorvexLib

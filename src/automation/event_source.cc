/*
 * Lets several sinks receive one socket's events by member name. Advise checks the object and the
 * sink, then adds a connection to the socket's SocketEventSource, creating that source for the
 * first sink; the cookie it returns is what Unadvise later needs. When the socket raises an event,
 * the matching method hands Raise a lambda that builds the arguments, and Raise calls the
 * connected sinks in turn through RaiseByName. Sinks may advise or unadvise from inside an event,
 * so Raise works on a snapshot of the connections.
 */
#include "automation/event_source.h"

#include <array>

#include "automation/dispatch.h"
#include "platform/client_exception.h"
#include "platform/object_table.h"

namespace KorvexLib {
namespace {

// Shared by the sources on a thread, so two sockets there do not hand out the same cookie until
// the counter wraps.
thread_local uint32_t t_last_cookie = 0;

// The id must lead back to this very object, not merely to some live one; callers turn a mismatch
// into RPC_E_WRONG_THREAD.
bool OnOwnThread(const RefCounted& object) { return FindLiveObject(object.object_id()) == &object; }

// Whether a sink can take the socket's events by name: a host object, or a library
// object whose class implements the sink interface.
bool CanTakeSocketEvents(RefCounted& sink) {
  // A host object is accepted without asking which handlers it has: an event it has no member for
  // is skipped at call time by MemberNameCache::Call.
  if (dynamic_cast<LateBoundObject*>(&sink)) return true;
  const ClassInfo* info = ClassOf(sink);
  if (!info) return false;
  for (const ClassInterface& entry : info->interfaces) {
    // Source entries do not count, since a class that raises these events does not thereby receive
    // them.
    if (!entry.is_source && entry.interface == &Interface_kxSocketEvent()) return true;
  }
  return false;
}

// Sets *socket only on S_OK. The thread test runs on the object as passed in, before a view is
// unwrapped to the socket behind it.
HRESULT FindSource(RefCounted& object, const Guid& source_iid, kxSocket** socket) {
  if (!OnOwnThread(object)) return RPC_E_WRONG_THREAD;
  RefCounted* target = UnwrapView(&object);
  auto* as_socket = dynamic_cast<kxSocket*>(target);
  if (!as_socket || source_iid != kIid__kxSocket) return E_NOINTERFACE;
  *socket = as_socket;
  return S_OK;
}

}  // namespace

// The same sink may be advised twice: it then has two cookies and hears each event twice.
uint32_t SocketEventSource::Advise(Ref<RefCounted> sink) {
  uint32_t cookie = ++t_last_cookie;
  // After 0xFFFFFFFF the first increment gives 0 and the second gives 1.
  if (cookie == 0) cookie = ++t_last_cookie;  // never 0, even after wrapping
  connections_.push_back(std::make_shared<Connection>(Connection{cookie, std::move(sink), {}}));
  return cookie;
}

bool SocketEventSource::Unadvise(uint32_t cookie) {
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if ((*it)->cookie == cookie) {
      // This drops the list's strong reference. A Raise in progress holds only weak ones to the
      // sinks it has not reached, so they expire here.
      connections_.erase(it);
      return true;
    }
  }
  return false;
}

// With sinks A, B and C, if A unadvises B during its call, B's weak pointer no longer locks and C
// is called next.
template <typename MakeValues>
void SocketEventSource::Raise(std::string_view name, MakeValues&& make_values) {
  // A sink may make the socket let go of this source in the middle of the loop.
  Ref<RefCounted> self(this);
  // A snapshot: sinks advised inside this event wait for the next one.
  std::vector<std::weak_ptr<Connection>> snapshot(connections_.begin(), connections_.end());
  for (const std::weak_ptr<Connection>& weak : snapshot) {
    // The lock also keeps the connection's name cache alive when a sink unadvises itself during
    // its own call.
    std::shared_ptr<Connection> connection = weak.lock();
    if (!connection) continue;  // unadvised by an earlier sink
    Ref<RefCounted> sink = connection->sink;
    // A host object's names are resolved once for the object, whichever socket calls.
    auto* host = dynamic_cast<LateBoundObject*>(sink.get());
    MemberNameCache& names = host ? LateBoundForwarder::Of(*host).names() : connection->names;
    // Each sink's failure stops at its own call, so the sinks after it still hear.
    CallClient([&] {
      // RaiseByName moves values out of this array, so a set already used could not serve the next
      // sink.
      auto values = make_values();
      (void)RaiseByName(*sink, names, Interface__kxSocket(), name, values);
    });
  }
}

using V = EventValues;

void SocketEventSource::Opened(const std::u16string& RemotePeer, int32_t RemotePort,
                               const std::u16string& LocalPeer, int32_t LocalPort,
                               VariantBool bFromListen) {
  // The array must follow the parameter order of the source interface's member, because
  // RaiseByName pairs values and parameters by index.
  Raise("Opened", [&] {
    return std::array{V::Text(RemotePeer), V::Long(RemotePort), V::Text(LocalPeer),
                      V::Long(LocalPort), V::Bool(bFromListen)};
  });
}

void SocketEventSource::Closed(const std::u16string& RemotePeer, int32_t RemotePort,
                               VariantBool bRemoteClosure, VariantBool bGrace,
                               VariantBool bKeptData) {
  Raise("Closed", [&] {
    return std::array{V::Text(RemotePeer), V::Long(RemotePort), V::Bool(bRemoteClosure),
                      V::Bool(bGrace), V::Bool(bKeptData)};
  });
}

void SocketEventSource::Error(int32_t ErrorCode, const std::u16string& ErrorString) {
  Raise("Error", [&] { return std::array{V::Long(ErrorCode), V::Text(ErrorString)}; });
}

void SocketEventSource::AcceptConnection(const std::u16string& RemotePeer, int32_t RemotePort,
                                         int32_t SocketID) {
  Raise("AcceptConnection", [&] {
    return std::array{V::Text(RemotePeer), V::Long(RemotePort), V::Long(SocketID)};
  });
}

void SocketEventSource::DNSLookUpStarted(const std::u16string& Host, VariantBool bIsHost) {
  Raise("DNSLookUpStarted", [&] { return std::array{V::Text(Host), V::Bool(bIsHost)}; });
}

void SocketEventSource::DNSLookUpDone(const std::u16string& Host, VariantBool bIsHost,
                                      const std::u16string& PassedHost, VariantBool bError,
                                      int32_t ErrorCode, const std::u16string& ErrorCodeMessage) {
  Raise("DNSLookUpDone", [&] {
    return std::array{V::Text(Host),   V::Bool(bIsHost),   V::Text(PassedHost),
                      V::Bool(bError), V::Long(ErrorCode), V::Text(ErrorCodeMessage)};
  });
}

void SocketEventSource::StateChanged(kxSocketState NewState) {
  Raise("StateChanged", [&] { return std::array{V::Long(NewState)}; });
}

void SocketEventSource::SocketChanged(int32_t NewHandle, int32_t SelfPtr) {
  Raise("SocketChanged", [&] { return std::array{V::Long(NewHandle), V::Long(SelfPtr)}; });
}

void SocketEventSource::DataRead(int32_t BufferLen, kxSocketReadDataEnum Buffered, intptr_t DataPtr,
                                 SafeArray& Data, VariantBool IsOOB) {
  // One array for every sink, lent by reference: the bytes are never copied.
  Variant lent_slot;
  // Declared after the slot it lends into, so it is destroyed first, while the slot still exists.
  LentByteArray lent(Data, lent_slot);
  Raise("DataRead", [&] {
    // The data argument is already a reference, so RaiseByName does not wrap it again. DataPtr
    // travels as a double, which is exact for integers up to 2^53.
    return std::array{V::Long(BufferLen), V::Long(Buffered),
                      Variant::FromR8(static_cast<double>(DataPtr)), Variant::ByRef(&lent_slot),
                      V::Bool(IsOOB)};
  });
}

void SocketEventSource::Binded(int32_t Port, VariantBool bRemote) {
  Raise("Binded", [&] { return std::array{V::Long(Port), V::Bool(bRemote)}; });
}

HRESULT Advise(RefCounted& object, const Guid& source_iid, const Ref<RefCounted>& sink,
               uint32_t* cookie) {
  // The cookie is cleared before the other checks, so a failed call leaves 0, a value no
  // connection has.
  if (!cookie) return E_POINTER;
  *cookie = 0;
  kxSocket* socket = nullptr;
  if (HRESULT code = FindSource(object, source_iid, &socket); code != S_OK) return code;
  if (!sink) return E_POINTER;
  // The connection keeps the object behind a view, and the thread and interface checks apply to
  // that object too.
  RefCounted* target = UnwrapView(sink.get());
  if (!OnOwnThread(*target)) return RPC_E_WRONG_THREAD;
  if (!CanTakeSocketEvents(*target)) return CONNECT_E_CANNOTCONNECT;
  // Null when the socket has no receiver yet or has one of another type; later sinks join the
  // source found here.
  Ref<SocketEventSource> source(dynamic_cast<SocketEventSource*>(socket->AdvisedEvents()));
  if (!source) {
    source = SocketEventSource::Create();
    socket->SetAdvisedEvents(source);
  }
  *cookie = source->Advise(Ref<RefCounted>(target));
  return S_OK;
}

HRESULT Unadvise(RefCounted& object, const Guid& source_iid, uint32_t cookie) {
  kxSocket* socket = nullptr;
  if (HRESULT code = FindSource(object, source_iid, &socket); code != S_OK) return code;
  auto* source = dynamic_cast<SocketEventSource*>(socket->AdvisedEvents());
  // The source stays on the socket after its last connection goes, and then raises to nobody.
  if (!source || !source->Unadvise(cookie)) return CONNECT_E_NOCONNECTION;
  return S_OK;
}

}  // namespace KorvexLib

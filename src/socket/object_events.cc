// The socket object: construction and destruction, its state, its event sink and the
// reporting of errors.
#include <korvex/kx_socket.h>

#include "platform/last_error.h"
#include "platform/object_table.h"
#include "platform/winsock_codes.h"
#include "runtime/handle_registry.h"
#include "runtime/library.h"
#include "runtime/owner_thread.h"
#include "runtime/winsock_error_text.h"
#include "socket/socket_internal.h"
#include "socket/socks_session.h"

namespace KorvexLib {
namespace {

// Carries a socket object from creation to destruction and directs its state changes and errors to
// one sink. By default that sink is the object itself, whose event methods pass each call to the
// attached handler and then to the advised receiver. Handlers may call back into the socket, so a
// state change is announced first and stored only if no nested change was stored meanwhile. The
// last release runs the close with its events before the object is deleted. Values that belong to
// one socket but live on the shared message window go under names made by Key and must be removed
// there.
constexpr int32_t kResolverTimeOut = 50;

}  // namespace

Ref<kxSocketEvent> kxSocketEvent::Create() { return Ref<kxSocketEvent>(new kxSocketEvent); }

Ref<kxSocket> kxSocket::Create() { return Ref<kxSocket>(new kxSocket); }

kxSocket::kxSocket() : impl_(std::make_unique<Impl>(*this)) {
  impl_->ChangeState(Sck_Closed);
  impl_->SetEventInterface(nullptr);
  impl_->Resolver_ = kxDNS::Create();
  impl_->Resolver_->TimeOut(kResolverTimeOut);
}

// The close and its events run while the object is still whole; a client that takes a
// new reference from inside them keeps the object alive, and it is destroyed only once
// no reference remains.
void kxSocket::OnLastRelease() {
  KORVEX_OWNER_THREAD_ONLY();  // dropping the last reference is a call too
  if (impl_->is_dying_) {
    delete this;
    return;
  }
  impl_->is_dying_ = true;
  AddRef();
  impl_->CloseConnection(kFalse, 0);
  impl_->CancelPendingOpen();
  Release();
}

kxSocket::~kxSocket() {
  Impl& s = *impl_;
  s.CloseConnection(kFalse, 0);
  s.StopTimeouts();
  s.CancelPendingOpen();
  s.Resolver_.Reset();
  s.EventSink_ = {};
  s.ClearTimeoutMarks();
}

kxSocket::Impl::Impl(kxSocket& owner) : owner_(owner) {}

std::string kxSocket::Impl::Key(std::string_view suffix) const {
  return InstanceKeyName(owner_, suffix);
}

void kxSocket::SetEventInterface(_kxSocketEvent* sink) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->SetEventInterface(sink);
}

void kxSocket::Impl::SetEventInterface(_kxSocketEvent* sink) {
  if (SocketHandle_ != -1) return;
  if (!sink) sink = &owner_;
  auto* object = dynamic_cast<RefCounted*>(sink);
  EventSink_ = {sink, object && object != &owner_ ? object->object_id() : 0};
}

void kxSocket::UseEvents(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->UseEvents_ = value;
}

_kxSocketEvent* kxSocket::Impl::GetEventSink() {
  if (!EventSink_.pointer) return nullptr;
  if (EventSink_.object_id != 0 && !FindLiveObject(EventSink_.object_id)) return nullptr;
  _kxSocketEvent* sink = EventSink_.pointer;
  // Whatever thiskxSocket does, the event itself is still delivered.
  CallClient([&] { sink->thiskxSocket(&owner_); });
  if (EventSink_.pointer != sink) return nullptr;  // the announcement changed the sink
  return sink;
}

std::u16string kxSocket::StateDescription() const {
  KORVEX_OWNER_THREAD_ONLY();
  static const char16_t* const kTexts[] = {
      u"Closed",   u"Open",      u"Listening", u"Connection Pending", u"Resolving Host",
      u"Resolved Host", u"Connecting", u"Connected", u"Closing",    u"Error"};
  intptr_t entering = GetWindowMark(impl_->Key("#ns"));
  intptr_t state = entering != 0 ? entering : static_cast<intptr_t>(impl_->State_);
  return state >= 0 && state <= 9 ? kTexts[state] : u"";
}

void kxSocket::Impl::ChangeState(kxSocketState NewState) {
  if (NewState == State_) return;
  if (!EventSink_.pointer) return;
  const Step change(state_changes_);
  std::string key = Key("#ns");
  SetWindowProp(WindowHandle(), key, NewState);
  Deliver([&](_kxSocketEvent& sink) { sink.StateChanged(NewState); });
  // A state set by a call made from inside the event stands, also one that came back to
  // the state this change started from (a close inside StateChanged(Sck_Connecting) ends
  // in Sck_Closed, which must not become Connecting afterwards).
  if (!change.Interrupted()) {
    State_ = NewState;
    ++state_changes_;
  }
  RemoveWindowProp(WindowHandle(), key);
}

int32_t kxSocket::Impl::ReportWinsockError(VariantBool report, int32_t code) {
  if (code == 0) code = WSAGetLastError();
  if (code == 0 || code == kWsaEWouldBlock) return 0;
  if (report == kTrue) {
    _kxSocketEvent* sink = GetEventSink();
    // A failure raised by the handler is swallowed here: the code is what counts.
    if (sink) {
      try {
        sink->Error(code, WinsockErrorText(code));
      } catch (...) {
      }
    }
  }
  return code;
}

void kxSocket::Impl::ReportSocketError(int32_t code) {
  Deliver([&](_kxSocketEvent& sink) { sink.Error(code, SocketErrorText(code)); });
}

void kxSocket::Impl::ReportError(int32_t code) {
  if (code >= kFirstOwnCode && code <= kLastOwnCode) {
    ReportSocketError(code);
  } else {
    ReportWinsockError(kTrue, code);
  }
}

void kxSocket::Impl::FailAndClose(int32_t code, CloseCause cause) {
  const Step step = TakeStep();
  ReportError(code);
  if (!step.Interrupted()) CloseConnection(cause.remote, cause.error);
}

int32_t LastFailure() {
  const int32_t code = WSAGetLastError();
  return code == kWsaEWouldBlock ? 0 : code;
}

void kxSocket::SetAdvisedEvents(Ref<RefCounted> receiver) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->advised_ = dynamic_cast<_kxSocketEvent*>(receiver.get());
  impl_->advised_holder_ = impl_->advised_ ? std::move(receiver) : nullptr;
}

// The socket's own sink: each event goes to the attached handler and then to the
// advised receiver while UseEvents is True; its thiskxSocket does nothing. The receiver
// is held across the call, since a handler may replace it.
void kxSocket::Opened(const std::u16string& RemotePeer, int32_t RemotePort,
                      const std::u16string& LocalPeer, int32_t LocalPort, VariantBool bFromListen) {
  KORVEX_OWNER_THREAD_ONLY();
  Impl& s = *impl_;
  if (!s.UseEvents_) return;
  if (s.events_.Opened) s.events_.Opened(RemotePeer, RemotePort, LocalPeer, LocalPort, bFromListen);
  Ref<RefCounted> hold = s.advised_holder_;
  if (s.advised_) s.advised_->Opened(RemotePeer, RemotePort, LocalPeer, LocalPort, bFromListen);
}

void kxSocket::Closed(const std::u16string& RemotePeer, int32_t RemotePort,
                      VariantBool bRemoteClosure, VariantBool bGrace, VariantBool bKeptData) {
  KORVEX_OWNER_THREAD_ONLY();
  Impl& s = *impl_;
  if (!s.UseEvents_) return;
  if (s.events_.Closed) s.events_.Closed(RemotePeer, RemotePort, bRemoteClosure, bGrace, bKeptData);
  Ref<RefCounted> hold = s.advised_holder_;
  if (s.advised_) s.advised_->Closed(RemotePeer, RemotePort, bRemoteClosure, bGrace, bKeptData);
}

void kxSocket::Error(int32_t ErrorCode, const std::u16string& ErrorString) {
  KORVEX_OWNER_THREAD_ONLY();
  Impl& s = *impl_;
  if (!s.UseEvents_) return;
  if (s.events_.Error) s.events_.Error(ErrorCode, ErrorString);
  Ref<RefCounted> hold = s.advised_holder_;
  if (s.advised_) s.advised_->Error(ErrorCode, ErrorString);
}

void kxSocket::AcceptConnection(const std::u16string& RemotePeer, int32_t RemotePort,
                                int32_t SocketID) {
  KORVEX_OWNER_THREAD_ONLY();
  Impl& s = *impl_;
  if (!s.UseEvents_) return;
  if (s.events_.AcceptConnection) s.events_.AcceptConnection(RemotePeer, RemotePort, SocketID);
  Ref<RefCounted> hold = s.advised_holder_;
  if (s.advised_) s.advised_->AcceptConnection(RemotePeer, RemotePort, SocketID);
}

void kxSocket::DNSLookUpStarted(const std::u16string& Host, VariantBool bIsHost) {
  KORVEX_OWNER_THREAD_ONLY();
  Impl& s = *impl_;
  if (!s.UseEvents_) return;
  if (s.events_.DNSLookUpStarted) s.events_.DNSLookUpStarted(Host, bIsHost);
  Ref<RefCounted> hold = s.advised_holder_;
  if (s.advised_) s.advised_->DNSLookUpStarted(Host, bIsHost);
}

void kxSocket::DNSLookUpDone(const std::u16string& Host, VariantBool bIsHost,
                             const std::u16string& PassedHost, VariantBool bError,
                             int32_t ErrorCode, const std::u16string& ErrorCodeMessage) {
  KORVEX_OWNER_THREAD_ONLY();
  Impl& s = *impl_;
  if (!s.UseEvents_) return;
  if (s.events_.DNSLookUpDone) {
    s.events_.DNSLookUpDone(Host, bIsHost, PassedHost, bError, ErrorCode, ErrorCodeMessage);
  }
  Ref<RefCounted> hold = s.advised_holder_;
  if (s.advised_) {
    s.advised_->DNSLookUpDone(Host, bIsHost, PassedHost, bError, ErrorCode, ErrorCodeMessage);
  }
}

void kxSocket::StateChanged(kxSocketState NewState) {
  KORVEX_OWNER_THREAD_ONLY();
  Impl& s = *impl_;
  if (!s.UseEvents_) return;
  if (s.events_.StateChanged) s.events_.StateChanged(NewState);
  Ref<RefCounted> hold = s.advised_holder_;
  if (s.advised_) s.advised_->StateChanged(NewState);
}

void kxSocket::SocketChanged(int32_t NewHandle, int32_t SelfPtr) {
  KORVEX_OWNER_THREAD_ONLY();
  Impl& s = *impl_;
  if (!s.UseEvents_) return;
  if (s.events_.SocketChanged) s.events_.SocketChanged(NewHandle, SelfPtr);
  Ref<RefCounted> hold = s.advised_holder_;
  if (s.advised_) s.advised_->SocketChanged(NewHandle, SelfPtr);
}

void kxSocket::DataRead(int32_t BufferLen, kxSocketReadDataEnum Buffered, intptr_t DataPtr,
                        SafeArray& Data, VariantBool IsOOB) {
  KORVEX_OWNER_THREAD_ONLY();
  Impl& s = *impl_;
  if (!s.UseEvents_) return;
  if (s.events_.DataRead) s.events_.DataRead(BufferLen, Buffered, DataPtr, Data, IsOOB);
  Ref<RefCounted> hold = s.advised_holder_;
  if (s.advised_) s.advised_->DataRead(BufferLen, Buffered, DataPtr, Data, IsOOB);
}

void kxSocket::Binded(int32_t Port, VariantBool bRemote) {
  KORVEX_OWNER_THREAD_ONLY();
  Impl& s = *impl_;
  if (!s.UseEvents_) return;
  if (s.events_.Binded) s.events_.Binded(Port, bRemote);
  Ref<RefCounted> hold = s.advised_holder_;
  if (s.advised_) s.advised_->Binded(Port, bRemote);
}

void kxSocket::thiskxSocket(kxSocket*) {
  KORVEX_OWNER_THREAD_ONLY();
}

kxSocketEvents& kxSocket::Events() { return impl_->events_; }
RefCounted* kxSocket::AdvisedEvents() const { return impl_->advised_holder_.get(); }
kxSocketState kxSocket::State() const { return impl_->State_; }
VariantBool kxSocket::UseEvents() const { return impl_->UseEvents_; }

}  // namespace KorvexLib

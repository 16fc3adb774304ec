// The plain properties and the SOCKS settings: their state rules and clamps.
#include <korvex/kx_socket.h>

#include "runtime/address_helpers.h"
#include "runtime/handle_registry.h"
#include "runtime/library.h"
#include "runtime/owner_thread.h"
#include "socket/socket_internal.h"

namespace KorvexLib {
namespace {

// Ports are fixed while the socket is open, listening, connecting or connected.
bool PortsLocked(kxSocketState state) {
  return state == Sck_Open || state == Sck_Listening || state == Sck_Connecting ||
         state == Sck_Connected;
}

}  // namespace

void kxSocket::LocalPort(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (PortsLocked(State_)) return;
  LocalPort_ = ClampPort(value, 0);
}

void kxSocket::RemotePort(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (PortsLocked(State_)) return;
  RemotePort_ = ClampPort(value, 1);
}

void kxSocket::RemotePeer(const std::u16string& value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (value == RemotePeer_) return;
  RemotePeer_ = value;
  RemoteIP_ = IsHostName(value) ? u"" : value;
}

void kxSocket::UseByteCount(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  UseByteCount_ = value;
}

void kxSocket::UseBuffer(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  UseBuffer_ = value;
}

void kxSocket::UseSocketOptionInheritance(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  UseSocketOptionInheritance_ = value;
}

int32_t kxSocket::DNSTimeout() const {
  KORVEX_OWNER_THREAD_ONLY();
  return Resolver_ ? Resolver_->TimeOut() : 0;
}

void kxSocket::DNSTimeout(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (Resolver_) Resolver_->TimeOut(value);
}

void kxSocket::Protocol(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (value == Protocol_) return;
  Ref<kxSocket> self(this);
  ClientCallScope client_call;
  // A close under way further up the stack finishes by itself.
  if (SocketHandle_ != -1 && close_phase_ != ClosePhase::kTearingDown) {
    CloseConnection(kFalse, 0);
    // What the client opened from inside the close's events stands, with its protocol.
    if (SocketHandle_ != -1 || State_ != Sck_Closed) return;
  }
  Protocol_ = value;
}

void kxSocket::UseSOCKS(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (SocketHandle_ != -1 || ProxySessionActive()) return;
  UseSOCKS_ = value;
}

void kxSocket::SOCKSHost(const std::u16string& value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (ProxySessionActive() || value == SOCKSHost_) return;
  SOCKSHost_ = value;
  // A name is looked up at the next wsOpen; an address needs no look-up.
  SOCKSHostIP_ = IsHostName(value) ? u"" : value;
}

void kxSocket::SOCKSPort(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (ProxySessionActive()) return;
  SOCKSPort_ = ClampPort(value, 1);
}

void kxSocket::SOCKSProtocol(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (!ProxySessionActive()) SOCKSProtocol_ = value;
}

void kxSocket::SOCKSMethod(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (!ProxySessionActive()) SOCKSMethod_ = value;
}

void kxSocket::SOCKSUserName(const std::u16string& value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (ProxySessionActive()) return;
  if (value != SOCKSUserName_) SOCKSUserName_ = value;
  SOCKSAuthenticate_ = !SOCKSUserName_.empty() && !SOCKSPassWord_.empty() ? kTrue : kFalse;
}

void kxSocket::SOCKSPassWord(const std::u16string& value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (ProxySessionActive()) return;
  if (value != SOCKSPassWord_) SOCKSPassWord_ = value;
  SOCKSAuthenticate_ = !SOCKSUserName_.empty() && !SOCKSPassWord_.empty() ? kTrue : kFalse;
}

void kxSocket::SOCKSRemoteDNS(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (!ProxySessionActive()) SOCKSRemoteDNS_ = value;
}

void kxSocket::AcceptQueue(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  OptionSet_.AcceptQueue = value < 1 ? 1 : value;
}

}  // namespace KorvexLib

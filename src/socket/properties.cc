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

int32_t kxSocket::LocalPort() const { return impl_->LocalPort_; }

void kxSocket::LocalPort(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (PortsLocked(impl_->State_)) return;
  impl_->LocalPort_ = ClampPort(value, 0);
}

int32_t kxSocket::RemotePort() const { return impl_->RemotePort_; }

void kxSocket::RemotePort(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (PortsLocked(impl_->State_)) return;
  impl_->RemotePort_ = ClampPort(value, 1);
}

std::u16string kxSocket::RemotePeer() const { return impl_->RemotePeer_; }

void kxSocket::RemotePeer(const std::u16string& value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (value == impl_->RemotePeer_) return;
  impl_->RemotePeer_ = value;
  impl_->RemoteIP_ = AddressTextOfLiteral(value);
}

VariantBool kxSocket::UseByteCount() const { return impl_->UseByteCount_; }

void kxSocket::UseByteCount(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->UseByteCount_ = value;
}

VariantBool kxSocket::UseBuffer() const { return impl_->UseBuffer_; }

void kxSocket::UseBuffer(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->UseBuffer_ = value;
}

VariantBool kxSocket::UseSocketOptionInheritance() const {
  return impl_->UseSocketOptionInheritance_;
}

void kxSocket::UseSocketOptionInheritance(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->UseSocketOptionInheritance_ = value;
}

int32_t kxSocket::DNSTimeout() const {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->Resolver_ ? impl_->Resolver_->TimeOut() : 0;
}

void kxSocket::DNSTimeout(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (impl_->Resolver_) impl_->Resolver_->TimeOut(value);
}

int32_t kxSocket::Protocol() const { return impl_->Protocol_; }

void kxSocket::Protocol(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->Protocol(value);
}

void kxSocket::Impl::Protocol(int32_t value) {
  if (value == Protocol_) return;
  Ref<kxSocket> self(&owner_);
  ClientCallScope client_call;
  // A close under way further up the stack finishes by itself.
  if (SocketHandle_ != -1 && close_phase_ != ClosePhase::kTearingDown) {
    CloseConnection(kFalse, 0);
    // What the client opened from inside the close's events stands, with its protocol.
    if (SocketHandle_ != -1 || State_ != Sck_Closed) return;
  }
  Protocol_ = value;
}

VariantBool kxSocket::UseSOCKS() const { return impl_->UseSOCKS_; }

void kxSocket::UseSOCKS(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (impl_->SocketHandle_ != -1 || impl_->ProxySessionActive()) return;
  impl_->UseSOCKS_ = value;
}

std::u16string kxSocket::SOCKSHost() const { return impl_->SOCKSHost_; }

void kxSocket::SOCKSHost(const std::u16string& value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (impl_->ProxySessionActive() || value == impl_->SOCKSHost_) return;
  impl_->SOCKSHost_ = value;
  // A name is looked up at the next wsOpen; an address needs no look-up.
  impl_->SOCKSHostIP_ = AddressTextOfLiteral(value);
}

int32_t kxSocket::SOCKSPort() const { return impl_->SOCKSPort_; }

void kxSocket::SOCKSPort(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (impl_->ProxySessionActive()) return;
  impl_->SOCKSPort_ = ClampPort(value, 1);
}

int32_t kxSocket::SOCKSProtocol() const { return impl_->SOCKSProtocol_; }

void kxSocket::SOCKSProtocol(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (!impl_->ProxySessionActive()) impl_->SOCKSProtocol_ = value;
}

int32_t kxSocket::SOCKSMethod() const { return impl_->SOCKSMethod_; }

void kxSocket::SOCKSMethod(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (!impl_->ProxySessionActive()) impl_->SOCKSMethod_ = value;
}

std::u16string kxSocket::SOCKSUserName() const { return impl_->SOCKSUserName_; }

void kxSocket::SOCKSUserName(const std::u16string& value) {
  KORVEX_OWNER_THREAD_ONLY();
  Impl& s = *impl_;
  if (s.ProxySessionActive()) return;
  if (value != s.SOCKSUserName_) s.SOCKSUserName_ = value;
  s.SOCKSAuthenticate_ = !s.SOCKSUserName_.empty() && !s.SOCKSPassWord_.empty();
}

std::u16string kxSocket::SOCKSPassWord() const { return impl_->SOCKSPassWord_; }

void kxSocket::SOCKSPassWord(const std::u16string& value) {
  KORVEX_OWNER_THREAD_ONLY();
  Impl& s = *impl_;
  if (s.ProxySessionActive()) return;
  if (value != s.SOCKSPassWord_) s.SOCKSPassWord_ = value;
  s.SOCKSAuthenticate_ = !s.SOCKSUserName_.empty() && !s.SOCKSPassWord_.empty();
}

VariantBool kxSocket::SOCKSRemoteDNS() const { return impl_->SOCKSRemoteDNS_; }

void kxSocket::SOCKSRemoteDNS(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (!impl_->ProxySessionActive()) impl_->SOCKSRemoteDNS_ = value;
}

VariantBool kxSocket::PreferIPv6() const { return impl_->PreferIPv6_; }

void kxSocket::PreferIPv6(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->PreferIPv6_ = value;
}

VariantBool kxSocket::DualStack() const { return impl_->DualStack_; }

void kxSocket::DualStack(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->DualStack_ = value;
}

int32_t kxSocket::AcceptQueue() const { return impl_->OptionSet_.AcceptQueue; }

void kxSocket::AcceptQueue(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->OptionSet_.AcceptQueue = value < 1 ? 1 : value;
}

std::u16string kxSocket::LocalPeer() const { return impl_->LocalPeer_; }
std::u16string kxSocket::RemoteIP() const { return impl_->RemoteIP_; }
VariantBool kxSocket::IsWriteable() const { return impl_->IsWriteable_; }
VariantBool kxSocket::IsReadable() const { return impl_->IsReadable_; }
int32_t kxSocket::BytesSent() const { return impl_->BytesSent_; }
int32_t kxSocket::BytesReceived() const { return impl_->BytesReceived_; }
int32_t kxSocket::SocketHandle() const { return impl_->SocketHandle_; }
std::u16string kxSocket::SOCKSHostIP() const { return impl_->SOCKSHostIP_; }
std::u16string kxSocket::SOCKSBindedIP() const { return impl_->SOCKSBindedIP_; }
int32_t kxSocket::SOCKSBindedPort() const { return impl_->SOCKSBindedPort_; }
std::u16string kxSocket::SOCKSSeenIP() const { return impl_->SOCKSSeenIP_; }
int32_t kxSocket::SOCKSSeenPort() const { return impl_->SOCKSSeenPort_; }
std::u16string kxSocket::SOCKSIndirectHost() const { return impl_->SOCKSIndirectHost_; }
int32_t kxSocket::SOCKSIndirectPort() const { return impl_->SOCKSIndirectPort_; }

}  // namespace KorvexLib

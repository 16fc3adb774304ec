// The eleven socket options: each put is remembered for inheritance and set on the live
// socket; each get reads the live socket.
#include <korvex/kx_socket.h>

#include <cstring>

#include "platform/net.h"
#include "runtime/owner_thread.h"
#include "socket/socket_internal.h"

namespace KorvexLib {
namespace {

// Linger's time when it is switched on: long enough to matter, never 0, which would
// turn every close into a reset.
constexpr uint16_t kLingerSeconds = 5;

int32_t GetOption(int32_t handle, int32_t option) {
  if (handle == -1) return 0;
  int32_t value = 0;
  int32_t length = sizeof value;
  if (GetSockOpt(handle, kSolSocket, option, &value, &length) != 0) return 0;
  return value;
}

void SetOption(int32_t handle, int32_t option, int32_t value) {
  if (handle != -1) (void)SetSockOpt(handle, kSolSocket, option, &value, sizeof value);
}

VariantBool Low16(int32_t value) { return static_cast<VariantBool>(value & 0xFFFF); }

}  // namespace

VariantBool kxSocket::KeepAlive() const {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->KeepAlive();
}

VariantBool kxSocket::Impl::KeepAlive() const {
  return Low16(GetOption(SocketHandle_, kSoKeepAlive));
}

void kxSocket::KeepAlive(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->KeepAlive(value);
}

void kxSocket::Impl::KeepAlive(VariantBool value) {
  OptionSet_.KeepAlive = value;
  SetOption(SocketHandle_, kSoKeepAlive, value == kTrue ? 1 : 0);
}

VariantBool kxSocket::Broadcast() const {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->Broadcast();
}

VariantBool kxSocket::Impl::Broadcast() const {
  return Low16(GetOption(SocketHandle_, kSoBroadcast));
}

void kxSocket::Broadcast(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->Broadcast(value);
}

void kxSocket::Impl::Broadcast(VariantBool value) {
  OptionSet_.Broadcast = value;
  SetOption(SocketHandle_, kSoBroadcast, value == kTrue ? 1 : 0);
}

VariantBool kxSocket::Linger() const {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->Linger();
}

VariantBool kxSocket::Impl::Linger() const {
  uint16_t words[2];
  int32_t value = GetOption(SocketHandle_, kSoLinger);
  std::memcpy(words, &value, sizeof words);
  return words[0] != 0 ? kTrue : kFalse;
}

void kxSocket::Linger(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->Linger(value);
}

void kxSocket::Impl::Linger(VariantBool value) {
  OptionSet_.Linger = value;
  uint16_t words[2] = {static_cast<uint16_t>(value == kTrue ? 1 : 0),
                       static_cast<uint16_t>(value == kTrue ? kLingerSeconds : 0)};
  int32_t record;
  std::memcpy(&record, words, sizeof record);
  SetOption(SocketHandle_, kSoLinger, record);
}

VariantBool kxSocket::OOBInLine() const {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->OOBInLine();
}

VariantBool kxSocket::Impl::OOBInLine() const {
  return Low16(GetOption(SocketHandle_, kSoOobInline));
}

void kxSocket::OOBInLine(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->OOBInLine(value);
}

void kxSocket::Impl::OOBInLine(VariantBool value) {
  OptionSet_.OOBInLine = value;
  SetOption(SocketHandle_, kSoOobInline, value);  // sign-extended: True gives -1
}

VariantBool kxSocket::ReUseAddress() const {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->ReUseAddress();
}

VariantBool kxSocket::Impl::ReUseAddress() const {
  return GetOption(SocketHandle_, kSoReuseAddr) != 0 ? kTrue : kFalse;
}

void kxSocket::ReUseAddress(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->ReUseAddress(value);
}

void kxSocket::Impl::ReUseAddress(VariantBool value) {
  OptionSet_.ReUseAddress = value;
  SetOption(SocketHandle_, kSoReuseAddr, value);
}

VariantBool kxSocket::DontRoute() const {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->DontRoute();
}

VariantBool kxSocket::Impl::DontRoute() const {
  return Low16(GetOption(SocketHandle_, kSoDontRoute));
}

void kxSocket::DontRoute(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->DontRoute(value);
}

void kxSocket::Impl::DontRoute(VariantBool value) {
  OptionSet_.DontRoute = value;
  SetOption(SocketHandle_, kSoDontRoute, value);
}

// The numeric options ignore 0 (they cannot be set back to 0) and raise values below
// their minimum to it.
int32_t kxSocket::ReceiveBufferLength() const {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->ReceiveBufferLength();
}

int32_t kxSocket::Impl::ReceiveBufferLength() const {
  return GetOption(SocketHandle_, kSoRcvBuf);
}

void kxSocket::ReceiveBufferLength(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->ReceiveBufferLength(value);
}

void kxSocket::Impl::ReceiveBufferLength(int32_t value) {
  if (value == 0) return;
  OptionSet_.ReceiveBufferLength = value < 10 ? 10 : value;
  SetOption(SocketHandle_, kSoRcvBuf, OptionSet_.ReceiveBufferLength);
}

int32_t kxSocket::SendBufferLength() const {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->SendBufferLength();
}

int32_t kxSocket::Impl::SendBufferLength() const {
  return GetOption(SocketHandle_, kSoSndBuf);
}

void kxSocket::SendBufferLength(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->SendBufferLength(value);
}

void kxSocket::Impl::SendBufferLength(int32_t value) {
  if (value == 0) return;
  OptionSet_.SendBufferLength = value < 10 ? 10 : value;
  SetOption(SocketHandle_, kSoSndBuf, OptionSet_.SendBufferLength);
}

int32_t kxSocket::ReceiveTimeout() const {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->ReceiveTimeout();
}

int32_t kxSocket::Impl::ReceiveTimeout() const {
  return GetOption(SocketHandle_, kSoRcvTimeo);
}

void kxSocket::ReceiveTimeout(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->ReceiveTimeout(value);
}

void kxSocket::Impl::ReceiveTimeout(int32_t value) {
  if (value == 0) return;
  OptionSet_.ReceiveTimeout = value < 1 ? 1 : value;
  SetOption(SocketHandle_, kSoRcvTimeo, OptionSet_.ReceiveTimeout);
}

int32_t kxSocket::SendTimeout() const {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->SendTimeout();
}

int32_t kxSocket::Impl::SendTimeout() const {
  return GetOption(SocketHandle_, kSoSndTimeo);
}

void kxSocket::SendTimeout(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->SendTimeout(value);
}

void kxSocket::Impl::SendTimeout(int32_t value) {
  if (value == 0) return;
  OptionSet_.SendTimeout = value < 1 ? 1 : value;
  SetOption(SocketHandle_, kSoSndTimeo, OptionSet_.SendTimeout);
}

VariantBool kxSocket::TcpNoDelay() const {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->TcpNoDelay();
}

VariantBool kxSocket::Impl::TcpNoDelay() const {
  return Low16(GetOption(SocketHandle_, kSoTcpNoDelayAtSolSocket));
}

void kxSocket::TcpNoDelay(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->TcpNoDelay(value);
}

void kxSocket::Impl::TcpNoDelay(VariantBool value) {
  OptionSet_.TcpNoDelay = value;
  SetOption(SocketHandle_, kSoTcpNoDelayAtSolSocket, value);
}

}  // namespace KorvexLib

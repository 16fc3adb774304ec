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

// Reads one 32-bit option at socket level. A missing handle and a failed call both give 0, which a
// caller cannot tell from an option that really is 0.
int32_t GetOption(int32_t handle, int32_t option) {
  if (handle == -1) return 0;
  // Starts at 0 so that an answer shorter than four bytes leaves the remaining bytes clear.
  int32_t value = 0;
  int32_t length = sizeof value;
  if (GetSockOpt(handle, kSolSocket, option, &value, &length) != 0) return 0;
  return value;
}

// Does nothing without a handle; the setters have by then stored the value in OptionSet_, which
// wsAccept can apply to an adopted connection. A failed call is dropped, so the remembered value
// may differ from what the live socket reports.
void SetOption(int32_t handle, int32_t option, int32_t value) {
  if (handle != -1) (void)SetSockOpt(handle, kSolSocket, option, &value, sizeof value);
}

// Keeps the low 16 bits as they are: -1 stays kTrue, but an option reported as 1 comes back as 1.
// Test such a result for nonzero, not for equality with kTrue.
VariantBool Low16(int32_t value) { return static_cast<VariantBool>(value & 0xFFFF); }

}  // namespace

VariantBool kxSocket::KeepAlive() const {
  KORVEX_OWNER_THREAD_ONLY();
  return Low16(GetOption(impl_->SocketHandle_, kSoKeepAlive));
}

void kxSocket::KeepAlive(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->OptionSet_.KeepAlive = value;
  SetOption(impl_->SocketHandle_, kSoKeepAlive, value == kTrue ? 1 : 0);
}

VariantBool kxSocket::Broadcast() const {
  KORVEX_OWNER_THREAD_ONLY();
  return Low16(GetOption(impl_->SocketHandle_, kSoBroadcast));
}

void kxSocket::Broadcast(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->OptionSet_.Broadcast = value;
  SetOption(impl_->SocketHandle_, kSoBroadcast, value == kTrue ? 1 : 0);
}

VariantBool kxSocket::Linger() const {
  KORVEX_OWNER_THREAD_ONLY();
  uint16_t words[2];
  int32_t value = GetOption(impl_->SocketHandle_, kSoLinger);
  std::memcpy(words, &value, sizeof words);
  return words[0] != 0 ? kTrue : kFalse;
}

void kxSocket::Linger(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->OptionSet_.Linger = value;
  uint16_t words[2] = {static_cast<uint16_t>(value == kTrue ? 1 : 0),
                       static_cast<uint16_t>(value == kTrue ? kLingerSeconds : 0)};
  int32_t record;
  std::memcpy(&record, words, sizeof record);
  SetOption(impl_->SocketHandle_, kSoLinger, record);
}

VariantBool kxSocket::OOBInLine() const {
  KORVEX_OWNER_THREAD_ONLY();
  return Low16(GetOption(impl_->SocketHandle_, kSoOobInline));
}

void kxSocket::OOBInLine(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->OptionSet_.OOBInLine = value;
  SetOption(impl_->SocketHandle_, kSoOobInline, value);  // sign-extended: True gives -1
}

VariantBool kxSocket::ReUseAddress() const {
  KORVEX_OWNER_THREAD_ONLY();
  return GetOption(impl_->SocketHandle_, kSoReuseAddr) != 0 ? kTrue : kFalse;
}

void kxSocket::ReUseAddress(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->OptionSet_.ReUseAddress = value;
  SetOption(impl_->SocketHandle_, kSoReuseAddr, value);
}

VariantBool kxSocket::DontRoute() const {
  KORVEX_OWNER_THREAD_ONLY();
  return Low16(GetOption(impl_->SocketHandle_, kSoDontRoute));
}

void kxSocket::DontRoute(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->OptionSet_.DontRoute = value;
  SetOption(impl_->SocketHandle_, kSoDontRoute, value);
}

// The numeric options ignore 0 (they cannot be set back to 0) and raise values below
// their minimum to it.
int32_t kxSocket::ReceiveBufferLength() const {
  KORVEX_OWNER_THREAD_ONLY();
  return GetOption(impl_->SocketHandle_, kSoRcvBuf);
}

void kxSocket::ReceiveBufferLength(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (value == 0) return;
  impl_->OptionSet_.ReceiveBufferLength = value < 10 ? 10 : value;
  SetOption(impl_->SocketHandle_, kSoRcvBuf, impl_->OptionSet_.ReceiveBufferLength);
}

int32_t kxSocket::SendBufferLength() const {
  KORVEX_OWNER_THREAD_ONLY();
  return GetOption(impl_->SocketHandle_, kSoSndBuf);
}

void kxSocket::SendBufferLength(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (value == 0) return;
  impl_->OptionSet_.SendBufferLength = value < 10 ? 10 : value;
  SetOption(impl_->SocketHandle_, kSoSndBuf, impl_->OptionSet_.SendBufferLength);
}

int32_t kxSocket::ReceiveTimeout() const {
  KORVEX_OWNER_THREAD_ONLY();
  return GetOption(impl_->SocketHandle_, kSoRcvTimeo);
}

void kxSocket::ReceiveTimeout(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (value == 0) return;
  impl_->OptionSet_.ReceiveTimeout = value < 1 ? 1 : value;
  SetOption(impl_->SocketHandle_, kSoRcvTimeo, impl_->OptionSet_.ReceiveTimeout);
}

int32_t kxSocket::SendTimeout() const {
  KORVEX_OWNER_THREAD_ONLY();
  return GetOption(impl_->SocketHandle_, kSoSndTimeo);
}

void kxSocket::SendTimeout(int32_t value) {
  KORVEX_OWNER_THREAD_ONLY();
  if (value == 0) return;
  impl_->OptionSet_.SendTimeout = value < 1 ? 1 : value;
  SetOption(impl_->SocketHandle_, kSoSndTimeo, impl_->OptionSet_.SendTimeout);
}

VariantBool kxSocket::TcpNoDelay() const {
  KORVEX_OWNER_THREAD_ONLY();
  return Low16(GetOption(impl_->SocketHandle_, kSoTcpNoDelayAtSolSocket));
}

void kxSocket::TcpNoDelay(VariantBool value) {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->OptionSet_.TcpNoDelay = value;
  SetOption(impl_->SocketHandle_, kSoTcpNoDelayAtSolSocket, value);
}

}  // namespace KorvexLib

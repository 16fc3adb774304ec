// Sending: wsSend turns a value (or a caller's record) into one run of bytes and sends it
// in one call; wsSendEx sends a movable memory block in place.
#include <korvex/kx_socket.h>

#include <bit>
#include <cstring>
#include <exception>
#include <span>
#include <string>

#include "platform/memory.h"
#include "platform/net.h"
#include "platform/text.h"
#include "runtime/address_helpers.h"
#include "runtime/owner_thread.h"
#include "socket/socket_internal.h"

namespace KorvexLib {
namespace {

int32_t WinsockSendFlags(int32_t SendFlags) {
  int32_t flags = 0;
  if (SendFlags & SendNoRoute) flags |= kMsgDontRoute;
  if (SendFlags & SendOOB) flags |= kMsgOob;
  return flags;
}

enum class Conversion { kBytes, kBadType, kEmptyString, kTooLarge };

// One send call takes at most this many bytes (its length is a 32-bit count).
constexpr std::size_t kMostBytesPerSend = 0x7FFFFFFF;

// The bytes a value stands for on the wire: numbers least significant byte first,
// strings through the ANSI code page, string arrays as UTF-16 code units. `view` points
// at them; where the value has to be converted they are built in `scratch`, and the
// elements of a fixed-size array are viewed where they are, since the array already
// holds them in index order and in the machine's order, which is the order they go out
// in. A large byte array is thus sent without a copy (and without the allocation that
// a copy of that size costs, which made a 64 KiB send take more than twice as long).
// Text too long for one send is refused before anything is converted.
static_assert(std::endian::native == std::endian::little,
              "arrays and numbers are sent in the machine's byte order");

Conversion ToBytes(const Variant& value, std::string& scratch, std::span<const std::byte>& view) {
  auto view_scratch = [&] {
    view = std::as_bytes(std::span<const char>(scratch.data(), scratch.size()));
    return Conversion::kBytes;
  };
  switch (value.vt()) {
    case VT_I2: {
      const int16_t number = value.i2();
      scratch.assign(reinterpret_cast<const char*>(&number), sizeof number);
      return view_scratch();
    }
    case VT_I4: {
      const int32_t number = value.i4();
      scratch.assign(reinterpret_cast<const char*>(&number), sizeof number);
      return view_scratch();
    }
    case VT_BSTR:
      if (value.bstr().empty()) return Conversion::kEmptyString;
      if (value.bstr().size() > kMostBytesPerSend) return Conversion::kTooLarge;
      scratch = ToAnsi(value.bstr());
      return view_scratch();
    default:
      break;
  }
  if (!value.IsArray()) return Conversion::kBadType;
  const SafeArray& array = value.array();
  switch (array.element_type()) {
    case VT_UI1:
    case VT_I2:
    case VT_I4:
    case VT_BOOL:
      view = array.bytes();
      return Conversion::kBytes;
    case VT_BSTR: {
      std::size_t units = 0;
      for (const std::u16string& text : array.strings()) units += text.size();
      if (units > kMostBytesPerSend / sizeof(char16_t)) return Conversion::kTooLarge;
      scratch.clear();
      scratch.reserve(units * sizeof(char16_t));
      for (const std::u16string& text : array.strings()) {
        scratch.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
      }
      return view_scratch();
    }
    default:
      return Conversion::kBadType;
  }
}

}  // namespace

int32_t kxSocket::Impl::SendBytes(const void* bytes, int32_t length, int32_t SendFlags) {
  return FinishSend(TransmitBytes(bytes, length, SendFlags));
}

// One send call: TCP to the peer, UDP to the stored remote address; any other protocol
// sends nothing.
int32_t kxSocket::Impl::TransmitBytes(const void* bytes, int32_t length, int32_t SendFlags) {
  int32_t flags = WinsockSendFlags(SendFlags);
  if (Protocol_ == sck_TCP) return Send(SocketHandle_, bytes, length, flags);
  if (Protocol_ == sck_UDP) {
    return SendToEndpoint(SocketHandle_, bytes, length, flags, RemoteAddress_);
  }
  return 0;
}

int32_t kxSocket::Impl::FinishSend(int32_t sent) {
  if (sent == kSocketError) {
    if (const int32_t code = LastFailure(); code != 0) {
      // The connection ended on an error: Closed says so with bGrace False.
      FailAndClose(code, {kFalse, code});
    } else {
      IsWriteable_ = kFalse;
    }
    return -1;
  }
  if (UseByteCount_ == kTrue) AddByteCounts(sent, 0);
  return sent;
}

int32_t kxSocket::wsSend(const Variant& data, int32_t SendFlags, const void* UserDefinedTypeVarPtr,
                         int32_t UserDefinedTypeLen, VariantBool IgnoreError) {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->wsSend(data, SendFlags, UserDefinedTypeVarPtr, UserDefinedTypeLen, IgnoreError);
}

int32_t kxSocket::Impl::wsSend(const Variant& data, int32_t SendFlags,
                               const void* UserDefinedTypeVarPtr, int32_t UserDefinedTypeLen,
                               VariantBool IgnoreError) {
  Ref<kxSocket> self(&owner_);
  ClientCallScope client_call;
  auto report = [&](int32_t code) {
    if (IgnoreError != kTrue) ReportSocketError(code);
    return 0;
  };
  if (State_ != Sck_Open && State_ != Sck_Connected) return report(kSendNotConnected);
  // The record form: the caller's bytes, read only when both the address and a positive
  // length are given.
  if (UserDefinedTypeVarPtr && UserDefinedTypeLen > 0) {
    return SendBytes(UserDefinedTypeVarPtr, UserDefinedTypeLen, SendFlags);
  }
  const Variant& value = data.IsByRef() && data.byref() ? *data.byref() : data;
  if (value.IsArray() && IsArrayEmpty(value)) {
    ReportSocketError(kSendNeverSized);
    return 0;
  }
  std::string scratch;
  std::span<const std::byte> bytes;
  Conversion conversion;
  try {
    conversion = ToBytes(value, scratch, bytes);
  } catch (const std::exception&) {
    // The converted bytes need more memory than the process can have: an internal
    // error for the caller, never an exception through it.
    ReportSocketError(kSendInternalError);
    return 0;
  }
  switch (conversion) {
    case Conversion::kBadType:
      return report(kSendBadType);
    case Conversion::kEmptyString:
      return report(kSendEmptyString);
    case Conversion::kTooLarge:
    case Conversion::kBytes:
      break;
  }
  if (conversion == Conversion::kTooLarge || bytes.empty() || bytes.size() > kMostBytesPerSend) {
    ReportSocketError(kSendInternalError);
    return 0;
  }
  return SendBytes(bytes.data(), static_cast<int32_t>(bytes.size()), SendFlags);
}

int32_t kxSocket::wsSendEx(int32_t hMem, int32_t SendFlags, VariantBool IgnoreError) {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->wsSendEx(hMem, SendFlags, IgnoreError);
}

int32_t kxSocket::Impl::wsSendEx(int32_t hMem, int32_t SendFlags, VariantBool IgnoreError) {
  Ref<kxSocket> self(&owner_);
  ClientCallScope client_call;
  auto report = [&](int32_t code) {
    if (IgnoreError != kTrue) ReportSocketError(code);
    return 0;
  };
  if (State_ != Sck_Open && State_ != Sck_Connected) return report(kSendNotConnected);
  if (hMem <= 0) return report(kMemBlockInvalid);
  const MemHandle block = static_cast<MemHandle>(hMem);
  // A handle that names no block (never issued, or freed) reads as size 0, like an
  // empty block: both are "no data or invalid".
  const uint32_t size = MemSize(block);
  if (size == 0) return report(kMemBlockEmpty);
  const std::byte* bytes = MemLock(block);
  if (!bytes) return report(kMemBlockLockFailed);
  // Sent in place; the block stays the caller's. It is unlocked before the result is
  // handled, since that may deliver events whose handlers touch the block.
  int32_t sent = TransmitBytes(bytes, static_cast<int32_t>(size), SendFlags);
  MemUnlock(block);
  return FinishSend(sent);
}

}  // namespace KorvexLib

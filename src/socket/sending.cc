// Sending: wsSend turns a value (or a caller's record) into one run of bytes and sends it
// in one call; wsSendEx sends a movable memory block in place.
#include <korvex/kx_socket.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/memory.h"
#include "platform/net.h"
#include "platform/text.h"
#include "runtime/address_helpers.h"
#include "socket/socket_internal.h"

namespace KorvexLib {
namespace {

int32_t WinsockSendFlags(int32_t SendFlags) {
  int32_t flags = 0;
  if (SendFlags & SendNoRoute) flags |= kMsgDontRoute;
  if (SendFlags & SendOOB) flags |= kMsgOob;
  return flags;
}

template <typename T>
void AppendLittleEndian(std::vector<std::byte>& out, T value) {
  using U = std::make_unsigned_t<T>;
  U bits = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<std::byte>((bits >> (8 * i)) & 0xFF));
  }
}

enum class Conversion { kBytes, kBadType, kEmptyString };

// The bytes a value stands for on the wire. Numbers go out least significant byte
// first, strings through the ANSI code page, string arrays as UTF-16 code units.
Conversion ToBytes(const Variant& value, std::vector<std::byte>& out) {
  switch (value.vt()) {
    case VT_I2:
      AppendLittleEndian(out, value.i2());
      return Conversion::kBytes;
    case VT_I4:
      AppendLittleEndian(out, value.i4());
      return Conversion::kBytes;
    case VT_BSTR: {
      if (value.bstr().empty()) return Conversion::kEmptyString;
      std::string ansi = ToAnsi(value.bstr());
      const auto* first = reinterpret_cast<const std::byte*>(ansi.data());
      out.assign(first, first + ansi.size());
      return Conversion::kBytes;
    }
    default:
      break;
  }
  if (!value.IsArray()) return Conversion::kBadType;
  const SafeArray& array = value.array();
  switch (array.element_type()) {
    case VT_UI1:
    case VT_I2:
    case VT_I4:
    case VT_BOOL: {
      // Fixed-size elements are kept in index order and in the machine's order, which on
      // the platforms this library runs on is least significant byte first.
      std::span<const std::byte> bytes = array.bytes();
      out.assign(bytes.begin(), bytes.end());
      return Conversion::kBytes;
    }
    case VT_BSTR:
      for (const std::u16string& text : array.strings()) {
        for (char16_t unit : text) AppendLittleEndian(out, static_cast<uint16_t>(unit));
      }
      return Conversion::kBytes;
    default:
      return Conversion::kBadType;
  }
}

}  // namespace

int32_t kxSocket::SendBytes(const void* bytes, int32_t length, int32_t SendFlags) {
  return FinishSend(TransmitBytes(bytes, length, SendFlags));
}

// One send call: TCP to the peer, UDP to the stored remote address; any other protocol
// sends nothing.
int32_t kxSocket::TransmitBytes(const void* bytes, int32_t length, int32_t SendFlags) {
  int32_t flags = WinsockSendFlags(SendFlags);
  if (Protocol_ == sck_TCP) return Send(SocketHandle_, bytes, length, flags);
  if (Protocol_ == sck_UDP) {
    return SendTo(SocketHandle_, bytes, length, flags,
                  {RemoteAddress_.family, RemoteAddress_.port_be, RemoteAddress_.addr_be});
  }
  return 0;
}

int32_t kxSocket::FinishSend(int32_t sent) {
  if (sent == kSocketError) {
    if (int32_t code = ReportWinsockError(kTrue, 0); code != 0) {
      // The connection ended on an error: Closed says so with bGrace False.
      CloseConnection(kFalse, code);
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
  Ref<kxSocket> self(this);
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
  std::vector<std::byte> bytes;
  switch (ToBytes(value, bytes)) {
    case Conversion::kBadType:
      return report(kSendBadType);
    case Conversion::kEmptyString:
      return report(kSendEmptyString);
    case Conversion::kBytes:
      break;
  }
  if (bytes.empty() || bytes.size() > 0x7FFFFFFF) {
    ReportSocketError(kSendInternalError);
    return 0;
  }
  return SendBytes(bytes.data(), static_cast<int32_t>(bytes.size()), SendFlags);
}

int32_t kxSocket::wsSendEx(int32_t hMem, int32_t SendFlags, VariantBool IgnoreError) {
  Ref<kxSocket> self(this);
  ClientCallScope client_call;
  auto report = [&](int32_t code) {
    if (IgnoreError != kTrue) ReportSocketError(code);
    return 0;
  };
  if (State_ != Sck_Open && State_ != Sck_Connected) return report(kSendNotConnected);
  const MemHandle block = static_cast<MemHandle>(hMem);
  // A handle that names no block (never issued, or freed) is as invalid as none at all;
  // only a live block of size 0 is an empty one.
  if (hMem <= 0 || !MemIsLive(block)) return report(kMemBlockInvalid);
  uint32_t size = MemSize(block);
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

#include "runtime/address_helpers.h"

#include <cstring>
#include <optional>

#include "platform/net_address.h"
#include "platform/text.h"

namespace KorvexLib {

int32_t SelectErrorCode(int32_t lparam) {
  return static_cast<int32_t>((static_cast<uint32_t>(lparam) >> 16) & 0xFFFF);
}

int32_t SelectEventCode(int32_t lparam) {
  return static_cast<int32_t>(static_cast<uint32_t>(lparam) & 0xFFFF);
}

int32_t MakeSelectParam(int32_t event, int32_t error) {
  // In 64 bits the product cannot overflow; only the fit into 32 bits is checked.
  const int64_t packed = int64_t{error} * 65536 + (event & 0xFFFF);
  if (packed < INT32_MIN || packed > INT32_MAX) return 0;
  return static_cast<int32_t>(packed);
}

std::u16string IPToString(uint32_t address) {
  if (address == 0) return {};
  unsigned char bytes[4];
  std::memcpy(bytes, &address, sizeof bytes);
  std::string dotted;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) dotted.push_back('.');
    dotted += std::to_string(bytes[i]);
  }
  return FromAnsi(dotted);
}

std::u16string LocalHostName() {
  const std::optional<std::string> name = LocalHostNameBytes();
  return name ? FromAnsi(*name) : std::u16string();
}

std::u16string LocalHostIP() {
  // Without a name there is nothing to look up: the empty name finds no address.
  const std::optional<uint32_t> address = FirstIPv4OfHost(ToAnsi(LocalHostName()));
  return address ? IPToString(*address) : std::u16string();
}

VariantBool IsHostName(std::u16string_view text) {
  if (text.find(u'\0') != std::u16string_view::npos) return kTrue;
  if (InetAddr(ToAnsi(text)) != kInaddrNone) return kFalse;
  return ToVariantBool(text != u"255.255.255.255");
}

VariantBool IsArrayEmpty(const Variant& value) {
  // A by-reference argument is asked about the Variant it names, as the automation
  // runtime's bound query would be.
  const Variant& held = value.IsByRef() && value.byref() ? *value.byref() : value;
  if (!held.IsArray()) return kTrue;
  return ToVariantBool(!held.array().LowerBound().has_value());
}

}  // namespace KorvexLib

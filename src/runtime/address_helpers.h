// Small stateless helpers shared across the library: the lParam layout of selection
// and look-up notifications, dotted address text, the local host's name and address,
// the address-or-name test, the array test of wsSend, and routine addresses. None
// reports an error; each gives a neutral value when something fails.
#pragma once

#include <korvex/types.h>
#include <korvex/variant.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace KorvexLib {

// Bits 16 to 31 of a notification's lParam (the error number), 0 to 65535.
int32_t SelectErrorCode(int32_t lparam);
// Bits 0 to 15 of a notification's lParam (the event bits), 0 to 65535.
int32_t SelectEventCode(int32_t lparam);
// error * 65536 + (event & 0xFFFF) as a signed 32-bit number. `error` is not masked:
// -32768 to -1 give a negative result whose low word is still the event. An error
// outside -32768 to 32767 does not fit and gives 0.
int32_t MakeSelectParam(int32_t event, int32_t error);

// The four bytes of `address` (network byte order) in memory order, dotted; the empty
// text for 0, so "0.0.0.0" is never produced.
std::u16string IPToString(uint32_t address);

// The machine's host name, empty when it has none.
std::u16string LocalHostName();
// The first IPv4 address of the host name, dotted; empty when there is no name or the
// name has no address. The look-up may block.
std::u16string LocalHostIP();

// True when `text` must be looked up as a name: inet_addr does not take it and it is
// not exactly "255.255.255.255" (compared as it stands, no trimming). A text holding
// U+0000 is always a name, so it can never pass as the address before the NUL.
VariantBool IsHostName(std::u16string_view text);

// True when `value` (or the Variant it refers to) holds no array, or an array without
// dimensions; False for an array with a dimension, even one of no elements.
VariantBool IsArrayEmpty(const Variant& value);

// The routine's address as a number, unchanged.
template <typename Result, typename... Args>
uintptr_t ProcAddress(Result (*routine)(Args...)) {
  return reinterpret_cast<uintptr_t>(routine);
}

}  // namespace KorvexLib

// The type library: every interface described once as a table of members (name, DISPID,
// kind, parameters, result), the classes with their interfaces and flags, and the
// enumerations. The same tables drive dispatch, `kxcat typelib` and the bindings; they
// are constant data, readable from any thread.
#pragma once

#include <korvex/automation.h>
#include <korvex/variant.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace KorvexLib {

// The element types the tables use, also for code that builds values of them.
inline constexpr TypeDesc kTypeVoid{VT_EMPTY, "void"};
inline constexpr TypeDesc kTypeLong{VT_I4, "long"};
inline constexpr TypeDesc kTypeBool{VT_BOOL, "VARIANT_BOOL"};
inline constexpr TypeDesc kTypeString{VT_BSTR, "BSTR"};
inline constexpr TypeDesc kTypeVariant{VT_VARIANT, "VARIANT"};
inline constexpr TypeDesc kTypeByteArray{VT_ARRAY | VT_UI1, "SAFEARRAY(unsigned char)"};
// An address passed late-bound: a double holds every user-space address exactly
// (they stay below 2^53), where a 32-bit number would cut it.
inline constexpr TypeDesc kTypeAddress{VT_R8, "double"};

const InterfaceInfo& Interface_kxSocket();
const InterfaceInfo& Interface_kxSocketEvent();
const InterfaceInfo& Interface__kxSocket();
const InterfaceInfo& Interface_kxDNS();
const InterfaceInfo& Interface_kxDNSNotify();
const InterfaceInfo& Interface_kxSubclass();
const InterfaceInfo& Interface_kxWinsockInfo();

const ClassInfo& ClassKxSocket();
const ClassInfo& ClassKxDNS();
const ClassInfo& ClassKxDNSNotify();
const ClassInfo& ClassKxSocketEvent();
const ClassInfo& ClassKxSubclass();
const ClassInfo& ClassKxWinsockInfo();

// Automation names compare without regard to ASCII case.
bool NamesEqual(std::string_view a, std::string_view b);
bool NamesEqual(std::string_view a, std::u16string_view b);

// By class name ("kxSocket"), with or without the library prefix ("KorvexLib.kxSocket"),
// in any case; null when there is none.
const ClassInfo* FindClassByName(std::u16string_view name);
const ClassInfo* FindClassById(const Guid& clsid);
const InterfaceInfo* FindInterfaceById(const Guid& iid);
// The default interface of a class.
const InterfaceInfo& DefaultInterface(const ClassInfo& info);

}  // namespace KorvexLib

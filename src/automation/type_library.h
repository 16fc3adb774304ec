// The type library: every interface described once as a table of members (name, DISPID,
// kind, parameters, result), the classes with their interfaces and flags, and the
// enumerations. The same tables drive dispatch, `kxcat typelib` and the bindings; they
// are constant data, readable from any thread.
#pragma once

#include <korvex/variant.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "automation/guids.h"

namespace KorvexLib {

// A parameter's or result's type: the variant type a value is coerced to, and the name
// the type library gives it (an enumeration or interface name where there is one).
struct TypeDesc {
  VarType vt;
  const char* name;
};

inline constexpr TypeDesc kTypeVoid{VT_EMPTY, "void"};
inline constexpr TypeDesc kTypeLong{VT_I4, "long"};
inline constexpr TypeDesc kTypeBool{VT_BOOL, "VARIANT_BOOL"};
inline constexpr TypeDesc kTypeString{VT_BSTR, "BSTR"};
inline constexpr TypeDesc kTypeVariant{VT_VARIANT, "VARIANT"};
inline constexpr TypeDesc kTypeByteArray{VT_ARRAY | VT_UI1, "SAFEARRAY(unsigned char)"};
// An address passed late-bound: a double holds every user-space address exactly
// (they stay below 2^53), where a 32-bit number would cut it.
inline constexpr TypeDesc kTypeAddress{VT_R8, "double"};

// Where a parameter has a documented default, the value it takes when it is missing.
struct DefaultValue {
  enum Kind : uint8_t { kNone, kNumber, kBool, kText };
  Kind kind = kNone;
  int32_t number = 0;
  const char16_t* text = nullptr;
};

struct ParamInfo {
  const char* name;
  TypeDesc type;
  bool by_ref = false;
  bool optional = false;
  DefaultValue default_value{};
};

enum class MemberKind : uint8_t { kMethod, kGet, kLet };

struct MemberInfo {
  const char* name;
  int32_t dispid;
  MemberKind kind;
  std::span<const ParamInfo> params;
  TypeDesc result;
};

struct InterfaceInfo {
  const char* name;
  Guid iid;
  // A source interface is implemented by the client's sinks, not by the class.
  bool is_source;
  std::span<const MemberInfo> members;
};

struct ClassInterface {
  const InterfaceInfo* interface;
  bool is_default;
  bool is_source;
};

struct ClassInfo {
  const char* name;
  Guid clsid;
  bool can_create;
  // An application object: each thread has one predeclared instance.
  bool app_object;
  bool predeclared;
  std::span<const ClassInterface> interfaces;
};

struct EnumValue {
  const char* name;
  int32_t value;
};

struct EnumInfo {
  const char* name;
  std::span<const EnumValue> values;
};

struct LibraryInfo {
  const char* name;
  const char* help;
  uint16_t major_version;
  uint16_t minor_version;
  Guid guid;
  std::span<const InterfaceInfo* const> interfaces;
  std::span<const ClassInfo* const> classes;
  std::span<const EnumInfo> enums;
};

const LibraryInfo& TypeLibrary();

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

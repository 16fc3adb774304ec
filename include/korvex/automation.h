/// @file
/// The late-bound surface, for scripting hosts: library objects made by class name or
/// GUID, their members called by name or DISPID with Variant arguments, event sinks
/// advised on a socket, host objects the library calls by member name, and the type
/// library that describes all of it. Objects belong to the thread that made them; a call
/// from another thread answers RPC_E_WRONG_THREAD and does nothing.
#pragma once

#include <korvex/ref.h>
#include <korvex/variant.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace KorvexLib {

/// Results of the late-bound calls: 0 or 1 for success, a negative code for failure.
using HRESULT = int32_t;

/// Success.
inline constexpr HRESULT S_OK = 0;
/// Success, with the answer no.
inline constexpr HRESULT S_FALSE = 1;
/// The object has no such interface or event source.
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
/// A required out pointer was null.
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
/// An argument is not acceptable.
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
/// The member exists but not for this kind of call.
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003);
/// A named argument matches no parameter; also the missing-argument marker.
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004);
/// An argument cannot be coerced to its parameter's type.
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
/// No member of that name.
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006);
/// An argument does not fit its parameter's type.
inline constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000A);
/// Too many or too few arguments.
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000E);
/// A required argument is missing.
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = static_cast<HRESULT>(0x8002000F);
/// Called from a thread other than the object's.
inline constexpr HRESULT RPC_E_WRONG_THREAD = static_cast<HRESULT>(0x8001010E);
/// Aggregation was asked for; it is not supported.
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
/// The class cannot be created by clients.
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
/// No class with that GUID.
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
/// No class with that name.
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);
/// The cookie names no connection.
inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200);
/// The sink cannot take the source's events.
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202);

/// Whether `code` means success (S_OK, S_FALSE).
constexpr bool Succeeded(HRESULT code) { return code >= 0; }

/// ---------------------------------------------------------------------------------------
/// Identities.

/// A 128-bit identity of a class, an interface or the type library.
struct Guid {
  uint32_t data1 = 0;              ///< The first 8 hex digits.
  uint16_t data2 = 0;              ///< The next 4.
  uint16_t data3 = 0;              ///< The next 4.
  std::array<uint8_t, 8> data4{};  ///< The last 16, as bytes in text order.

  /// Same 128 bits.
  friend bool operator==(const Guid&, const Guid&) = default;
};

/// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.
std::string GuidToString(const Guid& guid);
/// Accepts the form above with or without braces, in either case.
std::optional<Guid> ParseGuid(std::string_view text);

/// The type library's identity. These values were chosen once at random and never
/// change, since hosts may have stored them.
inline constexpr Guid kLibraryGuid = {
    0x60e28ed1, 0x3e56, 0x449d, {0x9e, 0x54, 0xb4, 0xfd, 0x12, 0x33, 0x9c, 0x48}};

/// The class kxSocket.
inline constexpr Guid kClsidKxSocket = {
    0x2717f198, 0x3837, 0x4e14, {0x82, 0xa3, 0x31, 0x37, 0x63, 0xd4, 0x0b, 0x57}};
/// The class kxDNS.
inline constexpr Guid kClsidKxDNS = {
    0xcc562dc4, 0xdba5, 0x4af4, {0x96, 0x51, 0x92, 0x5b, 0xf2, 0x49, 0x56, 0x7f}};
/// The class kxDNSNotify.
inline constexpr Guid kClsidKxDNSNotify = {
    0xa91a2f20, 0x489e, 0x43a6, {0x9e, 0x62, 0x87, 0x17, 0xb5, 0xe1, 0xf9, 0x58}};
/// The class kxSocketEvent.
inline constexpr Guid kClsidKxSocketEvent = {
    0x001f10ad, 0x1ab9, 0x4421, {0xb6, 0xc3, 0x28, 0x83, 0x9d, 0xdd, 0xa3, 0x58}};
/// The class kxSubclass (not creatable).
inline constexpr Guid kClsidKxSubclass = {
    0x3fc3805d, 0x4516, 0x4cac, {0x84, 0x51, 0xc3, 0x03, 0x14, 0xd0, 0x23, 0x5c}};
/// The class kxWinsockInfo.
inline constexpr Guid kClsidKxWinsockInfo = {
    0xef8e95ec, 0x6f78, 0x4fe6, {0x8e, 0xc7, 0x44, 0x22, 0x52, 0xf5, 0x99, 0x23}};

/// kxSocket's default interface, _kxSocket.
inline constexpr Guid kIid_kxSocket = {
    0x135aef38, 0x7fc5, 0x404c, {0x9d, 0x97, 0x45, 0x90, 0x16, 0x27, 0xf7, 0x87}};
/// The event-sink interface _kxSocketEvent.
inline constexpr Guid kIid_kxSocketEvent = {
    0x0eb19845, 0x52cb, 0x4218, {0x82, 0xc6, 0x01, 0x6d, 0xa0, 0x9a, 0x9c, 0xa8}};
/// kxSocket's event source, __kxSocket: what Advise connects to.
inline constexpr Guid kIid__kxSocket = {
    0xd1dea01d, 0x6211, 0x4aa5, {0xa0, 0xfb, 0xfc, 0xe9, 0x7f, 0xfe, 0xb1, 0x55}};
/// kxDNS's default interface, _kxDNS.
inline constexpr Guid kIid_kxDNS = {
    0xf984ad22, 0x1736, 0x43bb, {0x9d, 0x06, 0x20, 0xdf, 0x44, 0x93, 0x6f, 0xac}};
/// The notification interface _kxDNSNotify.
inline constexpr Guid kIid_kxDNSNotify = {
    0xd753e302, 0x6ed5, 0x4eff, {0xb2, 0xd9, 0x07, 0x7b, 0xd1, 0xe6, 0x25, 0x75}};
/// The message interface _kxSubclass.
inline constexpr Guid kIid_kxSubclass = {
    0x9e124294, 0x5012, 0x46fc, {0xa1, 0xe9, 0x2b, 0x81, 0xaf, 0x3f, 0x85, 0x1c}};
/// kxWinsockInfo's default interface, _kxWinsockInfo.
inline constexpr Guid kIid_kxWinsockInfo = {
    0xedb26dc7, 0xfd7c, 0x4427, {0x97, 0xd8, 0x42, 0xb2, 0xc3, 0x19, 0x3a, 0x7e}};

/// An object's own late-bound view (every interface of its class by name), and the
/// class factory's interface.
inline constexpr Guid kIidDispatch = {
    0xd28edf82, 0xdbd3, 0x41bf, {0xb0, 0x73, 0x33, 0x3b, 0xb8, 0x11, 0x3a, 0x00}};
/// The class factory's interface.
inline constexpr Guid kIidClassFactory = {
    0x2e5f570f, 0x9c81, 0x4a6f, {0x9c, 0x0d, 0xfc, 0x4a, 0xd7, 0x1e, 0xc0, 0x6c}};

/// ---------------------------------------------------------------------------------------
/// Type information: constant data, readable from any thread.

/// A parameter's or result's type: the variant type a value is coerced to, and the name
/// the type library gives it (an enumeration or interface name where there is one).
struct TypeDesc {
  VarType vt;        ///< The variant type values are coerced to.
  const char* name;  ///< Its name in the type library ("long", "kxSocketState", ...).
};

/// Where a parameter has a documented default, the value it takes when it is missing.
struct DefaultValue {
  /// Which field holds the default.
  enum Kind : uint8_t {
    kNone,    ///< No default.
    kNumber,  ///< `number`.
    kBool,    ///< `number`, -1 or 0.
    kText,    ///< `text`.
  };
  Kind kind = kNone;               ///< Which field holds it.
  int32_t number = 0;              ///< For kNumber and kBool.
  const char16_t* text = nullptr;  ///< For kText.
};

/// One parameter of a member.
struct ParamInfo {
  const char* name;              ///< As named arguments name it (any case).
  TypeDesc type;                 ///< What the argument is coerced to.
  bool by_ref = false;           ///< Whether a Variant::ByRef argument is written back.
  bool optional = false;         ///< Whether it may be left out.
  DefaultValue default_value{};  ///< What it takes when left out.
};

/// How a member is reached.
enum class MemberKind : uint8_t {
  kMethod,  ///< Called.
  kGet,     ///< A property read.
  kLet,     ///< A property write.
};

/// One member of an interface, as the type library lists it.
struct MemberInfo {
  const char* name;                   ///< The member's name.
  int32_t dispid;                     ///< Its DISPID, fixed for good.
  MemberKind kind;                    ///< Method, get or let.
  std::span<const ParamInfo> params;  ///< In order; a let's one parameter is the value.
  TypeDesc result;                    ///< VT_EMPTY "void" for none.
};

/// One interface of the type library.
struct InterfaceInfo {
  const char* name;  ///< "_kxSocket", "__kxSocket", ...
  Guid iid;          ///< Its identity.
  /// A source interface is implemented by the client's sinks, not by the class.
  bool is_source;
  std::span<const MemberInfo> members;  ///< Its members.
};

/// One interface a class implements or raises.
struct ClassInterface {
  const InterfaceInfo* interface;  ///< The interface.
  bool is_default;                 ///< The one a new object answers by default.
  bool is_source;                  ///< Raised as events rather than implemented.
};

/// One class of the type library.
struct ClassInfo {
  const char* name;  ///< "kxSocket", ...
  Guid clsid;        ///< Its identity.
  bool can_create;   ///< Whether CreateObject makes one.
  /// An application object: each thread has one predeclared instance.
  bool app_object;
  bool predeclared;  ///< Whether GetAppObject reaches an instance without creating one.
  std::span<const ClassInterface> interfaces;  ///< What it implements and raises.
};

/// One enumerator.
struct EnumValue {
  const char* name;  ///< "Sck_Connected", ...
  int32_t value;     ///< Its number.
};

/// One enumeration of the type library.
struct EnumInfo {
  const char* name;                   ///< "kxSocketState", ...
  std::span<const EnumValue> values;  ///< Its enumerators.
};

/// The whole type library.
struct LibraryInfo {
  const char* name;                                  ///< "KorvexLib".
  const char* help;                                  ///< Its one-line description.
  uint16_t major_version;                            ///< The major version.
  uint16_t minor_version;                            ///< The minor version.
  Guid guid;                                         ///< kLibraryGuid.
  std::span<const InterfaceInfo* const> interfaces;  ///< Every interface.
  std::span<const ClassInfo* const> classes;         ///< Every class.
  std::span<const EnumInfo> enums;                   ///< Every enumeration.
};

/// The type library: constant data, readable from any thread (kxcat typelib prints it).
const LibraryInfo& TypeLibrary();

/// The class of a library object; null for any other object (a host's own).
const ClassInfo* ClassOf(const RefCounted& object);

/// ---------------------------------------------------------------------------------------
/// Objects.

/// "KorvexLib.kxSocket" (the prefix may be left out; any case) or a class's "{GUID}".
/// The first library object a thread makes starts the library there.
/// kxSubclass answers CLASS_E_CLASSNOTAVAILABLE; an unknown name CO_E_CLASSSTRING.
HRESULT CreateObject(std::u16string_view name, Ref<RefCounted>* out);
/// The same by the class's GUID.
HRESULT CreateObjectById(const Guid& clsid, Ref<RefCounted>* out);

/// The thread's predeclared instance of an application object ("kxWinsockInfo"),
/// reached without creating one.
HRESULT GetAppObject(std::u16string_view name, Ref<RefCounted>* out);

/// The object's view of one interface, by its GUID: the object itself for its default
/// interface or kIidDispatch, else a view whose DISPIDs are that interface's alone.
HRESULT QueryInterface(const Ref<RefCounted>& object, const Guid& iid, Ref<RefCounted>* out);

/// ---------------------------------------------------------------------------------------
/// Calls.

/// How a member is invoked; a caller may combine method and get, as scripting hosts do
/// for `obj.Name`.
enum InvokeKind : uint16_t {
  kInvokeMethod = 1,
  kInvokeGet = 2,
  kInvokeLet = 4,
};

/// An argument given by the parameter's name.
struct NamedArgument {
  std::u16string name;  ///< The parameter's name, any case.
  Variant value;        ///< Its value.
};

/// How a call went: the code, and for a type mismatch, an overflow, a missing or an
/// unknown argument the index of the parameter it concerns (else -1). For a named
/// argument that matches no parameter, the index is its place among the named ones.
struct InvokeStatus {
  HRESULT code = S_OK;    ///< S_OK, or why the call was refused.
  int32_t argument = -1;  ///< The parameter concerned, or -1.
};

/// The member's DISPID, by name in any case. A library object answers for every
/// interface its class implements (default first), so a kxSocket answers
/// `thiskxSocket` as well as `wsOpen`; a host object answers for itself.
HRESULT GetIDsOfNames(RefCounted& object, std::u16string_view name, int32_t* dispid);

/// Invokes a member. `arguments` are positional, in parameter order (for a let, the one
/// value). A missing optional argument may be left out or given as
/// Variant::FromError(DISP_E_PARAMNOTFOUND); it takes its documented default. Arguments
/// are coerced to the parameter's type (numbers between widths with overflow checks,
/// numbers from and to text, booleans as -1 and 0). An argument given as
/// Variant::ByRef(&variable) for a by-reference parameter is written back to `variable`
/// (a VARIANT parameter such as wsGet's data is filled in place, without a copy); passed
/// by value, the write-back is dropped. When the call is refused (any code but S_OK)
/// nothing was called and nothing changed. `result` may be null.
///
/// An exception thrown by a host object or handler during the call comes out of this
/// call, after the library finished its own steps.
InvokeStatus Invoke(RefCounted& object, int32_t dispid, uint16_t kind,
                    std::span<const Variant> arguments, std::span<const NamedArgument> named,
                    Variant* result);

/// GetIDsOfNames, then Invoke.
InvokeStatus InvokeByName(RefCounted& object, std::u16string_view name, uint16_t kind,
                          std::span<const Variant> arguments, Variant* result,
                          std::span<const NamedArgument> named = {});

/// ---------------------------------------------------------------------------------------
/// Host objects.

/// Base of an object a host implements and hands to the library: an event sink (given
/// to SetEventInterface or advised), a kxDNS notification target. The library calls it
/// by member name: it asks GetIDsOfNames once per name and keeps the answer, so the
/// DISPIDs are the object's own. A member it does not know (DISP_E_UNKNOWNNAME) is
/// skipped, so a sink implements only the events it wants. Arguments come positional;
/// a parameter the interface passes by reference comes as a VT_BYREF reference (a
/// DataRead's bytes are lent, not copied, and valid only during the call). Invoke may
/// throw: the library stops the exception at the call, finishes its own steps, and
/// rethrows it out of the library call or message-loop call the host is in.
/// Belongs to the thread that created it, like every library object.
class LateBoundObject : public RefCounted {
 public:
  /// The DISPID of member `name` (any case), or DISP_E_UNKNOWNNAME.
  virtual HRESULT GetIDsOfNames(std::u16string_view name, int32_t* dispid) = 0;
  /// Runs member `dispid` with the arguments, as Invoke() does for library objects.
  virtual InvokeStatus Invoke(int32_t dispid, uint16_t kind, std::span<const Variant> arguments,
                              std::span<const NamedArgument> named, Variant* result) = 0;

 protected:
  LateBoundObject();
  ~LateBoundObject() override;

 private:
  friend struct LateBoundAccess;
  // What the library calls on the object's behalf; made on first need, owned here.
  Ref<RefCounted> forwarder_;
};

/// ---------------------------------------------------------------------------------------
/// Events.

/// Connects `sink` (a host object, or a library object implementing the interface) to
/// the object's source interface `source_iid` (kIid__kxSocket for a kxSocket): every
/// event goes to every connected sink in the order they were advised, by member name.
/// The sink is held until Unadvise or the source's end. `cookie` gets a non-zero value.
/// E_NOINTERFACE when the object has no such source, CONNECT_E_CANNOTCONNECT for a sink
/// that cannot take its events. A sink may unadvise itself or others inside an event.
HRESULT Advise(RefCounted& object, const Guid& source_iid, const Ref<RefCounted>& sink,
               uint32_t* cookie);
/// CONNECT_E_NOCONNECTION for a cookie that names no connection of this object.
HRESULT Unadvise(RefCounted& object, const Guid& source_iid, uint32_t cookie);

/// ---------------------------------------------------------------------------------------
/// The class factory and the library's entry points.

/// What DllGetClassObject hands out. Its members are virtual so that a host that only
/// loaded the library at run time can call them.
class ClassFactory : public RefCounted {
 public:
  /// `outer` must be null (no aggregation); `iid` kIidDispatch or one of the class's
  /// interfaces.
  virtual HRESULT CreateInstance(RefCounted* outer, const Guid& iid, Ref<RefCounted>* out) = 0;
  /// While locked, DllCanUnloadNow answers S_FALSE.
  virtual HRESULT LockServer(bool lock) = 0;

 protected:
  ClassFactory() = default;
  ~ClassFactory() override = default;
};

}  // namespace KorvexLib

extern "C" {
/// `ppv` receives a KorvexLib::ClassFactory* carrying one reference (release it with
/// Release()); `riid` must be kIidClassFactory. CLASS_E_CLASSNOTAVAILABLE for a class
/// that cannot be created.
__attribute__((visibility("default"))) KorvexLib::HRESULT DllGetClassObject(
    const KorvexLib::Guid* rclsid, const KorvexLib::Guid* riid, void** ppv);
/// S_OK when no library object and no factory lock is alive on any thread, else S_FALSE.
__attribute__((visibility("default"))) KorvexLib::HRESULT DllCanUnloadNow();
/// S_OK; nothing is written anywhere, since the class table is built in.
__attribute__((visibility("default"))) KorvexLib::HRESULT DllRegisterServer();
/// S_OK; there is nothing to remove.
__attribute__((visibility("default"))) KorvexLib::HRESULT DllUnregisterServer();
}

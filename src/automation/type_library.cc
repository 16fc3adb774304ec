/*
 * Describes the library's interfaces, classes and enumerations in constant tables and finds
 * entries by name or GUID. Small constexpr builders fill parameter arrays; member tables point to
 * those arrays, interfaces to member tables, classes to interfaces, and one library record to the
 * lists of them, so a table has to be defined above whatever refers to it. Lookups scan the lists
 * and return the table entry itself, whose address the class factory uses as the class's identity.
 * No table changes at run time, so lookups need no set-up and can run on several threads at once.
 */
#include "automation/type_library.h"

#include <cstdio>

namespace KorvexLib {
namespace {

// The three builders fill the same fields: the kind, the number and the text. Only the field that
// belongs to the kind carries the default; the other stays 0 or null, so the kind has to be read
// first.
constexpr DefaultValue Number(int32_t value) { return {DefaultValue::kNumber, value, nullptr}; }
constexpr DefaultValue Boolean(bool value) {
  // True is stored as -1, the automation form of a Boolean, so the default has the same value as a
  // true that a caller passes. A 1 here would differ from it in a numeric comparison.
  return {DefaultValue::kBool, value ? -1 : 0, nullptr};
}
// Keeps the pointer and not a copy of the text, so the argument must outlive the table, as a
// string literal does.
constexpr DefaultValue Text(const char16_t* text) { return {DefaultValue::kText, 0, text}; }

// The third field is the by-reference flag. RaiseByName acts on it: a parameter made with ByRef
// reaches a late-bound callee as a VT_BYREF reference, one made with ByVal as the value itself.
// Swapping the builders therefore changes what callees receive, not only what the table describes.
constexpr ParamInfo ByVal(const char* name, TypeDesc type) { return {name, type, false}; }
constexpr ParamInfo ByRef(const char* name, TypeDesc type) { return {name, type, true}; }
// The fourth field marks the parameter as optional and the fifth is the value used when the caller
// leaves it out. In the tables below optional parameters come last, so positional arguments can
// simply stop early.
constexpr ParamInfo OptByVal(const char* name, TypeDesc type, DefaultValue value) {
  return {name, type, false, true, value};
}
constexpr ParamInfo OptByRef(const char* name, TypeDesc type, DefaultValue value) {
  return {name, type, true, true, value};
}

// An enumeration travels as a plain 32-bit integer, with its name kept for description.
// CoerceVariant is given only the VarType, so it cannot hold a value to the named constants; a
// member that needs a valid one has to check it itself.
constexpr TypeDesc kTypeSocketState{VT_I4, "kxSocketState"};
constexpr TypeDesc kTypeSocketProtocol{VT_I4, "kxSocketProtocol"};
constexpr TypeDesc kTypeReadData{VT_I4, "kxSocketReadDataEnum"};
constexpr TypeDesc kTypeSendOptions{VT_I4, "kxSocketSendOptions"};
constexpr TypeDesc kTypeSocksProtocol{VT_I4, "kxSOCKSProtocol"};
constexpr TypeDesc kTypeSocksMethod{VT_I4, "kxSOCKSMethod"};
// Object parameters are all VT_DISPATCH; the name tells which interface is expected, but the type
// code alone does not enforce it.
constexpr TypeDesc kTypeSocketRef{VT_DISPATCH, "_kxSocket"};
constexpr TypeDesc kTypeSocketEventRef{VT_DISPATCH, "_kxSocketEvent"};
constexpr TypeDesc kTypeDNSNotifyRef{VT_DISPATCH, "_kxDNSNotify"};

// Shared by property gets and by methods without arguments. The spans in the member tables do not
// own their parameters, so this and the arrays below sit at namespace scope, where they live as
// long as the tables.
constexpr std::span<const ParamInfo> kNoParams{};

// A property's let takes its value as the one parameter.
constexpr ParamInfo kLongValue[] = {ByVal("value", kTypeLong)};
constexpr ParamInfo kBoolValue[] = {ByVal("value", kTypeBool)};
constexpr ParamInfo kStringValue[] = {ByVal("value", kTypeString)};
constexpr ParamInfo kProtocolValue[] = {ByVal("value", kTypeSocketProtocol)};
constexpr ParamInfo kSocksProtocolValue[] = {ByVal("value", kTypeSocksProtocol)};
constexpr ParamInfo kSocksMethodValue[] = {ByVal("value", kTypeSocksMethod)};

// A get has no parameters and its type is the result; a let has the new value as its parameter and
// a void result. A readable and writable property thus needs two entries, which share one DISPID
// and differ in kind.
constexpr MemberInfo Get(const char* name, int32_t dispid, TypeDesc type) {
  return {name, dispid, MemberKind::kGet, kNoParams, type};
}
constexpr MemberInfo Let(const char* name, int32_t dispid, std::span<const ParamInfo> value) {
  return {name, dispid, MemberKind::kLet, value, kTypeVoid};
}
constexpr MemberInfo Method(const char* name, int32_t dispid, std::span<const ParamInfo> params,
                            TypeDesc result) {
  return {name, dispid, MemberKind::kMethod, params, result};
}

// _kxSubclass.
constexpr ParamInfo kWindowProcParams[] = {ByVal("hwnd", kTypeLong), ByVal("iMsg", kTypeLong),
                                           ByVal("wParam", kTypeLong), ByVal("lParam", kTypeLong)};
// DISPIDs are unique only within one interface: 0x60030000 is WindowProc here, DNSNotify in
// _kxDNSNotify and Opened in _kxSocketEvent. A number means nothing without the interface it was
// resolved on.
constexpr MemberInfo kSubclassMembers[] = {
    Method("WindowProc", 0x60030000, kWindowProcParams, kTypeLong),
};

// _kxWinsockInfo.
constexpr MemberInfo kWinsockInfoMembers[] = {
    Get("WinsockStarted", 0x68030008, kTypeBool),
    Get("WinsockDescription", 0x68030007, kTypeString),
    Get("WinsockSystemStatus", 0x68030006, kTypeString),
    Get("WinsockLibrary", 0x68030005, kTypeString),
    Get("MessageHandle", 0x68030004, kTypeLong),
    Get("VersionMajor", 0x68030003, kTypeLong),
    Get("VersionMinor", 0x68030002, kTypeLong),
    Get("MaximumSockets", 0x68030001, kTypeLong),
    Get("MaximumUDPData", 0x68030000, kTypeLong),
    Method("GetLocalIP", 0x60030009, kNoParams, kTypeString),
    Method("GetLocalMachineName", 0x6003000A, kNoParams, kTypeString),
};

// _kxDNS.
constexpr ParamInfo kDNSParams[] = {
    ByRef("Host", kTypeString),
    ByRef("Interface", kTypeDNSNotifyRef),
    OptByRef("bAllowReverse", kTypeBool, Boolean(false)),
    OptByRef("hTag", kTypeLong, Number(0)),
};
constexpr ParamInfo kIsIPAddressParams[] = {ByVal("IPAddress", kTypeString)};
// TimeOut appears twice under 0x68030000, once to set and once to read. A search by name or DISPID
// has to compare the kind as well, or it would stop at the let when a get was asked for.
constexpr MemberInfo kDNSMembers[] = {
    Let("TimeOut", 0x68030000, kLongValue),
    Get("TimeOut", 0x68030000, kTypeLong),
    Method("CancelDNS", 0x60030005, kNoParams, kTypeVoid),
    Method("DNS", 0x60030006, kDNSParams, kTypeVoid),
    Method("IsIPAddress", 0x60030009, kIsIPAddressParams, kTypeBool),
};

// _kxDNSNotify.
constexpr ParamInfo kDNSNotifyParams[] = {
    ByVal("TaskHandle", kTypeLong),
    ByVal("HostPassed", kTypeString),
    ByVal("HostIP", kTypeString),
    ByVal("HostName", kTypeString),
    ByVal("HostAlias", kTypeString),
    ByVal("AbortedTask", kTypeBool),
    ByVal("Error", kTypeBool),
    ByVal("ErrorCode", kTypeLong),
    ByVal("ErrorCodeMessage", kTypeString),
    ByVal("TimeTaken", kTypeLong),
    OptByVal("hTag", kTypeLong, Number(0)),
};
// The one method carries the whole result of a look-up. Its last parameter, hTag, has the same
// type and the same default of 0 as the hTag that the DNS method takes.
constexpr MemberInfo kDNSNotifyMembers[] = {
    Method("DNSNotify", 0x60030000, kDNSNotifyParams, kTypeVoid),
};

// The event arguments, by value as the sink interface takes them, and by reference as
// the source interface passes them (events 1 to 8).
#define KX_EVENT_PARAMS(Pass)                                                                      \
  constexpr ParamInfo kOpened##Pass[] = {                                                          \
      Pass("RemotePeer", kTypeString), Pass("RemotePort", kTypeLong),                              \
      Pass("LocalPeer", kTypeString), Pass("LocalPort", kTypeLong),                                \
      Pass("bFromListen", kTypeBool)};                                                             \
  constexpr ParamInfo kClosed##Pass[] = {                                                          \
      Pass("RemotePeer", kTypeString), Pass("RemotePort", kTypeLong),                              \
      Pass("bRemoteClosure", kTypeBool), Pass("bGrace", kTypeBool), Pass("bKeptData", kTypeBool)}; \
  constexpr ParamInfo kError##Pass[] = {Pass("ErrorCode", kTypeLong),                              \
                                        Pass("ErrorString", kTypeString)};                         \
  constexpr ParamInfo kAccept##Pass[] = {Pass("RemotePeer", kTypeString),                          \
                                         Pass("RemotePort", kTypeLong),                            \
                                         Pass("SocketID", kTypeLong)};                             \
  constexpr ParamInfo kLookUpStarted##Pass[] = {Pass("Host", kTypeString),                         \
                                                Pass("bIsHost", kTypeBool)};                       \
  constexpr ParamInfo kLookUpDone##Pass[] = {                                                      \
      Pass("Host", kTypeString),       Pass("bIsHost", kTypeBool),                                 \
      Pass("PassedHost", kTypeString), Pass("bError", kTypeBool),                                  \
      Pass("ErrorCode", kTypeLong),    Pass("ErrorCodeMessage", kTypeString)};                     \
  constexpr ParamInfo kStateChanged##Pass[] = {Pass("NewState", kTypeSocketState)};                \
  constexpr ParamInfo kSocketChanged##Pass[] = {Pass("NewHandle", kTypeLong),                      \
                                                Pass("SelfPtr", kTypeLong)};
// The argument serves both as the builder to call and as the suffix of the array name, so this
// line defines kOpenedByVal and its seven siblings, and the next one kOpenedByRef and the rest.
// With one body for both, the names, types and order of the arguments cannot drift apart between
// the sink and the source interface.
KX_EVENT_PARAMS(ByVal)
KX_EVENT_PARAMS(ByRef)
#undef KX_EVENT_PARAMS

constexpr ParamInfo kDataReadParams[] = {
    ByVal("BufferLen", kTypeLong), ByVal("Buffered", kTypeReadData), ByVal("DataPtr", kTypeAddress),
    ByRef("Data", kTypeByteArray), ByVal("IsOOB", kTypeBool),
};
// Binded and DataRead have a single array each, which the sink and the source tables share.
// Late-bound callees therefore get plain values for these two events on either interface, apart
// from Data, which is by reference on both.
constexpr ParamInfo kBindedParams[] = {ByVal("Port", kTypeLong), ByVal("bRemote", kTypeBool)};
// Used by the sink table alone. The source interface has no such event, which is why
// SocketEventSource overrides thiskxSocket with an empty body.
constexpr ParamInfo kThisSocketParams[] = {ByVal("ido", kTypeSocketRef)};

// _kxSocketEvent, the sink interface.
constexpr MemberInfo kSocketEventMembers[] = {
    Method("Opened", 0x60030000, kOpenedByVal, kTypeVoid),
    Method("Closed", 0x60030001, kClosedByVal, kTypeVoid),
    Method("Error", 0x60030002, kErrorByVal, kTypeVoid),
    Method("AcceptConnection", 0x60030003, kAcceptByVal, kTypeVoid),
    Method("DNSLookUpStarted", 0x60030004, kLookUpStartedByVal, kTypeVoid),
    Method("DNSLookUpDone", 0x60030005, kLookUpDoneByVal, kTypeVoid),
    Method("StateChanged", 0x60030006, kStateChangedByVal, kTypeVoid),
    Method("SocketChanged", 0x60030007, kSocketChangedByVal, kTypeVoid),
    Method("DataRead", 0x60030008, kDataReadParams, kTypeVoid),
    Method("Binded", 0x60030009, kBindedParams, kTypeVoid),
    Method("thiskxSocket", 0x6003000A, kThisSocketParams, kTypeVoid),
};

// __kxSocket, the socket's source interface. The two look-up events are numbered in the
// opposite order from the sink's methods.
constexpr MemberInfo kSocketSourceMembers[] = {
    Method("Opened", 1, kOpenedByRef, kTypeVoid),
    Method("Closed", 2, kClosedByRef, kTypeVoid),
    Method("Error", 3, kErrorByRef, kTypeVoid),
    Method("AcceptConnection", 4, kAcceptByRef, kTypeVoid),
    Method("DNSLookUpStarted", 6, kLookUpStartedByRef, kTypeVoid),
    Method("DNSLookUpDone", 5, kLookUpDoneByRef, kTypeVoid),
    Method("StateChanged", 7, kStateChangedByRef, kTypeVoid),
    Method("SocketChanged", 8, kSocketChangedByRef, kTypeVoid),
    Method("DataRead", 9, kDataReadParams, kTypeVoid),
    Method("Binded", 10, kBindedParams, kTypeVoid),
};

// _kxSocket: the plain properties, the socket options and the SOCKS settings (each
// property's get and let in the order the interface has them), then the methods, then
// the members we added.
constexpr ParamInfo kSetEventInterfaceParams[] = {ByRef("this", kTypeSocketEventRef)};
// Both parameters are optional, so wsOpen can be called with no arguments at all; the defaults are
// in the frame before the adapter runs.
constexpr ParamInfo kOpenParams[] = {
    OptByVal("RemotePeerAddress", kTypeString, Text(u"")),
    OptByVal("RemotePeerPort", kTypeLong, Number(0)),
};
constexpr ParamInfo kBindListenParams[] = {
    OptByRef("LocalPeerPort", kTypeLong, Number(0)),
    OptByRef("IgnoreError", kTypeBool, Boolean(false)),
};
// IgnoreError defaults to true here but to false in wsSendEx, wsBindListen and wsAccept, so these
// arrays cannot be merged or copied from each other without changing what a call that omits the
// argument does. The data is a by-reference VARIANT, which lets the adapter work on the caller's
// own variable instead of a copy.
constexpr ParamInfo kSendParams[] = {
    ByRef("this", kTypeVariant),
    OptByRef("SendFlags", kTypeSendOptions, Number(0)),
    OptByRef("UserDefinedTypeVarPtr", kTypeLong, Number(0)),
    OptByRef("UserDefinedTypeLen", kTypeLong, Number(0)),
    OptByRef("IgnoreError", kTypeBool, Boolean(true)),
};
constexpr ParamInfo kSendExParams[] = {
    ByRef("hMem", kTypeLong),
    OptByRef("SendFlags", kTypeSendOptions, Number(0)),
    OptByRef("IgnoreError", kTypeBool, Boolean(false)),
};
constexpr ParamInfo kAcceptParams[] = {
    ByVal("SocketID", kTypeLong),
    OptByRef("IgnoreError", kTypeBool, Boolean(false)),
};
// The first parameter is a by-reference VARIANT, so what the member writes there reaches the
// caller's variable, while the call's own result is just a Boolean. WantDataLen is by value and
// bPeekData by reference.
constexpr ParamInfo kGetParams[] = {
    ByRef("this", kTypeVariant),
    OptByVal("WantDataLen", kTypeLong, Number(0)),
    OptByRef("bPeekData", kTypeBool, Boolean(false)),
};
constexpr ParamInfo kSaveParams[] = {
    ByVal("PathAndFileName", kTypeString),
    OptByRef("bOverWrite", kTypeBool, Boolean(false)),
};

// Property ids fall in table order from 0x6803002D to 0x68030000, while method ids rise with gaps,
// for example from 0x6003004F (wsGet) to 0x6003005C (FlushBuffer). An id therefore cannot be
// worked out from an entry's position, and one already in use should not be changed, since callers
// may have bound to it. Properties with only a Get, such as State and RemoteIP, are read-only.
constexpr MemberInfo kSocketMembers[] = {
    Let("LocalPort", 0x6803002D, kLongValue),
    Get("LocalPort", 0x6803002D, kTypeLong),
    Get("LocalPeer", 0x6803002C, kTypeString),
    Let("RemotePort", 0x6803002B, kLongValue),
    Get("RemotePort", 0x6803002B, kTypeLong),
    Let("RemotePeer", 0x6803002A, kStringValue),
    Get("RemotePeer", 0x6803002A, kTypeString),
    Get("RemoteIP", 0x68030029, kTypeString),
    Let("UseByteCount", 0x68030028, kBoolValue),
    Get("UseByteCount", 0x68030028, kTypeBool),
    Let("UseEvents", 0x68030027, kBoolValue),
    Get("UseEvents", 0x68030027, kTypeBool),
    Let("UseBuffer", 0x68030026, kBoolValue),
    Get("UseBuffer", 0x68030026, kTypeBool),
    Get("UseSocketOptionInheritance", 0x68030025, kTypeBool),
    Let("UseSocketOptionInheritance", 0x68030025, kBoolValue),
    Let("ConnectionTimeout", 0x68030024, kLongValue),
    Get("ConnectionTimeout", 0x68030024, kTypeLong),
    Get("DNSTimeout", 0x68030023, kTypeLong),
    Let("DNSTimeout", 0x68030023, kLongValue),
    Get("State", 0x68030022, kTypeSocketState),
    Get("StateDescription", 0x68030021, kTypeString),
    Get("Protocol", 0x68030020, kTypeSocketProtocol),
    Let("Protocol", 0x68030020, kProtocolValue),
    Get("IsWriteable", 0x6803001F, kTypeBool),
    Get("IsReadable", 0x6803001E, kTypeBool),
    Get("BytesSent", 0x6803001D, kTypeLong),
    Get("BytesReceived", 0x6803001C, kTypeLong),
    Get("SocketHandle", 0x6803001B, kTypeLong),
    Get("AcceptQueue", 0x6803001A, kTypeLong),
    Let("AcceptQueue", 0x6803001A, kLongValue),
    Get("KeepAlive", 0x68030019, kTypeBool),
    Let("KeepAlive", 0x68030019, kBoolValue),
    Get("Broadcast", 0x68030018, kTypeBool),
    Let("Broadcast", 0x68030018, kBoolValue),
    Get("Linger", 0x68030017, kTypeBool),
    Let("Linger", 0x68030017, kBoolValue),
    Get("OOBInLine", 0x68030016, kTypeBool),
    Let("OOBInLine", 0x68030016, kBoolValue),
    Get("ReUseAddress", 0x68030015, kTypeBool),
    Let("ReUseAddress", 0x68030015, kBoolValue),
    Get("DontRoute", 0x68030014, kTypeBool),
    Let("DontRoute", 0x68030014, kBoolValue),
    Get("ReceiveBufferLength", 0x68030013, kTypeLong),
    Let("ReceiveBufferLength", 0x68030013, kLongValue),
    Get("SendBufferLength", 0x68030012, kTypeLong),
    Let("SendBufferLength", 0x68030012, kLongValue),
    Get("ReceiveTimeout", 0x68030011, kTypeLong),
    Let("ReceiveTimeout", 0x68030011, kLongValue),
    Get("SendTimeout", 0x68030010, kTypeLong),
    Let("SendTimeout", 0x68030010, kLongValue),
    Get("TcpNoDelay", 0x6803000F, kTypeBool),
    Let("TcpNoDelay", 0x6803000F, kBoolValue),
    Get("UseSOCKS", 0x6803000E, kTypeBool),
    Let("UseSOCKS", 0x6803000E, kBoolValue),
    Get("SOCKSHost", 0x6803000D, kTypeString),
    Let("SOCKSHost", 0x6803000D, kStringValue),
    Get("SOCKSHostIP", 0x6803000C, kTypeString),
    Get("SOCKSPort", 0x6803000B, kTypeLong),
    Let("SOCKSPort", 0x6803000B, kLongValue),
    Get("SOCKSProtocol", 0x6803000A, kTypeSocksProtocol),
    Let("SOCKSProtocol", 0x6803000A, kSocksProtocolValue),
    Get("SOCKSMethod", 0x68030009, kTypeSocksMethod),
    Let("SOCKSMethod", 0x68030009, kSocksMethodValue),
    Get("SOCKSTimeout", 0x68030008, kTypeLong),
    Let("SOCKSTimeout", 0x68030008, kLongValue),
    Get("SOCKSUserName", 0x68030007, kTypeString),
    Let("SOCKSUserName", 0x68030007, kStringValue),
    Get("SOCKSPassWord", 0x68030006, kTypeString),
    Let("SOCKSPassWord", 0x68030006, kStringValue),
    Get("SOCKSBindedIP", 0x68030005, kTypeString),
    Get("SOCKSBindedPort", 0x68030004, kTypeLong),
    Get("SOCKSSeenIP", 0x68030003, kTypeString),
    Get("SOCKSSeenPort", 0x68030002, kTypeLong),
    Get("SOCKSIndirectHost", 0x68030001, kTypeString),
    Get("SOCKSIndirectPort", 0x68030000, kTypeLong),
    Method("SetEventInterface", 0x60030045, kSetEventInterfaceParams, kTypeVoid),
    Method("wsOpen", 0x60030049, kOpenParams, kTypeLong),
    Method("wsClose", 0x6003004A, kNoParams, kTypeLong),
    Method("wsBindListen", 0x6003004B, kBindListenParams, kTypeLong),
    Method("wsSend", 0x6003004C, kSendParams, kTypeLong),
    Method("wsSendEx", 0x6003004D, kSendExParams, kTypeLong),
    Method("wsAccept", 0x6003004E, kAcceptParams, kTypeLong),
    Method("wsGet", 0x6003004F, kGetParams, kTypeBool),
    Method("FlushBuffer", 0x6003005C, kNoParams, kTypeVoid),
    Method("BufferExists", 0x6003005D, kNoParams, kTypeLong),
    Method("SaveBufferToFile", 0x6003005E, kSaveParams, kTypeBool),
    // Members of our own, after the documented ones, numbered from 0x68030100 as added.
    Get("SOCKSRemoteDNS", 0x68030100, kTypeBool),
    Let("SOCKSRemoteDNS", 0x68030100, kBoolValue),
    Get("PreferIPv6", 0x68030101, kTypeBool),
    Let("PreferIPv6", 0x68030101, kBoolValue),
    Get("DualStack", 0x68030102, kTypeBool),
    Let("DualStack", 0x68030102, kBoolValue),
};

constexpr InterfaceInfo kSocketInterface{"_kxSocket", kIid_kxSocket, false, kSocketMembers};
constexpr InterfaceInfo kSocketEventInterface{"_kxSocketEvent", kIid_kxSocketEvent, false,
                                              kSocketEventMembers};
// The name differs from the socket's main interface by one more leading underscore, and so does
// its IID constant. It is the one interface with the flag set to true, which marks it as a source:
// the socket calls it, and hosts supply the object behind it.
constexpr InterfaceInfo kSocketSourceInterface{"__kxSocket", kIid__kxSocket, true,
                                               kSocketSourceMembers};
constexpr InterfaceInfo kDNSInterface{"_kxDNS", kIid_kxDNS, false, kDNSMembers};
constexpr InterfaceInfo kDNSNotifyInterface{"_kxDNSNotify", kIid_kxDNSNotify, false,
                                            kDNSNotifyMembers};
constexpr InterfaceInfo kSubclassInterface{"_kxSubclass", kIid_kxSubclass, false, kSubclassMembers};
constexpr InterfaceInfo kWinsockInfoInterface{"_kxWinsockInfo", kIid_kxWinsockInfo, false,
                                              kWinsockInfoMembers};

// The flags are is_default and is_source. Two entries are defaults, _kxSocket for calls into the
// socket and __kxSocket for its events, so a search for the default has to look at both flags.
constexpr ClassInterface kSocketClassInterfaces[] = {
    {&kSocketInterface, true, false},      {&kDNSNotifyInterface, false, false},
    {&kSubclassInterface, false, false},   {&kSocketEventInterface, false, false},
    {&kSocketSourceInterface, true, true},
};
constexpr ClassInterface kDNSClassInterfaces[] = {
    {&kDNSInterface, true, false},
    {&kSubclassInterface, false, false},
};
constexpr ClassInterface kDNSNotifyClassInterfaces[] = {{&kDNSNotifyInterface, true, false}};
constexpr ClassInterface kSocketEventClassInterfaces[] = {{&kSocketEventInterface, true, false}};
constexpr ClassInterface kSubclassClassInterfaces[] = {{&kSubclassInterface, true, false}};
constexpr ClassInterface kWinsockInfoClassInterfaces[] = {{&kWinsockInfoInterface, true, false}};

constexpr ClassInfo kSocketClass{"kxSocket", kClsidKxSocket, true,
                                 false,      false,          kSocketClassInterfaces};
constexpr ClassInfo kDNSClass{"kxDNS", kClsidKxDNS, true, false, false, kDNSClassInterfaces};
constexpr ClassInfo kDNSNotifyClass{"kxDNSNotify", kClsidKxDNSNotify,        true, false,
                                    false,         kDNSNotifyClassInterfaces};
constexpr ClassInfo kSocketEventClass{"kxSocketEvent", kClsidKxSocketEvent,        true, false,
                                      false,           kSocketEventClassInterfaces};
// The class can be found but not created. CreateObject with "KorvexLib.kxSubclass" finds this
// entry and then fails in Make with CLASS_E_CLASSNOTAVAILABLE, whereas a name missing from the
// table gives CO_E_CLASSSTRING.
constexpr ClassInfo kSubclassClass{"kxSubclass", kClsidKxSubclass,        false, false,
                                   false,        kSubclassClassInterfaces};
// The only application object among the classes: GetAppObject accepts it and returns the thread's
// live instance if there is one, while CreateObject asks for a new instance on every call.
constexpr ClassInfo kWinsockInfoClass{
    "kxWinsockInfo", kClsidKxWinsockInfo, true, true, true, kWinsockInfoClassInterfaces};

// The values are written out because they do not follow the position: 10 is skipped, so
// SOCKS_Connected is 11 although it is the eleventh entry, at index 10. Do not use a state as an
// index into this array.
constexpr EnumValue kSocketStateValues[] = {
    {"Sck_Closed", 0},        {"Sck_Open", 1},
    {"Sck_Listening", 2},     {"Sck_ConnectionPending", 3},
    {"Sck_ResolvingHost", 4}, {"Sck_ResolvedHost", 5},
    {"Sck_Connecting", 6},    {"Sck_Connected", 7},
    {"Sck_Closing", 8},       {"Sck_Error", 9},
    {"SOCKS_Connected", 11},  {"SOCKS_Listening", 12},
};
constexpr EnumValue kSocketProtocolValues[] = {{"sck_TCP", 1}, {"sck_UDP", 2}};
constexpr EnumValue kReadDataValues[] = {{"DataBufferStream", 1}, {"DataDirectStream", 2}};
// SendNormal is 0, which is also the default of SendFlags in wsSend and wsSendEx, so leaving the
// flags out means a normal send.
constexpr EnumValue kSendOptionValues[] = {{"SendNormal", 0}, {"SendOOB", 1}, {"SendNoRoute", 2}};
constexpr EnumValue kSocksProtocolValues[] = {{"SOCKS_V4", 1}, {"SOCKS_V5", 2}};
constexpr EnumValue kSocksMethodValues[] = {{"SOCKSConnect", 1}, {"SOCKSBind", 2}};

// The names have to match those in the TypeDesc constants above letter for letter, since the name
// is all that ties a parameter's type to its list of values.
constexpr EnumInfo kEnums[] = {
    {"kxSocketState", kSocketStateValues},     {"kxSocketProtocol", kSocketProtocolValues},
    {"kxSocketReadDataEnum", kReadDataValues}, {"kxSocketSendOptions", kSendOptionValues},
    {"kxSOCKSProtocol", kSocksProtocolValues}, {"kxSOCKSMethod", kSocksMethodValues},
};

constexpr const InterfaceInfo* kInterfaces[] = {
    &kSubclassInterface,    &kWinsockInfoInterface,  &kDNSInterface,    &kDNSNotifyInterface,
    &kSocketEventInterface, &kSocketSourceInterface, &kSocketInterface,
};
// Both class lookups scan this list, so a class left out of it cannot be found by name or id. A
// new creatable class also needs a branch in MakeInstance of the class factory, or creating it
// fails with CLASS_E_CLASSNOTAVAILABLE.
constexpr const ClassInfo* kClasses[] = {
    &kSubclassClass,  &kWinsockInfoClass, &kDNSClass,
    &kDNSNotifyClass, &kSocketEventClass, &kSocketClass,
};

constexpr LibraryInfo kLibrary{"KorvexLib",  "Korvex 1.0", 1,        0,
                               kLibraryGuid, kInterfaces,  kClasses, kEnums};

// Folds only A to Z and leaves every other character alone, so the result does not depend on the
// locale, and negative char values are harmless, which they are not for std::tolower.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; }

}  // namespace

const LibraryInfo& TypeLibrary() { return kLibrary; }

const InterfaceInfo& Interface_kxSocket() { return kSocketInterface; }
const InterfaceInfo& Interface_kxSocketEvent() { return kSocketEventInterface; }
// Two underscores give the source interface and one gives the socket's main interface; both return
// the same type, so the compiler does not catch a mix-up.
const InterfaceInfo& Interface__kxSocket() { return kSocketSourceInterface; }
const InterfaceInfo& Interface_kxDNS() { return kDNSInterface; }
const InterfaceInfo& Interface_kxDNSNotify() { return kDNSNotifyInterface; }
const InterfaceInfo& Interface_kxSubclass() { return kSubclassInterface; }
const InterfaceInfo& Interface_kxWinsockInfo() { return kWinsockInfoInterface; }

// Each accessor returns a reference to the one table object. MakeInstance compares these addresses
// with that of the class it was given, so a copied ClassInfo would match no class.
const ClassInfo& ClassKxSocket() { return kSocketClass; }
const ClassInfo& ClassKxDNS() { return kDNSClass; }
const ClassInfo& ClassKxDNSNotify() { return kDNSNotifyClass; }
const ClassInfo& ClassKxSocketEvent() { return kSocketEventClass; }
const ClassInfo& ClassKxSubclass() { return kSubclassClass; }
const ClassInfo& ClassKxWinsockInfo() { return kWinsockInfoClass; }

bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Compares a table name with UTF-16 text from a caller. Anything above 0x7F is a mismatch at once,
// so a look-alike such as the Kelvin sign U+212A does not pass for K.
bool NamesEqual(std::string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (b[i] > 0x7F || Lower(static_cast<char16_t>(a[i])) != Lower(b[i])) return false;
  }
  return true;
}

// The library prefix is optional and case is ignored: "korvexlib.KXSOCKET" loses its first 10
// characters and the remaining 8 match kxSocket. The prefix is removed once and the rest must be a
// whole class name, so "KorvexLib.kxSocket.1" gives null, as does an empty name.
const ClassInfo* FindClassByName(std::u16string_view name) {
  constexpr std::u16string_view kPrefix = u"KorvexLib.";
  if (name.size() > kPrefix.size() && NamesEqual("KorvexLib.", name.substr(0, kPrefix.size()))) {
    name.remove_prefix(kPrefix.size());
  }
  for (const ClassInfo* info : kClasses) {
    if (NamesEqual(info->name, name)) return info;
  }
  return nullptr;
}

// Returns classes that cannot be created too, so callers check can_create themselves. Null means
// an unknown id, which CreateObjectById reports as REGDB_E_CLASSNOTREG and DllGetClassObject as
// CLASS_E_CLASSNOTAVAILABLE.
const ClassInfo* FindClassById(const Guid& clsid) {
  for (const ClassInfo* info : kClasses) {
    if (info->clsid == clsid) return info;
  }
  return nullptr;
}

const InterfaceInfo* FindInterfaceById(const Guid& iid) {
  for (const InterfaceInfo* info : kInterfaces) {
    if (info->iid == iid) return info;
  }
  return nullptr;
}

const InterfaceInfo& DefaultInterface(const ClassInfo& info) {
  for (const ClassInterface& entry : info.interfaces) {
    // Skipping source entries matters for kxSocket, whose event interface is marked as a default
    // as well; without the second test the answer would depend on the order of the entries.
    if (entry.is_default && !entry.is_source) return *entry.interface;
  }
  // Each class above has a default that is not a source, so this is a fallback for tables added
  // later. It needs at least one entry, because front() on an empty span is undefined.
  return *info.interfaces.front().interface;
}

std::string GuidToString(const Guid& guid) {
  // The text takes 38 characters, 32 digits, 4 hyphens and 2 braces, plus the terminating zero, so
  // 39 of the 40 bytes are used.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.data1,
                guid.data2, guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3],
                guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
  return text;
}

std::optional<Guid> ParseGuid(std::string_view text) {
  // Braces are removed only as a pair around a text of full length. With a single brace the text
  // has 37 characters and fails the next test.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  // The exact length is what keeps the loop in bounds: 36 characters less 4 hyphens are 32 digits,
  // which fill the 16 bytes exactly.
  if (text.size() != 36) return std::nullopt;
  uint8_t bytes[16];
  std::size_t n = 0;
  // The header does not advance i; the body moves it by one for a hyphen and by two for a byte.
  // Each group has an even number of digits, so a pair never runs across a hyphen position.
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int value = 0;
    for (int k = 0; k < 2; ++k, ++i) {
      char c = Lower(text[i]);
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      // Also catches a hyphen in the wrong place and the '?' that CreateObject puts in for a
      // non-ASCII character, so such a name ends as CO_E_CLASSSTRING.
      if (digit < 0) return std::nullopt;
      value = value * 16 + digit;
    }
    bytes[n++] = static_cast<uint8_t>(value);
  }
  Guid guid;
  // The first three fields are written with the highest byte first, so they are put together by
  // shifts and come out the same on any byte order: "12345678" becomes 0x12345678. The casts come
  // before the shifts because a byte is promoted to int, where a value of 0x80 or more shifted by
  // 24 would reach the sign bit.
  guid.data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
               static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  guid.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  // The last two groups are plain bytes in text order, so they are copied without any reordering,
  // the reverse of how GuidToString prints them.
  for (int i = 0; i < 8; ++i) guid.data4[i] = bytes[8 + i];
  return guid;
}

}  // namespace KorvexLib

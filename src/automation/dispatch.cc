// Member look-up and invocation for library objects, interface views and hosts' own
// objects.
#include "automation/dispatch.h"

#include <korvex/kx_dns.h>
#include <korvex/kx_socket.h>
#include <korvex/kx_subclass.h>
#include <korvex/kx_winsock_info.h>

#include "automation/call_frame.h"
#include "platform/client_exception.h"
#include "platform/object_table.h"

namespace KorvexLib {
namespace {

// DISPIDs of the object's own view for members that an earlier interface of the class
// shadows: the interface's place in the class and the member's place in the interface.
constexpr int32_t kViewAliasTag = 0x7F000000;
// The top byte alone marks an alias, so no member may have a DISPID of its own that starts with
// 0x7F.
constexpr int32_t kViewAliasMask = static_cast<int32_t>(0xFF000000);

// The member index fills the low 16 bits and the interface index the 8 above them. An interface
// index over 255 or a member index over 65535 would spill into the neighbouring field and name
// something else.
int32_t ViewAlias(std::size_t interface_index, std::size_t member_index) {
  return kViewAliasTag | static_cast<int32_t>(interface_index << 16) |
         static_cast<int32_t>(member_index);
}

bool KindMatches(MemberKind kind, uint16_t requested) {
  switch (kind) {
    case MemberKind::kMethod:
      return (requested & kInvokeMethod) != 0;
    case MemberKind::kGet:
      return (requested & kInvokeGet) != 0;
    case MemberKind::kLet:
      return (requested & kInvokeLet) != 0;
  }
  return false;
}

bool HasDispid(const InterfaceInfo& interface, int32_t dispid) {
  for (const MemberInfo& member : interface.members) {
    if (member.dispid == dispid) return true;
  }
  return false;
}

// The member of `interface` with this DISPID that answers the requested kind; a method
// is preferred when a caller asks for method-or-get.
const MemberInfo* FindMember(const InterfaceInfo& interface, int32_t dispid, uint16_t kind) {
  // A property's get and let may share one DISPID, so the requested kind has to choose between
  // them.
  const MemberInfo* found = nullptr;
  for (const MemberInfo& member : interface.members) {
    if (member.dispid != dispid || !KindMatches(member.kind, kind)) continue;
    if (!found || member.kind == MemberKind::kMethod) found = &member;
  }
  return found;
}

// A library object seen through one of its secondary interfaces.
class InterfaceView final : public RefCounted {
 public:
  // The view keeps its target alive through the Ref but holds only a reference to the interface
  // record, which must outlive the view.
  InterfaceView(Ref<RefCounted> target, const InterfaceInfo& interface)
      : target_(std::move(target)), interface_(interface) {}

  RefCounted& target() const { return *target_; }
  const InterfaceInfo& interface() const { return interface_; }

  // Searches this one interface and returns the member's plain DISPID. No alias is needed, because
  // Invoke on the view looks in the same interface and nothing can shadow the member.
  HRESULT GetIDsOfNames(std::u16string_view name, int32_t* dispid) const {
    for (const MemberInfo& member : interface_.members) {
      if (NamesEqual(member.name, name)) {
        *dispid = member.dispid;
        return S_OK;
      }
    }
    return DISP_E_UNKNOWNNAME;
  }
  InvokeStatus Invoke(int32_t dispid, uint16_t kind, std::span<const Variant> arguments,
                      std::span<const NamedArgument> named, Variant* result);

 private:
  Ref<RefCounted> target_;
  const InterfaceInfo& interface_;
};

// The object is looked up by its id among the live objects and must come back as the very same
// pointer. Callers report a miss as RPC_E_WRONG_THREAD and go no further.
bool OnOwnThread(const RefCounted& object) { return FindLiveObject(object.object_id()) == &object; }

// The type name comes from the parameter's record. A name not listed here gives false, so a new
// object parameter type needs a line of its own, or each object passed for it is a type mismatch.
bool Implements(RefCounted* object, const char* interface_name) {
  if (!object) return true;  // Nothing is a valid value of every object type
  std::string_view name = interface_name;
  if (name == "_kxSocket") return dynamic_cast<kxSocket*>(object) != nullptr;
  if (name == "_kxSocketEvent") return SocketEventSinkOf(object) != nullptr;
  if (name == "_kxDNSNotify") return DNSNotifyTargetOf(object) != nullptr;
  if (name == "_kxSubclass") return dynamic_cast<_kxSubclass*>(object) != nullptr;
  return false;
}

}  // namespace

// Binds a call's arguments to a member's parameters; touches nothing of the caller's.
struct FrameBinder {
  static InvokeStatus Bind(const MemberInfo& member, std::span<const Variant> arguments,
                           std::span<const NamedArgument> named, CallFrame& frame) {
    const std::size_t count = member.params.size();
    if (member.kind != MemberKind::kMethod && !named.empty()) return {DISP_E_BADPARAMCOUNT};
    if (member.kind == MemberKind::kLet && arguments.size() != 1) return {DISP_E_BADPARAMCOUNT};
    if (arguments.size() > count) return {DISP_E_BADPARAMCOUNT};
    // One slot per parameter, pointing at the caller's value; null means not given. Positional
    // arguments fill the slots from the left, in declaration order, and named ones then take what
    // is still free.
    std::vector<const Variant*> given(count, nullptr);
    for (std::size_t i = 0; i < arguments.size(); ++i) given[i] = &arguments[i];
    for (std::size_t n = 0; n < named.size(); ++n) {
      std::size_t index = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (NamesEqual(member.params[i].name, named[n].name)) index = i;
      }
      // Refuses a name that no parameter has and a parameter that already has a value, by position
      // or by an earlier name. The index reported is the place in the named list, whereas the
      // errors further down report the parameter's place.
      if (index == count || given[index]) {
        return {DISP_E_PARAMNOTFOUND, static_cast<int32_t>(n)};
      }
      given[index] = &named[n].value;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const ParamInfo& param = member.params[i];
      const auto index = static_cast<int32_t>(i);
      // A parameter left out and one passed as automation's missing marker are treated alike: the
      // default is used, or the call fails if the parameter is required.
      if (!given[i] || IsMissingArgument(*given[i])) {
        if (!param.optional) return {DISP_E_PARAMNOTOPTIONAL, index};
        frame.values_[i] = DefaultOf(param);
        continue;
      }
      const Variant& argument = *given[i];
      Variant* target = argument.IsByRef() ? argument.byref() : nullptr;
      if (argument.IsByRef() && !target) return {E_POINTER, index};
      const Variant& value = target ? *target : argument;
      // VARIANT and array parameters skip coercion. An array must already have exactly the
      // declared type, since its elements are not converted.
      if (param.type.vt == VT_VARIANT || (param.type.vt & VT_ARRAY) != 0) {
        if (param.type.vt != VT_VARIANT && value.vt() != param.type.vt) {
          return {DISP_E_TYPEMISMATCH, index};
        }
        // Only a by-reference parameter may change the caller's variable.
        if (param.by_ref && target) {
          frame.targets_[i] = target;
        } else {
          // Only the address is noted; a copy is made later, and only if the adapter asks for a
          // changeable argument.
          frame.sources_[i] = &value;
        }
        continue;
      }
      if (HRESULT code = CoerceVariant(value, param.type.vt, &frame.values_[i]); code != S_OK) {
        return {code, index};
      }
      if (param.type.vt == VT_DISPATCH) {
        // The member needs the real object, and a view would fail the interface casts in
        // Implements. The new Ref is made while the frame still holds the view, so the target
        // cannot be released in between.
        RefCounted* object = UnwrapView(frame.values_[i].dispatch().get());
        if (!Implements(object, param.type.name)) return {DISP_E_TYPEMISMATCH, index};
        frame.values_[i] = Variant::FromDispatch(Ref<RefCounted>(object));
      }
      // For a coerced parameter the frame holds both the converted value and the caller's
      // variable, and WriteBack later joins the two.
      if (param.by_ref && target) frame.targets_[i] = target;
    }
    return {};
  }

  static Variant DefaultOf(const ParamInfo& param) {
    switch (param.default_value.kind) {
      case DefaultValue::kNumber:
        // Defaults are not coerced afterwards, so the number is given its final type here: R8 for
        // a Double parameter and I4 otherwise.
        return param.type.vt == VT_R8 ? Variant::FromR8(param.default_value.number)
                                      : Variant::FromI4(param.default_value.number);
      case DefaultValue::kBool:
        return Variant::FromBool(static_cast<VariantBool>(param.default_value.number));
      case DefaultValue::kText:
        return Variant(param.default_value.text);
      case DefaultValue::kNone:
        break;
    }
    return {};
  }

  // Scalars and texts of by-reference parameters go back to the caller's variables when
  // the member changed them (VARIANT parameters were the caller's variables all along).
  static std::vector<Variant> Snapshot(const MemberInfo& member, const CallFrame& frame) {
    // Must run after binding and before the adapter, as it is the only record of what the member
    // was given. Slots without a caller's variable stay empty.
    std::vector<Variant> before(member.params.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (frame.targets_[i] && member.params[i].type.vt != VT_VARIANT) {
        before[i] = frame.values_[i];
      }
    }
    return before;
  }
  static void WriteBack(const MemberInfo& member, CallFrame& frame,
                        const std::vector<Variant>& before) {
    for (std::size_t i = 0; i < before.size(); ++i) {
      const VarType type = member.params[i].type.vt;
      if (!frame.targets_[i] || type == VT_VARIANT || (type & VT_ARRAY) != 0) continue;
      // Comparing first keeps the caller's variable and its type when nothing changed. A variable
      // with the text "5" passed for a Long is bound as 5 and stays text; if the member sets 6, it
      // becomes the Long 6. The value is moved out, so the frame's slot must not be read
      // afterwards.
      if (!(frame.values_[i] == before[i])) *frame.targets_[i] = std::move(frame.values_[i]);
    }
  }
  static Variant& Result(CallFrame& frame) { return frame.result_; }
};

namespace {

InvokeStatus InvokeMember(RefCounted& object, const ClassInfo& info, const InterfaceInfo& interface,
                          const MemberInfo& member, std::span<const Variant> arguments,
                          std::span<const NamedArgument> named, Variant* result) {
  Adapter adapter = FindAdapter(info, interface, member);
  if (!adapter) return {DISP_E_MEMBERNOTFOUND};
  CallFrame frame(member.params.size());
  // A binding failure returns before the member runs and before any caller variable is written, so
  // a refused call has no effect.
  if (InvokeStatus status = FrameBinder::Bind(member, arguments, named, frame);
      status.code != S_OK) {
    return status;
  }
  std::vector<Variant> before = FrameBinder::Snapshot(member, frame);
  // The caller holds the object for the call, so that it may be released from inside
  // its own events.
  Ref<RefCounted> hold(&object);
  // A handler's exception during the call comes out of it once the call is complete,
  // its write-back included.
  ClientCallScope client_call;
  try {
    adapter(object, frame);
  } catch (...) {
    // By-reference results reach the caller even when the member throws, and the same exception
    // then carries on.
    FrameBinder::WriteBack(member, frame, before);
    throw;
  }
  FrameBinder::WriteBack(member, frame, before);
  // The caller may pass null to ignore the result. A member declared without one clears the
  // caller's variable to Empty.
  if (result) {
    *result = member.result.vt == VT_EMPTY ? Variant() : std::move(FrameBinder::Result(frame));
  }
  return {};
}

InvokeStatus InvokeOnInterface(RefCounted& object, const InterfaceInfo& interface, int32_t dispid,
                               uint16_t kind, std::span<const Variant> arguments,
                               std::span<const NamedArgument> named, Variant* result) {
  const ClassInfo* info = ClassOf(object);
  if (!info) return {DISP_E_MEMBERNOTFOUND};
  // The DISPID may exist and still not answer this kind, as with a let on a read-only property;
  // that gives the same error as an unknown member.
  const MemberInfo* member = FindMember(interface, dispid, kind);
  if (!member) return {DISP_E_MEMBERNOTFOUND};
  return InvokeMember(object, *info, interface, *member, arguments, named, result);
}

InvokeStatus InterfaceView::Invoke(int32_t dispid, uint16_t kind,
                                   std::span<const Variant> arguments,
                                   std::span<const NamedArgument> named, Variant* result) {
  // Invoke has checked the view, but the target is a separate object with its own id and needs its
  // own check.
  if (!OnOwnThread(*target_)) return {RPC_E_WRONG_THREAD};
  return InvokeOnInterface(*target_, interface_, dispid, kind, arguments, named, result);
}

}  // namespace

// Null comes back as null. The pointer is borrowed from the view, so keep the view alive or take a
// Ref. One step is enough, because QueryInterface unwraps before it builds a view.
RefCounted* UnwrapView(RefCounted* object) {
  if (auto* view = dynamic_cast<InterfaceView*>(object)) return &view->target();
  return object;
}

// An object of a derived class is reported as the library class it derives from. Views and hosts'
// own objects match none and give null, so callers must deal with views first and may then try
// LateBoundObject.
const ClassInfo* ClassOf(const RefCounted& object) {
  const RefCounted* p = &object;
  if (dynamic_cast<const kxSocket*>(p)) return &ClassKxSocket();
  if (dynamic_cast<const kxDNS*>(p)) return &ClassKxDNS();
  if (dynamic_cast<const kxDNSNotify*>(p)) return &ClassKxDNSNotify();
  if (dynamic_cast<const kxSocketEvent*>(p)) return &ClassKxSocketEvent();
  if (dynamic_cast<const kxWinsockInfo*>(p)) return &ClassKxWinsockInfo();
  if (dynamic_cast<const kxSubclass*>(p)) return &ClassKxSubclass();
  return nullptr;
}

HRESULT GetIDsOfNames(RefCounted& object, std::u16string_view name, int32_t* dispid) {
  if (!dispid) return E_POINTER;
  if (!OnOwnThread(object)) return RPC_E_WRONG_THREAD;
  if (auto* view = dynamic_cast<InterfaceView*>(&object)) return view->GetIDsOfNames(name, dispid);
  const ClassInfo* info = ClassOf(object);
  if (!info) {
    auto* host = dynamic_cast<LateBoundObject*>(&object);
    return host ? host->GetIDsOfNames(name, dispid) : DISP_E_UNKNOWNNAME;
  }
  const auto& interfaces = info->interfaces;
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    // A source interface lists events the object raises, not members that can be called on it.
    if (interfaces[i].is_source) continue;
    const auto& members = interfaces[i].interface->members;
    for (std::size_t m = 0; m < members.size(); ++m) {
      if (!NamesEqual(members[m].name, name)) continue;
      // Invoke gives a plain DISPID to the first interface that has it, so a later interface's
      // member with the same number could not be reached. It gets an alias instead: member 3 of
      // interface 1 becomes 0x7F010003.
      for (std::size_t earlier = 0; earlier < i; ++earlier) {
        if (!interfaces[earlier].is_source &&
            HasDispid(*interfaces[earlier].interface, members[m].dispid)) {
          *dispid = ViewAlias(i, m);
          return S_OK;
        }
      }
      *dispid = members[m].dispid;
      return S_OK;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

InvokeStatus Invoke(RefCounted& object, int32_t dispid, uint16_t kind,
                    std::span<const Variant> arguments, std::span<const NamedArgument> named,
                    Variant* result) {
  if (!OnOwnThread(object)) return {RPC_E_WRONG_THREAD};
  if (auto* view = dynamic_cast<InterfaceView*>(&object)) {
    // The view could be released by a handler during the call, and InvokeMember holds only the
    // target.
    Ref<RefCounted> hold(&object);
    return view->Invoke(dispid, kind, arguments, named, result);
  }
  const ClassInfo* info = ClassOf(object);
  if (!info) {
    auto* host = dynamic_cast<LateBoundObject*>(&object);
    if (!host) return {DISP_E_MEMBERNOTFOUND};
    Ref<RefCounted> hold(&object);
    return host->Invoke(dispid, kind, arguments, named, result);
  }
  const auto& interfaces = info->interfaces;
  if ((dispid & kViewAliasMask) == kViewAliasTag) {
    // Undoes ViewAlias: 0x7F010003 shifted by 16 is 0x7F01, and the mask drops the tag to leave
    // interface 1; the low half gives member 3.
    const auto i = static_cast<std::size_t>((dispid >> 16) & 0xFF);
    const auto m = static_cast<std::size_t>(dispid & 0xFFFF);
    // A caller can pass any number as a DISPID, so both indices are checked before use, and source
    // interfaces stay out of reach here too.
    if (i >= interfaces.size() || interfaces[i].is_source ||
        m >= interfaces[i].interface->members.size()) {
      return {DISP_E_MEMBERNOTFOUND};
    }
    // The alias is turned back into the member's own DISPID, and the kind then selects the record.
    // An alias obtained from a property's get therefore also works for its let.
    return InvokeOnInterface(object, *interfaces[i].interface,
                             interfaces[i].interface->members[m].dispid, kind, arguments, named,
                             result);
  }
  for (const ClassInterface& entry : interfaces) {
    // The first interface that has the DISPID answers for it, whatever the kind. If it has no
    // member of that kind the call fails, and later interfaces are not tried.
    if (entry.is_source || !HasDispid(*entry.interface, dispid)) continue;
    return InvokeOnInterface(object, *entry.interface, dispid, kind, arguments, named, result);
  }
  return {DISP_E_MEMBERNOTFOUND};
}

InvokeStatus InvokeByName(RefCounted& object, std::u16string_view name, uint16_t kind,
                          std::span<const Variant> arguments, Variant* result,
                          std::span<const NamedArgument> named) {
  int32_t dispid = 0;
  if (HRESULT code = GetIDsOfNames(object, name, &dispid); code != S_OK) return {code};
  return Invoke(object, dispid, kind, arguments, named, result);
}

HRESULT QueryInterface(const Ref<RefCounted>& object, const Guid& iid, Ref<RefCounted>* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!object) return E_POINTER;
  if (!OnOwnThread(*object)) return RPC_E_WRONG_THREAD;
  // Starting from the real object lets a view be asked for any interface of its target and keeps
  // views from being stacked.
  RefCounted* target = UnwrapView(object.get());
  const ClassInfo* info = ClassOf(*target);
  // Answered before the class test, so hosts' own objects succeed here although they have no class
  // entry.
  if (iid == kIidDispatch) {
    *out = Ref<RefCounted>(target);
    return S_OK;
  }
  if (!info) return E_NOINTERFACE;
  for (const ClassInterface& entry : info->interfaces) {
    if (entry.is_source || entry.interface->iid != iid) continue;
    // The default interface is the object itself. Each query for another one makes a new view, so
    // two results for the same interface are different pointers.
    if (entry.is_default) {
      *out = Ref<RefCounted>(target);
    } else {
      *out = MakeRef<InterfaceView>(Ref<RefCounted>(target), *entry.interface);
    }
    return S_OK;
  }
  return E_NOINTERFACE;
}

}  // namespace KorvexLib

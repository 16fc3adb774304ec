// What the late-bound tests share: a host object made of named members (as a scripting
// host's object would be), which records each call as a line of text, and short calls
// into the dispatch layer by member name. Only the public late-bound surface is used.
#pragma once

#include <gtest/gtest.h>
#include <korvex/automation.h>
#include <korvex/text.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace KorvexLib {

// A Variant as text: strings quoted, booleans True/False, numbers decimal, byte arrays
// as their length in brackets, objects as "object", references followed through.
inline std::string VariantText(const Variant& value) {
  const Variant& v = value.IsByRef() && value.byref() ? *value.byref() : value;
  switch (v.vt()) {
    case VT_EMPTY:
      return "Empty";
    case VT_BSTR:
      return "\"" + ToUtf8(v.bstr()) + "\"";
    case VT_BOOL:
      return v.boolean() ? "True" : "False";
    case VT_I4:
      return std::to_string(v.i4());
    case VT_I2:
      return std::to_string(v.i2());
    case VT_R8:
      return "r8";  // an address: never the same twice
    case VT_DISPATCH:
      return v.dispatch() ? "object" : "Nothing";
    default:
      if (v.vt() == (VT_ARRAY | VT_UI1)) return "[" + std::to_string(v.array().size()) + "]";
      return "vt" + std::to_string(v.vt());
  }
}

// A host object with the members it was given, each with DISPIDs of its own (from 1000,
// unlike any of the library's), called by the library by name.
class ScriptObject final : public LateBoundObject {
 public:
  using Handler = std::function<void(std::span<const Variant>)>;

  static Ref<ScriptObject> Create(std::string label = {}) {
    return Ref<ScriptObject>(new ScriptObject(std::move(label)));
  }

  // A member that records "label Name arg arg..." and then runs `then`, if given.
  void Add(std::string name, Handler then = {}) {
    members_.push_back({std::move(name), std::move(then)});
  }
  void AddAll(std::initializer_list<const char*> names) {
    for (const char* name : names) Add(name);
  }

  HRESULT GetIDsOfNames(std::u16string_view name, int32_t* dispid) override {
    ++name_lookups;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (EqualsIgnoringCase(members_[i].name, name)) {
        *dispid = kFirstDispid + static_cast<int32_t>(i);
        return S_OK;
      }
    }
    return DISP_E_UNKNOWNNAME;
  }

  InvokeStatus Invoke(int32_t dispid, uint16_t kind, std::span<const Variant> arguments,
                      std::span<const NamedArgument>, Variant*) override {
    const int32_t index = dispid - kFirstDispid;
    if (index < 0 || index >= static_cast<int32_t>(members_.size()) ||
        (kind & kInvokeMethod) == 0) {
      return {DISP_E_MEMBERNOTFOUND};
    }
    // Copy what is needed first: the handler may release this object.
    Member member = members_[static_cast<std::size_t>(index)];
    std::string line = label_.empty() ? member.name : label_ + " " + member.name;
    for (const Variant& argument : arguments) line += " " + VariantText(argument);
    lines->push_back(line);
    if (member.then) member.then(arguments);
    return {};
  }

  // Shared, so that several objects can write into one list in the order of calls.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  int name_lookups = 0;

 private:
  static constexpr int32_t kFirstDispid = 1000;
  struct Member {
    std::string name;
    Handler then;
  };

  explicit ScriptObject(std::string label) : label_(std::move(label)) {}

  static bool EqualsIgnoringCase(const std::string& a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char16_t x = static_cast<char16_t>(a[i]), y = b[i];
      if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
      if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
      if (x != y) return false;
    }
    return true;
  }

  std::string label_;
  std::vector<Member> members_;
};

// Calls by name; the call itself must be accepted.
inline Variant Call(RefCounted& object, std::u16string_view name,
                    std::initializer_list<Variant> arguments = {}) {
  Variant result;
  std::vector<Variant> args(arguments);
  InvokeStatus status = InvokeByName(object, name, kInvokeMethod | kInvokeGet, args, &result);
  EXPECT_EQ(status.code, S_OK) << ToUtf8(std::u16string(name)) << " argument " << status.argument;
  return result;
}
inline Variant Get(RefCounted& object, std::u16string_view name) {
  Variant result;
  InvokeStatus status = InvokeByName(object, name, kInvokeGet, {}, &result);
  EXPECT_EQ(status.code, S_OK) << ToUtf8(std::u16string(name));
  return result;
}
inline void Let(RefCounted& object, std::u16string_view name, Variant value) {
  const Variant args[] = {std::move(value)};
  InvokeStatus status = InvokeByName(object, name, kInvokeLet, args, nullptr);
  EXPECT_EQ(status.code, S_OK) << ToUtf8(std::u16string(name));
}

inline Ref<RefCounted> MakeObject(std::u16string_view name) {
  Ref<RefCounted> object;
  EXPECT_EQ(CreateObject(name, &object), S_OK) << ToUtf8(std::u16string(name));
  return object;
}

}  // namespace KorvexLib

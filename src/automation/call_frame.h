// What the dispatch layer hands a member's adapter: the arguments bound to the member's
// parameters (coerced to their types, defaults filled in) and the place for the result.
// Adapters are small typed functions that call the C++ member with these values.
#pragma once

#include <korvex/ref.h>
#include <korvex/variant.h>

#include <cstddef>
#include <vector>

#include "automation/type_library.h"

namespace KorvexLib {

class CallFrame {
 public:
  explicit CallFrame(std::size_t count) : values_(count), targets_(count), sources_(count) {}

  int32_t Long(std::size_t i) const { return values_[i].i4(); }
  VariantBool Bool(std::size_t i) const { return values_[i].boolean(); }
  double Double(std::size_t i) const { return values_[i].r8(); }
  // A text parameter; the adapter may change it, and a by-reference caller sees the change.
  std::u16string& String(std::size_t i) { return values_[i].bstr(); }
  RefCounted* Object(std::size_t i) const { return values_[i].dispatch().get(); }

  // A VARIANT (or array) parameter: the caller's own variable when it was passed by
  // reference, so that nothing is copied and a change reaches the caller; otherwise a
  // copy that is dropped after the call.
  Variant& VariantArgument(std::size_t i) {
    if (targets_[i]) return *targets_[i];
    if (sources_[i]) values_[i] = *sources_[i];
    sources_[i] = nullptr;
    return values_[i];
  }
  // The same for a parameter the member only reads: never a copy.
  const Variant& ReadVariantArgument(std::size_t i) const {
    if (targets_[i]) return *targets_[i];
    if (sources_[i]) return *sources_[i];
    return values_[i];
  }

  void SetResult(Variant value) { result_ = std::move(value); }

 private:
  friend struct FrameBinder;

  std::vector<Variant> values_;
  std::vector<Variant*> targets_;        // the caller's variable of a by-reference argument
  std::vector<const Variant*> sources_;  // the caller's value of a VARIANT argument
  Variant result_;
};

using Adapter = void (*)(RefCounted& object, CallFrame& frame);

// The adapter of a member of a library class's interface; null when the class's C++
// object has no such member.
Adapter FindAdapter(const ClassInfo& info, const InterfaceInfo& interface,
                    const MemberInfo& member);

}  // namespace KorvexLib

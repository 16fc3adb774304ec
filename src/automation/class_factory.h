// The class factories the exported entry points hand out, one per creatable class.
// Factory locks count on every thread together.
#pragma once

#include <korvex/automation.h>

#include "automation/type_library.h"

namespace KorvexLib {

class LibraryClassFactory final : public ClassFactory {
 public:
  static Ref<LibraryClassFactory> Create(const ClassInfo& info);

  HRESULT CreateInstance(RefCounted* outer, const Guid& iid, Ref<RefCounted>* out) override;
  HRESULT LockServer(bool lock) override;

  const ClassInfo& info() const { return info_; }

 private:
  explicit LibraryClassFactory(const ClassInfo& info) : info_(info) {}
  ~LibraryClassFactory() override = default;
  const ClassInfo& info_;
};

// Factory locks held on every thread together.
long FactoryLockCount();

}  // namespace KorvexLib

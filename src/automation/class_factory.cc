#include "automation/class_factory.h"

#include <korvex/kx_dns.h>
#include <korvex/kx_socket.h>
#include <korvex/kx_winsock_info.h>

#include <atomic>
#include <string>

#include "automation/dispatch.h"
#include "platform/object_table.h"
#include "runtime/library.h"

namespace KorvexLib {
namespace {

std::atomic<long> g_factory_locks{0};

// The thread's predeclared application object, by id: held only by its users, so it
// never keeps the library loaded on its own.
thread_local uint32_t t_app_object_id = 0;

Ref<RefCounted> MakeInstance(const ClassInfo& info) {
  if (&info == &ClassKxSocket()) return kxSocket::Create();
  if (&info == &ClassKxDNS()) return kxDNS::Create();
  if (&info == &ClassKxDNSNotify()) return kxDNSNotify::Create();
  if (&info == &ClassKxSocketEvent()) return kxSocketEvent::Create();
  if (&info == &ClassKxWinsockInfo()) return kxWinsockInfo::Create();
  return nullptr;
}

HRESULT Make(const ClassInfo* info, Ref<RefCounted>* out) {
  if (!info->can_create) return CLASS_E_CLASSNOTAVAILABLE;
  *out = MakeInstance(*info);
  return *out ? S_OK : CLASS_E_CLASSNOTAVAILABLE;
}

std::string Narrow(std::u16string_view text) {
  std::string narrow;
  for (char16_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return narrow;
}

}  // namespace

HRESULT CreateObjectById(const Guid& clsid, Ref<RefCounted>* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const ClassInfo* info = FindClassById(clsid);
  return info ? Make(info, out) : REGDB_E_CLASSNOTREG;
}

HRESULT CreateObject(std::u16string_view name, Ref<RefCounted>* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!name.empty() && name.front() == u'{') {
    std::optional<Guid> clsid = ParseGuid(Narrow(name));
    return clsid ? CreateObjectById(*clsid, out) : CO_E_CLASSSTRING;
  }
  const ClassInfo* info = FindClassByName(name);
  return info ? Make(info, out) : CO_E_CLASSSTRING;
}

HRESULT GetAppObject(std::u16string_view name, Ref<RefCounted>* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const ClassInfo* info = FindClassByName(name);
  if (!info) return CO_E_CLASSSTRING;
  if (!info->app_object) return CLASS_E_CLASSNOTAVAILABLE;
  if (RefCounted* live = FindLiveObject(t_app_object_id)) {
    *out = Ref<RefCounted>(live);
    return S_OK;
  }
  HRESULT code = Make(info, out);
  if (code == S_OK) t_app_object_id = (*out)->object_id();
  return code;
}

Ref<LibraryClassFactory> LibraryClassFactory::Create(const ClassInfo& info) {
  return Ref<LibraryClassFactory>(new LibraryClassFactory(info));
}

HRESULT LibraryClassFactory::CreateInstance(RefCounted* outer, const Guid& iid,
                                            Ref<RefCounted>* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  if (FindLiveObject(object_id()) != this) return RPC_E_WRONG_THREAD;
  Ref<RefCounted> object;
  if (HRESULT code = Make(&info_, &object); code != S_OK) return code;
  return QueryInterface(object, iid, out);
}

HRESULT LibraryClassFactory::LockServer(bool lock) {
  if (lock) {
    ++g_factory_locks;
    return S_OK;
  }
  // An unlock without a lock leaves the count at 0, even with other threads unlocking.
  long current = g_factory_locks.load();
  while (current > 0 && !g_factory_locks.compare_exchange_weak(current, current - 1)) {
  }
  return S_OK;
}

long FactoryLockCount() { return g_factory_locks.load(); }

}  // namespace KorvexLib

using namespace KorvexLib;

extern "C" HRESULT DllGetClassObject(const Guid* rclsid, const Guid* riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!rclsid || !riid) return E_INVALIDARG;
  const ClassInfo* info = FindClassById(*rclsid);
  if (!info || !info->can_create) return CLASS_E_CLASSNOTAVAILABLE;
  if (*riid != kIidClassFactory) return E_NOINTERFACE;
  // Handed out as the public interface, whose pointer the caller keeps.
  *ppv = static_cast<ClassFactory*>(LibraryClassFactory::Create(*info).Leak());
  return S_OK;
}

// Each thread whose library runs holds one start-up object of its own; only the
// clients' objects (and factories) keep the library loaded.
extern "C" HRESULT DllCanUnloadNow() {
  return LiveObjectCountAllThreads() <= RunningLibraryCount() && FactoryLockCount() == 0 ? S_OK
                                                                                         : S_FALSE;
}

// The class table is built in and there is no system registry: nothing is written.
extern "C" HRESULT DllRegisterServer() { return S_OK; }
extern "C" HRESULT DllUnregisterServer() { return S_OK; }

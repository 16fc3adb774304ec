#include <korvex/kx_winsock_info.h>

#include "runtime/address_helpers.h"
#include "runtime/library.h"
#include "runtime/owner_thread.h"

namespace KorvexLib {

Ref<kxWinsockInfo> kxWinsockInfo::Create() { return Ref<kxWinsockInfo>(new kxWinsockInfo); }

VariantBool kxWinsockInfo::WinsockStarted() const {
  KORVEX_OWNER_THREAD_ONLY();
  return Library().WinsockStarted;
}
std::u16string kxWinsockInfo::WinsockDescription() const {
  KORVEX_OWNER_THREAD_ONLY();
  return Library().WinsockDescription;
}
std::u16string kxWinsockInfo::WinsockSystemStatus() const {
  KORVEX_OWNER_THREAD_ONLY();
  return Library().WinsockSystemStatus;
}
std::u16string kxWinsockInfo::WinsockLibrary() const {
  KORVEX_OWNER_THREAD_ONLY();
  return u"ws2_32.dll";
}
int32_t kxWinsockInfo::MessageHandle() const {
  KORVEX_OWNER_THREAD_ONLY();
  return Library().MessageHandle;
}
int32_t kxWinsockInfo::VersionMajor() const {
  KORVEX_OWNER_THREAD_ONLY();
  return Library().VersionMajor;
}
int32_t kxWinsockInfo::VersionMinor() const {
  KORVEX_OWNER_THREAD_ONLY();
  return Library().VersionMinor;
}
int32_t kxWinsockInfo::MaximumSockets() const {
  KORVEX_OWNER_THREAD_ONLY();
  return Library().MaximumSockets;
}
int32_t kxWinsockInfo::MaximumUDPData() const {
  KORVEX_OWNER_THREAD_ONLY();
  return Library().MaximumUDPData;
}
std::u16string kxWinsockInfo::GetLocalIP() const {
  KORVEX_OWNER_THREAD_ONLY();
  return LocalHostIP();
}
std::u16string kxWinsockInfo::GetLocalMachineName() const {
  KORVEX_OWNER_THREAD_ONLY();
  return LocalHostName();
}

}  // namespace KorvexLib

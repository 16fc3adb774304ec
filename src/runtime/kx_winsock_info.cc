/*
 * Reports the socket layer as the calling thread sees it. Most getters copy a field out of
 * Library(), so two threads can get different answers and reading a field starts nothing.
 */
#include <korvex/kx_winsock_info.h>

#include "runtime/address_helpers.h"
#include "runtime/library.h"

namespace KorvexLib {

Ref<kxWinsockInfo> kxWinsockInfo::Create() { return Ref<kxWinsockInfo>(new kxWinsockInfo); }

VariantBool kxWinsockInfo::WinsockStarted() const { return Library().WinsockStarted; }
std::u16string kxWinsockInfo::WinsockDescription() const { return Library().WinsockDescription; }
std::u16string kxWinsockInfo::WinsockSystemStatus() const {
  return Library().WinsockSystemStatus;
}
std::u16string kxWinsockInfo::WinsockLibrary() const { return u"ws2_32.dll"; }
int32_t kxWinsockInfo::MessageHandle() const { return Library().MessageHandle; }
// StopLibrary leaves both version numbers in place, while it clears the texts and the two
// maximums.
int32_t kxWinsockInfo::VersionMajor() const { return Library().VersionMajor; }
int32_t kxWinsockInfo::VersionMinor() const { return Library().VersionMinor; }
// A negative 16-bit count is stored with 65536 added, so -1 reads here as 65535.
int32_t kxWinsockInfo::MaximumSockets() const { return Library().MaximumSockets; }
int32_t kxWinsockInfo::MaximumUDPData() const { return Library().MaximumUDPData; }
std::u16string kxWinsockInfo::GetLocalIP() const { return LocalHostIP(); }
std::u16string kxWinsockInfo::GetLocalMachineName() const { return LocalHostName(); }

}  // namespace KorvexLib

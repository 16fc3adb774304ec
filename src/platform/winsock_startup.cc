/*
 * Grants or refuses the socket layer for the calling thread and fills in the caller's WsaData. The
 * count of successful starts is thread-local, so each thread needs its own WSAStartup before
 * WSACleanup can succeed there. Starts nest, and the thread counts as started until every one is
 * matched by a clean-up.
 */
#include "platform/winsock_startup.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>

#include "platform/message_window.h"
#include "platform/winsock_codes.h"

namespace KorvexLib {
namespace {

constexpr char kDescription[] = "Korvex sockets on Linux epoll";
constexpr char kSystemStatus[] = "Running";
constexpr uint16_t kLowestVersion = 0x0101;

thread_local int t_startup_count = 0;
thread_local int t_forced_failure = 0;

// As many sockets as the process may open descriptors, within the record's 16 bits.
uint16_t SocketLimit() {
  // An unlimited or very large limit is capped at 65535, and a failed query reports 0.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return static_cast<uint16_t>(std::min<rlim_t>(limit.rlim_cur, 65535));
}

// Swaps the bytes so that the major number weighs most: 2.1 is 0x0102 and 1.2 is 0x0201, which
// compare correctly only once swapped.
uint16_t VersionNumber(uint16_t word) { return static_cast<uint16_t>((word & 0xFF) << 8 | word >> 8); }

}  // namespace

int WSAStartup(uint16_t requested_version, WsaData* data) {
  // The refusals come before the first write, which keeps the record untouched on failure.
  if (t_forced_failure != 0) return t_forced_failure;
  if (!MessageWindow::Current()) return kWsaSysNotReady;
  if (!data) return kWsaEFault;
  if (VersionNumber(requested_version) < VersionNumber(kLowestVersion)) return kWsaVerNotSupported;
  std::memset(data, 0, sizeof *data);
  // The version granted is the one asked for when this layer speaks it, else its highest.
  data->wVersion = VersionNumber(requested_version) > VersionNumber(kWinsockHighVersion)
                       ? kWinsockHighVersion
                       : requested_version;
  data->wHighVersion = kWinsockHighVersion;
  std::memcpy(data->szDescription, kDescription, sizeof kDescription);
  std::memcpy(data->szSystemStatus, kSystemStatus, sizeof kSystemStatus);
  // Limits above 32767 turn negative here: 65535 is stored as -1, and reading the field as
  // unsigned restores it.
  data->iMaxSockets = static_cast<int16_t>(SocketLimit());
  data->iMaxUdpDg = static_cast<int16_t>(kLargestUdpPayload);
  ++t_startup_count;
  return 0;
}

int WSACleanup() {
  if (t_startup_count == 0) return kWsaNotInitialised;
  --t_startup_count;
  return 0;
}

bool IsWinsockStartedForThread() { return t_startup_count > 0; }

void FailWinsockStartupForTesting(int error) { t_forced_failure = error; }

}  // namespace KorvexLib

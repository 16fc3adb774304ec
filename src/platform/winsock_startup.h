// The start-up and clean-up of the thread's socket layer, with the facts a caller of
// the original start-up call receives, made true for this layer.
#pragma once

#include <cstdint>

namespace KorvexLib {

struct WsaData {
  uint16_t wVersion;
  uint16_t wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  int16_t iMaxSockets;  // signed 16-bit, as the record has always carried them
  int16_t iMaxUdpDg;
  char* lpVendorInfo;
};

// The highest version this layer speaks: 2.2, major number in the low byte.
inline constexpr uint16_t kWinsockHighVersion = 0x0202;
inline constexpr uint16_t kLargestUdpPayload = 65507;  // 65535 - 20 (IPv4) - 8 (UDP)

// 0 on success; otherwise a Winsock error and `data` untouched. Succeeds whenever the
// calling thread's message window exists (else 10091); versions below 1.1 get 10092.
int WSAStartup(uint16_t requested_version, WsaData* data);
// Ends the calling thread's start-up; 10093 when it was not started.
int WSACleanup();
// True between a successful WSAStartup and its WSACleanup on this thread.
bool IsWinsockStartedForThread();

// Makes the calling thread's next WSAStartup fail with `error` (0 restores success).
void FailWinsockStartupForTesting(int error);

}  // namespace KorvexLib

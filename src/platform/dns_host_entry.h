// The host entry a completed look-up leaves in the caller's buffer, and how it is laid
// out there. Pure code over a byte buffer: no kernel, no c-ares, so it can be checked on
// its own against any lists of names and addresses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace KorvexLib {

// The host entry a completed look-up leaves at the start of the caller's buffer. Every
// pointer points into that same buffer: the official name, a null-terminated list of
// aliases, and a null-terminated list of addresses in network order: 4-byte IPv4 ones,
// or for a look-up of IPv6 addresses 16-byte ones.
struct HostEntry {
  char* h_name;
  char** h_aliases;
  int16_t h_addrtype;  // kHostAddressFamilyInet, or kHostAddressFamilyInet6
  int16_t h_length;    // 4, or 16
  char** h_addr_list;
};

inline constexpr int kHostAddressFamilyInet = 2;    // AF_INET
inline constexpr int kHostAddressFamilyInet6 = 23;  // AF_INET6 as Winsock numbers it
inline constexpr int kHostAddressLength = 4;
inline constexpr int kHostAddressLength6 = 16;

// A buffer must be aligned for HostEntry and hold at least this many bytes: the entry,
// a name of 255 characters and one IPv4 address always fit, so a resolvable name can
// only lose list entries past the first, never fail for want of room. (An IPv6 address
// takes 12 bytes more: a buffer for those needs that much beyond this.)
inline constexpr std::size_t kHostEntryAlignment = alignof(HostEntry);
inline constexpr int kMinHostEntryBufferBytes =
    static_cast<int>(sizeof(HostEntry) + 3 * sizeof(char*) + kHostAddressLength + 256);

// Lays a host entry out in `buffer` as completions do. The name is kept whole; the
// first address and first alias come next, then the remaining addresses, then the
// remaining aliases, each while it fits. 0, or 10055 (buffer untouched) when not even
// the name fits. `buffer` must be aligned for HostEntry.
int LayOutHostEntry(std::string_view name, std::span<const std::string_view> aliases,
                    std::span<const std::array<std::byte, 4>> addresses, std::byte* buffer,
                    int length);
// The same with IPv6 addresses: h_addrtype kHostAddressFamilyInet6, h_length 16.
int LayOutHostEntry(std::string_view name, std::span<const std::string_view> aliases,
                    std::span<const std::array<std::byte, 16>> addresses, std::byte* buffer,
                    int length);

}  // namespace KorvexLib

// A socket address of either family (IPv4, or IPv6 with its zone) as the platform's
// socket routines take and give it, so no code above this layer needs a system header.
// A plain value; any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace KorvexLib {

enum class NetFamily : uint8_t { kIPv4, kIPv6 };

struct Endpoint {
  NetFamily family = NetFamily::kIPv4;
  uint16_t port_be = 0;  // network byte order
  // Network byte order: IPv4 in the first 4 bytes (the rest 0), IPv6 in all 16.
  std::array<uint8_t, 16> address{};
  // The IPv6 zone: the interface index a link-local address belongs to; 0 for none.
  uint32_t scope_id = 0;

  static Endpoint IPv4(uint32_t addr_be, uint16_t port_be) {
    Endpoint e;
    e.port_be = port_be;
    std::memcpy(e.address.data(), &addr_be, sizeof addr_be);
    return e;
  }

  static Endpoint IPv6(const std::array<uint8_t, 16>& bytes, uint16_t port_be,
                       uint32_t scope_id = 0) {
    Endpoint e;
    e.family = NetFamily::kIPv6;
    e.port_be = port_be;
    e.address = bytes;
    e.scope_id = scope_id;
    return e;
  }

  // [::] (or 0.0.0.0) with the port: where a listener of the family binds.
  static Endpoint Any(NetFamily family, uint16_t port_be) {
    Endpoint e;
    e.family = family;
    e.port_be = port_be;
    return e;
  }

  // ::ffff:a.b.c.d, how an IPv6 socket names an IPv4 peer.
  bool IsV4Mapped() const {
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return family == NetFamily::kIPv6 && std::equal(kPrefix, kPrefix + 12, address.begin());
  }

  // The IPv4 address (network order) of an IPv4 endpoint or of a v4-mapped IPv6 one.
  std::optional<uint32_t> IPv4Address() const {
    uint32_t addr_be = 0;
    if (family == NetFamily::kIPv4) {
      std::memcpy(&addr_be, address.data(), sizeof addr_be);
    } else if (IsV4Mapped()) {
      std::memcpy(&addr_be, address.data() + 12, sizeof addr_be);
    } else {
      return std::nullopt;
    }
    return addr_be;
  }

  // The same endpoint in IPv4 form when it is one (a v4-mapped address unmapped), else
  // unchanged. Ports are kept.
  Endpoint Unmapped() const {
    if (!IsV4Mapped()) return *this;
    return IPv4(*IPv4Address(), port_be);
  }

  // 0.0.0.0, :: or ::ffff:0.0.0.0: a place to bind, never a destination.
  bool IsUnspecified() const {
    if (std::optional<uint32_t> v4 = IPv4Address()) return *v4 == 0;
    return std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; });
  }

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

}  // namespace KorvexLib

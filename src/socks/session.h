// What the proxy session and the SOCKS4 and SOCKS5 exchanges share: the checked reading
// and writing of protocol fields. The session itself is declared with the socket that
// owns it (socket/socks_session.h), its error codes with the socket's (socket/errors.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace KorvexLib {

// A credential as the proxy receives it, one byte per character. nullopt when it cannot
// be sent faithfully: it holds U+0000 (which would end a SOCKS4 user id early) or a
// character the single-byte code page has no byte for (which would become '?').
std::optional<std::string> CredentialBytes(std::u16string_view text);

// A destination name as the proxy receives it, trimmed, one byte per character: 1 to 255
// bytes (a SOCKS5 length byte holds no more, and SOCKS4a proxies take the same). nullopt
// when it is empty, longer, or cannot be sent faithfully (as CredentialBytes).
std::optional<std::string> DestinationNameBytes(std::u16string_view name);

// The four address bytes of a reply as dotted decimal, 0.0.0.0 included.
std::u16string ReplyAddressText(std::span<const std::byte, 4> address);

// A reply read field by field; every read is checked against the bytes received, so a
// short reply can never be read past its end.
class ReplyReader {
 public:
  explicit ReplyReader(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::size_t size() const { return bytes_.size(); }
  // The byte at `offset`, or 0 past the end.
  uint8_t Byte(std::size_t offset) const {
    return offset < bytes_.size() ? static_cast<uint8_t>(bytes_[offset]) : 0;
  }
  // A big-endian 16-bit port at `offset`, 0 to 65535.
  int32_t Port(std::size_t offset) const { return Byte(offset) * 256 + Byte(offset + 1); }
  // Dotted text of the four bytes at `offset`; empty when they are not all there.
  std::u16string Address(std::size_t offset) const {
    if (offset + 4 > bytes_.size()) return {};
    return ReplyAddressText(bytes_.subspan(offset).first<4>());
  }
  // The `count` bytes at `offset`; empty when they are not all there.
  std::span<const std::byte> Bytes(std::size_t offset, std::size_t count) const {
    if (offset > bytes_.size() || count > bytes_.size() - offset) return {};
    return bytes_.subspan(offset, count);
  }

 private:
  std::span<const std::byte> bytes_;
};

// Appends `value` high byte first.
inline void AppendPort(std::string& message, int32_t value) {
  message.push_back(static_cast<char>((value >> 8) & 0xFF));
  message.push_back(static_cast<char>(value & 0xFF));
}

// Appends the IPv4 address in network byte order, as inet_addr gives it.
inline void AppendAddress(std::string& message, uint32_t address_be) {
  message.append(reinterpret_cast<const char*>(&address_be), 4);
}

}  // namespace KorvexLib

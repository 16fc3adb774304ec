// The host-entry layout against arbitrary lists: whatever the name, aliases, addresses
// and buffer size, nothing is written outside the buffer (it is allocated to the exact
// size, so AddressSanitizer sees a byte past it), every pointer of the entry and of its
// lists points inside the buffer, and reading the entry back gives the name whole and a
// prefix of each list, in order and byte for byte. When not even the name fits, the
// call fails with 10055 and leaves the buffer as it was. When it succeeds, what was left
// out did not fit: the room to spare is smaller than the next address or alias would
// need, and the first alias was placed before a second address.
//
// Input: two bytes of buffer length (little-endian, up to 2047), one byte of address
// count (its high bit set: IPv6 addresses), that many 4-byte (16-byte) addresses (fewer
// when the input ends), then the texts
// separated by NUL bytes: the first is the name, the rest are aliases. Texts as
// completions hand them over never hold a NUL, so none does here.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "fuzz_loopback.h"
#include "platform/dns_host_entry.h"
#include "platform/winsock_codes.h"

namespace KorvexLib::fuzz {
namespace {

constexpr std::byte kUntouched{0xA5};
constexpr std::size_t kPointer = sizeof(char*);
template <std::size_t kAddressBytes>
struct Input {
  int length = 0;
  std::vector<std::array<std::byte, kAddressBytes>> addresses;
  std::string_view name;
  std::vector<std::string_view> aliases;
};

// Reads the input from `at`, the first byte after the address count.
template <std::size_t kAddressBytes>
Input<kAddressBytes> Parse(int length, std::size_t count, const uint8_t* data, std::size_t size,
                           std::size_t at) {
  Input<kAddressBytes> in;
  in.length = length;
  for (; count > 0 && at + kAddressBytes <= size; --count, at += kAddressBytes) {
    std::array<std::byte, kAddressBytes> address;
    std::memcpy(address.data(), data + at, kAddressBytes);
    in.addresses.push_back(address);
  }
  const std::string_view texts(reinterpret_cast<const char*>(data) + at, size - at);
  bool first = true;
  for (std::size_t start = 0; start <= texts.size();) {
    const std::size_t end = std::min(texts.find('\0', start), texts.size());
    const std::string_view text = texts.substr(start, end - start);
    if (first) {
      in.name = text;
      first = false;
    } else {
      in.aliases.push_back(text);
    }
    start = end + 1;
  }
  return in;
}

// Whether [pointer, pointer + bytes) lies inside the buffer.
bool Inside(const std::byte* buffer, int length, const void* pointer, std::size_t bytes) {
  const auto begin = reinterpret_cast<uintptr_t>(buffer);
  const auto at = reinterpret_cast<uintptr_t>(pointer);
  return at >= begin && at <= begin + static_cast<std::size_t>(length) &&
         bytes <= begin + static_cast<std::size_t>(length) - at;
}

// The NUL-terminated text at `text`, which must end inside the buffer.
std::string_view TextInside(const std::byte* buffer, int length, const char* text) {
  if (!Inside(buffer, length, text, 1)) Broken("a text starts outside the buffer");
  const std::size_t room =
      static_cast<std::size_t>(reinterpret_cast<const char*>(buffer) + length - text);
  const std::size_t size = strnlen(text, room);
  if (size == room) Broken("a text runs past the end of the buffer");
  return {text, size};
}

// The entries of a null-terminated pointer list inside the buffer.
std::vector<char*> ListInside(const std::byte* buffer, int length, char** list) {
  if (reinterpret_cast<uintptr_t>(list) % alignof(char*) != 0) Broken("a list is misaligned");
  std::vector<char*> entries;
  for (char** slot = list;; ++slot) {
    if (!Inside(buffer, length, slot, sizeof(char*))) Broken("a list runs past the buffer");
    if (*slot == nullptr) return entries;
    entries.push_back(*slot);
  }
}

template <std::size_t kAddressBytes>
void Check(const Input<kAddressBytes>& in) {
  constexpr bool kIPv6 = kAddressBytes == kHostAddressLength6;
  constexpr std::size_t kAddressCost = kPointer + kAddressBytes;
  // Exactly `length` bytes (operator new aligns them for the entry), one at least so the
  // pointer is a real allocation.
  const std::size_t allocated = in.length == 0 ? 1 : static_cast<std::size_t>(in.length);
  std::unique_ptr<std::byte[]> owned(new std::byte[allocated]);
  std::byte* buffer = owned.get();
  if (reinterpret_cast<uintptr_t>(buffer) % kHostEntryAlignment != 0)
    Broken("allocation alignment");
  std::memset(buffer, static_cast<int>(kUntouched), allocated);

  const int result = LayOutHostEntry(in.name, in.aliases, in.addresses, buffer, in.length);
  const std::size_t fixed = sizeof(HostEntry) + 2 * kPointer + in.name.size() + 1;
  if (result != 0) {
    if (result != kWsaENoBufs) Broken("a failure other than 10055");
    if (fixed <= static_cast<std::size_t>(in.length)) Broken("10055 although the name fit");
    for (std::size_t i = 0; i < allocated; ++i) {
      if (buffer[i] != kUntouched) Broken("a failed layout wrote the buffer");
    }
    return;
  }
  if (static_cast<std::size_t>(in.length) < fixed) Broken("success without room for the name");

  HostEntry entry;
  std::memcpy(&entry, buffer, sizeof entry);
  if (entry.h_addrtype != (kIPv6 ? kHostAddressFamilyInet6 : kHostAddressFamilyInet) ||
      entry.h_length != static_cast<int16_t>(kAddressBytes)) {
    Broken("the entry's family or address length");
  }
  if (TextInside(buffer, in.length, entry.h_name) != in.name)
    Broken("the name reads back otherwise");
  std::size_t used = sizeof(HostEntry) + in.name.size() + 1;

  const std::vector<char*> aliases = ListInside(buffer, in.length, entry.h_aliases);
  if (aliases.size() > in.aliases.size()) Broken("more aliases than given");
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    if (TextInside(buffer, in.length, aliases[i]) != in.aliases[i])
      Broken("an alias reads back otherwise");
    used += kPointer + in.aliases[i].size() + 1;
  }
  used += kPointer;  // the alias list's null

  const std::vector<char*> addresses = ListInside(buffer, in.length, entry.h_addr_list);
  if (addresses.size() > in.addresses.size()) Broken("more addresses than given");
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (!Inside(buffer, in.length, addresses[i], kAddressBytes)) {
      Broken("an address lies outside the buffer");
    }
    if (std::memcmp(addresses[i], in.addresses[i].data(), kAddressBytes) != 0) {
      Broken("an address reads back otherwise");
    }
    used += kAddressCost;
  }
  used += kPointer;  // the address list's null

  // Reading every part back gave what was given, so no part overwrote another; what the
  // parts take in all is what the buffer must have held.
  if (used > static_cast<std::size_t>(in.length)) Broken("the parts take more than the buffer");
  const std::size_t spare = static_cast<std::size_t>(in.length) - used;
  if (addresses.size() < in.addresses.size() && spare >= kAddressCost) {
    Broken("an address was left out that fit");
  }
  if (aliases.size() < in.aliases.size() &&
      spare >= kPointer + in.aliases[aliases.size()].size() + 1) {
    Broken("an alias was left out that fit");
  }
  // The first alias is placed before any second address claims room: left out, it did
  // not fit even in the room those addresses took.
  if (!in.aliases.empty() && aliases.empty() && addresses.size() >= 2 &&
      spare + (addresses.size() - 1) * kAddressCost >= kPointer + in.aliases[0].size() + 1) {
    Broken("a second address took the first alias's room");
  }
  // The minimum size is counted for an IPv4 address; an IPv6 one takes 12 bytes more.
  constexpr int kMinimum =
      kMinHostEntryBufferBytes + static_cast<int>(kAddressBytes - kHostAddressLength);
  if (!in.addresses.empty() && addresses.empty() && in.name.size() <= 255 &&
      in.length >= kMinimum) {
    Broken("a buffer of the minimum size lost the first address");
  }
}

void Run(const uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  int length = 0;
  if (size >= 2) {
    length = (data[0] | (data[1] << 8)) % 2048;
    at = 2;
  }
  const uint8_t count = at < size ? data[at++] : 0;
  if (count & 0x80) {
    Check(Parse<kHostAddressLength6>(length, count & 0x7F, data, size, at));
  } else {
    Check(Parse<kHostAddressLength>(length, count, data, size, at));
  }
}

}  // namespace
}  // namespace KorvexLib::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KorvexLib::fuzz::Run(data, size);
  return 0;
}

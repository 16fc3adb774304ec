/*
 * Packs a host entry and everything it points to into one caller-supplied buffer. Both public
 * overloads pass their addresses as a flat run of bytes to a shared routine, which first counts
 * what fits and then writes exactly that. The stored pointers are absolute addresses into the
 * buffer, so the result is usable only where it was built. Addresses and aliases that do not fit
 * are dropped without an error, even down to empty lists.
 */
#include "platform/dns_host_entry.h"

#include <cstring>

#include "platform/winsock_codes.h"

namespace KorvexLib {
namespace {

// Both families' layout: `address_bytes` holds `address_count` addresses of `size` bytes.
int LayOut(std::string_view name, std::span<const std::string_view> aliases,
           const std::byte* address_bytes, std::size_t address_total, std::size_t size,
           int16_t family, std::byte* buffer, int length) {
  constexpr std::size_t kPointer = sizeof(char*);
  const std::size_t kAddressCost = kPointer + size;
  struct {
    const std::byte* bytes;
    std::size_t count;
    std::size_t size;
    bool empty() const { return count == 0; }
    std::size_t length() const { return count; }
    const std::byte* operator[](std::size_t i) const { return bytes + i * size; }
  } addresses{address_bytes, address_total, size};
  // The part that cannot be dropped: the struct, the null ending each pointer list, and the name
  // with its NUL.
  const std::size_t fixed = sizeof(HostEntry) + 2 * kPointer + name.size() + 1;
  // The sign is tested first because a negative length would turn into a huge size in the cast.
  // Nothing has been written yet, so a failure leaves the buffer untouched.
  if (length < 0 || static_cast<std::size_t>(length) < fixed) return kWsaENoBufs;
  std::size_t budget = static_cast<std::size_t>(length) - fixed;
  auto alias_cost = [&](std::size_t i) { return kPointer + aliases[i].size() + 1; };

  // Readers take the first address and the first alias; those are placed before any
  // second entry of either list claims room.
  std::size_t address_count = 0;
  std::size_t alias_count = 0;
  if (!addresses.empty() && budget >= kAddressCost) {
    address_count = 1;
    budget -= kAddressCost;
  }
  if (!aliases.empty() && budget >= alias_cost(0)) {
    budget -= alias_cost(0);
    alias_count = 1;
  }
  // Further addresses go before further aliases. With 8-byte pointers, a budget of 40, three IPv4
  // addresses (12 each) and a three-letter alias (12), the first of each leaves 16, a second
  // address leaves 4 and the third is dropped.
  while (address_count < addresses.length() && budget >= kAddressCost) {
    budget -= kAddressCost;
    ++address_count;
  }
  // Stops at the first alias that does not fit, even if a later one is shorter, so the kept
  // aliases are the first `alias_count`.
  while (alias_count < aliases.size() && budget >= alias_cost(alias_count)) {
    budget -= alias_cost(alias_count);
    ++alias_count;
  }

  // [HostEntry][alias pointers, null][address pointers, null][addresses][name][aliases]
  // HostEntry's size is a multiple of the pointer size, so both lists stay aligned.
  std::byte* alias_list = buffer + sizeof(HostEntry);
  std::byte* address_list = alias_list + (alias_count + 1) * kPointer;
  std::byte* cursor = address_list + (address_count + 1) * kPointer;
  auto store_pointer = [](std::byte* slot, std::byte* target) {
    char* value = reinterpret_cast<char*>(target);
    std::memcpy(slot, &value, sizeof value);
  };
  // Addresses come before the strings, whose odd lengths would otherwise misalign them.
  for (std::size_t i = 0; i < address_count; ++i) {
    std::memcpy(cursor, addresses[i], size);
    store_pointer(address_list + i * kPointer, cursor);
    cursor += size;
  }
  store_pointer(address_list + address_count * kPointer, nullptr);
  std::byte* name_text = cursor;
  std::memcpy(cursor, name.data(), name.size());
  cursor[name.size()] = std::byte{0};
  cursor += name.size() + 1;
  for (std::size_t i = 0; i < alias_count; ++i) {
    std::memcpy(cursor, aliases[i].data(), aliases[i].size());
    cursor[aliases[i].size()] = std::byte{0};
    store_pointer(alias_list + i * kPointer, cursor);
    cursor += aliases[i].size() + 1;
  }
  store_pointer(alias_list + alias_count * kPointer, nullptr);

  HostEntry entry{};
  entry.h_name = reinterpret_cast<char*>(name_text);
  entry.h_aliases = reinterpret_cast<char**>(alias_list);
  entry.h_addrtype = family;
  entry.h_length = static_cast<int16_t>(size);
  entry.h_addr_list = reinterpret_cast<char**>(address_list);
  std::memcpy(buffer, &entry, sizeof entry);
  return 0;
}

}  // namespace

int LayOutHostEntry(std::string_view name, std::span<const std::string_view> aliases,
                    std::span<const std::array<std::byte, 4>> addresses, std::byte* buffer,
                    int length) {
  // Indexing an empty span is undefined, hence the null, which is never read when the count is 0.
  return LayOut(name, aliases, addresses.empty() ? nullptr : addresses[0].data(),
                addresses.size(), kHostAddressLength, kHostAddressFamilyInet, buffer, length);
}

int LayOutHostEntry(std::string_view name, std::span<const std::string_view> aliases,
                    std::span<const std::array<std::byte, 16>> addresses, std::byte* buffer,
                    int length) {
  return LayOut(name, aliases, addresses.empty() ? nullptr : addresses[0].data(),
                addresses.size(), kHostAddressLength6, kHostAddressFamilyInet6, buffer, length);
}

}  // namespace KorvexLib

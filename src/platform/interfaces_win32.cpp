// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/utf16.h"
#include "platform/interfaces.h"

namespace pelorn {
namespace {

// The facts of one unicast address, or none for a family other than IPv4
// and IPv6.
std::optional<adapterAddressFacts> factsOf(const IP_ADAPTER_UNICAST_ADDRESS& u) {
  const sockaddr* sa = u.Address.lpSockaddr;
  if (sa == nullptr) return std::nullopt;
  adapterAddressFacts f;
  // The family says which structure the pointer really refers to, and the length must cover that
  // structure before the cast is read; a shorter address gives no facts.
  if (sa->sa_family == AF_INET6 && u.Address.iSockaddrLength >= int{sizeof(sockaddr_in6)}) {
    f.IPv6 = true;
    std::memcpy(f.Bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  } else if (sa->sa_family == AF_INET && u.Address.iSockaddrLength >= int{sizeof(sockaddr_in)}) {
    std::memcpy(f.Bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else {
    return std::nullopt;
  }
  f.SuffixOrigin = static_cast<int>(u.SuffixOrigin);
  f.DadState = static_cast<int>(u.DadState);
  f.PreferredLifetime = u.PreferredLifetime;
  return f;
}

}  // namespace

result<std::vector<interfaceAddress>> interfaceAddresses(std::string_view name) {
  constexpr ULONG flags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // In and out: the call is told how much room buffer has and, on overflow, writes back the size
  // it needs, which the next try allocates.
  ULONG size = 16 * 1024;
  std::unique_ptr<unsigned char[]> buffer;
  // Starts as an overflow so that the loop makes its first call.
  ULONG status = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the calls: a few tries.
  for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer = std::make_unique<unsigned char[]>(size);
    status = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  if (status == ERROR_NO_DATA) return err("not found");
  // A fourth overflow in a row ends here too.
  if (status != ERROR_SUCCESS) {
    return err(fmt::format("reading its addresses failed: GetAdaptersAddresses: error {}", status));
  }
  // The adapters, their names and their addresses lie inside buffer, linked by pointers, so it
  // must outlive the walk.
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get()); a != nullptr;
       a = a->Next) {
    if (a->FriendlyName == nullptr) continue;
    // wchar_t has 16 bits on Windows, so the name can be viewed as UTF-16 without a copy.
    const std::u16string_view friendly(reinterpret_cast<const char16_t*>(a->FriendlyName));
    if (utf16ToUtf8(friendly) != name) continue;
    std::vector<interfaceAddress> out;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (std::optional<adapterAddressFacts> f = factsOf(*u)) out.push_back(fromAdapterFacts(*f));
    }
    // A matching adapter with no IPv4 or IPv6 address gives an empty list, not an error.
    return out;
  }
  return err("not found");
}

}  // namespace pelorn

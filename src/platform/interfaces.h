#pragma once
// The addresses a network interface of this host holds, as the system
// reports them: Linux through rtnetlink, Windows through
// GetAdaptersAddresses. Which one to publish is decided elsewhere.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace pelorn {

struct interfaceAddress {
  bool IPv6 = false;
  ipv6Bytes Bytes{};        // an IPv4 address in the first four
  bool GlobalScope = true;  // not link-local, site-local or host scope
  bool Temporary = false;   // a privacy address, made for outgoing connections
  bool Deprecated = false;  // preferred lifetime over: kept only for old connections
  bool Tentative = false;   // duplicate address detection still under way
  bool Optimistic = false;  // in use while detection is under way
  bool DADFailed = false;   // another host holds it
  bool Invalid = false;     // Windows: an address in no usable state
  // Seconds the address stays preferred; none: it never expires (an address
  // configured by hand).
  std::optional<std::uint32_t> PreferredLifetime;
};

// Every address of the interface named name (Linux: its kernel name;
// Windows: the adapter's friendly name, "Ethernet", "Wi-Fi"), in the
// system's order. The error is "not found" when there is no such
// interface, else what failed.
result<std::vector<interfaceAddress>> interfaceAddresses(std::string_view name);

// What GetAdaptersAddresses says of one unicast address, in Windows' own
// numbers (IP_SUFFIX_ORIGIN, NL_DAD_STATE).
struct adapterAddressFacts {
  bool IPv6 = false;
  ipv6Bytes Bytes{};
  int SuffixOrigin = 0;
  int DadState = 0;
  std::uint32_t PreferredLifetime = 0;  // 0xFFFFFFFF: infinite
};
inline constexpr int suffixOriginRandom = 5;  // IpSuffixOriginRandom
inline constexpr int dadStateInvalid = 0, dadStateTentative = 1, dadStateDuplicate = 2,
                     dadStateDeprecated = 3, dadStatePreferred = 4;

// The facts in the form every system's addresses take: a random suffix is
// a temporary address, and only the preferred state is usable.
interfaceAddress fromAdapterFacts(const adapterAddressFacts& facts);

}  // namespace pelorn

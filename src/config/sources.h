#pragma once
// Where each address family's address comes from: IPV4_SOURCE,
// IPV6_SOURCE and IPV6_INTERFACE_ID.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip.h"

namespace pelorn {

enum class sourceKind {
  echo,           // the built-in echo service (the default)
  off,            // no lookup, and the family's record set is left alone
  interfaceName,  // the address an interface of this host holds
  url,            // the user's own echo, asked exactly as written
};

struct addressSource {
  sourceKind Kind = sourceKind::echo;
  std::string Value;  // the interface's name, or the URL as written
};

// IPV6_INTERFACE_ID: the published address is the first PrefixLength bits
// of the source's address followed by the rest of Bits, whose first
// PrefixLength bits are zero.
struct interfaceID {
  ipv6Bytes Bits{};
  int PrefixLength = 64;
};

struct addressSources {
  addressSource IPv4;
  addressSource IPv6;
  std::optional<interfaceID> IPv6InterfaceID;
};

// The source a variable's value (not yet trimmed) names; the error is the
// configuration error without its "configuration error: " start.
result<addressSource> parseAddressSource(std::string_view variable, std::string_view value);
// IPV6_INTERFACE_ID's value (trimmed, not empty).
result<interfaceID> parseInterfaceID(std::string_view value);
// Reads and checks IPV4_SOURCE, IPV6_SOURCE and IPV6_INTERFACE_ID in that
// order; both families off is an error, as is an interface ID without IPv6.
result<addressSources> loadAddressSources();

}  // namespace pelorn

#pragma once
// Public address discovery: through an address-echo web service, the
// built-in one or the user's own, or from an interface of this host.
#include <span>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/error.h"
#include "config/sources.h"
#include "http/http.h"
#include "platform/interfaces.h"

namespace pelorn {

// Endpoints that answer GET ?format=text with the caller's address as text.
inline constexpr std::string_view ipv4EchoURL = "https://api.ipify.org";
inline constexpr std::string_view ipv6EchoURL = "https://api6.ipify.org";

// The address family an endpoint is asked for.
enum ipFamily : int {
  ipFamilyV4,
  ipFamilyV6,
};

// Asks one echo endpoint for the public address of family; the result is
// the address text exactly as received, white space trimmed. An IPv6 answer
// must be one a record can hold: no zone, not an IPv4-mapped address.
result<std::string> discoverIP(const runDeadline& deadline, httpClient& client,
                               std::string_view endpointURL, ipFamily family);
// The same for the user's own echo: asked with GET at url exactly as
// written, nothing added.
result<std::string> discoverFromURL(const runDeadline& deadline, httpClient& client,
                                    std::string_view url, ipFamily family);

// The address of family an interface holds now (its canonical text); the
// error starts with `interface "NAME": ` and says why none fits.
result<std::string> discoverFromInterface(std::string_view name, ipFamily family);
// The address of family to publish among an interface's addresses. IPv6:
// of global scope, public, and neither temporary, deprecated, tentative,
// optimistic nor in a failed or invalid state; of those, one that never
// expires first, then the longest preferred lifetime, then the lowest
// address. IPv4: the first public one. The error names how many of each
// kind were skipped.
result<std::string> chooseInterfaceAddress(std::span<const interfaceAddress> addresses,
                                           ipFamily family);

// The address published for an IPv6 address (canonical text): its first
// id.PrefixLength bits followed by the rest of id's; an error when that is
// not a public address.
result<std::string> withInterfaceID(std::string_view address, const interfaceID& id);

// The address of family from its source in sources (not off), the
// interface ID applied to IPv6.
result<std::string> discoverAddress(const runDeadline& deadline, httpClient& client,
                                    const addressSources& sources, ipFamily family);

}  // namespace pelorn

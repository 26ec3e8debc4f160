#pragma once
// Public address discovery through an address-echo web service.
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/error.h"
#include "http/http.h"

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

}  // namespace pelorn

#pragma once
// IP address validation of a text.
#include <string_view>

namespace pelorn {

// IPv4 dotted decimal: four fields 0-255, no leading zeros.
bool isIPv4(std::string_view s);
// IPv6 text form: eight groups of 1-4 hex digits, at most one "::", an
// optional dotted IPv4 tail, an optional "%zone" with a non-empty zone.
bool isIPv6(std::string_view s);
// Exactly one IP address of either family.
bool isIP(std::string_view s);

}  // namespace pelorn

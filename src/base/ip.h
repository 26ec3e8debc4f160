#pragma once
// IP address validation of a text.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorn {

// IPv4 dotted decimal: four fields 0-255, no leading zeros.
bool isIPv4(std::string_view s);
// The address of an IPv4 text (by isIPv4's rule) as a number, the first
// field in the highest byte.
std::optional<std::uint32_t> ipv4Value(std::string_view s);
// IPv6 text form: eight groups of 1-4 hex digits, at most one "::", an
// optional dotted IPv4 tail, an optional "%zone" with a non-empty zone.
bool isIPv6(std::string_view s);
// Exactly one IP address of either family.
bool isIP(std::string_view s);
// An IPv6 address that a host can be reached at from elsewhere by its text
// alone: isIPv6 without a zone, and not an IPv4-mapped address
// (::ffff:0:0/96, however written).
bool isHostIPv6(std::string_view s);

// Whether s can be this network's public address: isIPv4, and in none of
// 0/8 (this network), loopback, the private and shared ranges, link-local,
// multicast and the reserved 240/4. The documentation ranges count as
// public: examples and tests use them.
bool isPublicIPv4(std::string_view s);
// The same for isHostIPv6: not ::, ::1, link-local fe80::/10, multicast
// ff00::/8, unique local fc00::/7, nor an IPv4-compatible ::/96 address.
bool isPublicIPv6(std::string_view s);

// The 16 bytes of an IPv6 text without a zone (by isIPv6's rule), in
// network order.
using ipv6Bytes = std::array<std::uint8_t, 16>;
std::optional<ipv6Bytes> ipv6Value(std::string_view s);
// The canonical text of an IPv6 address: lowercase, no leading zeros, the
// longest run of two or more zero groups (the first of equal ones) as "::".
std::string formatIPv6(const ipv6Bytes& a);
// Dotted decimal, the first byte first.
std::string formatIPv4(const std::array<std::uint8_t, 4>& a);

}  // namespace pelorn

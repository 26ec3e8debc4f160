/*
 * Turns the address-source settings into one addressSources value. loadAddressSources reads each
 * variable, hands its text to parseAddressSource or parseInterfaceID, checks that the results fit
 * together, and stops at the first error. A URL is parsed here only to check it; its text is what
 * gets stored, because it is later requested as written. An interface name is not looked up here,
 * so a wrong one shows only at discovery.
 */
#include "config/sources.h"

#include <algorithm>

#include "base/text.h"
#include "base/url.h"
#include "platform/env.h"

namespace pelorn {
namespace {

// lowerPrefix must already be lowercase: only s is folded, so a capital in the prefix would never
// match.
bool startsWithIgnoringCase(std::string_view s, std::string_view lowerPrefix) {
  return s.size() >= lowerPrefix.size() &&
         toLowerSimple(s.substr(0, lowerPrefix.size())) == lowerPrefix;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only what a URL may hold unescaped, and every % followed by two hex
// digits: the URL is sent as written and shows in lines as written, so no
// byte of it may be read one way here and another way by the HTTP stack,
// nor steer a terminal.
bool onlyURLCharacters(std::string_view url) {
  static constexpr std::string_view allowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~:/?#[]@!$&'()*+,;=";
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%') {
      // An escape cut off by the end is refused: in "a%4" the % is at index 1, and 1 + 2 reaches
      // the size 3.
      if (i + 2 >= url.size() || !isHexDigit(url[i + 1]) || !isHexDigit(url[i + 2])) return false;
    } else if (allowed.find(url[i]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A host name of letters, digits, dots and hyphens, or a bracketed IPv6
// address, and an optional port.
bool validAuthority(std::string_view authority) {
  std::optional<hostPort> hp = splitHostPort(authority);
  if (!hp || hp->Host.empty()) return false;
  // A port may be absent, but "host:" is refused: the trailing colon sends its empty port text to
  // parsePort, which needs a number.
  if (!hp->Port.empty() || authority.ends_with(':')) {
    if (!parsePort(hp->Port)) return false;
  }
  // An unclosed bracket comes back as part of the host, so the closing one is checked here. "[]"
  // fails the size test.
  if (hp->Host.starts_with('[')) {
    return hp->Host.size() > 2 && hp->Host.ends_with(']') &&
           isHostIPv6(hp->Host.substr(1, hp->Host.size() - 2));
  }
  return std::all_of(hp->Host.begin(), hp->Host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  });
}

std::unexpected<error> invalidSource(std::string_view variable, std::string_view value) {
  return err(fmt::format("invalid {} {} (allowed: echo, off, interface:NAME or an https:// URL)",
                         variable, quoted{value}));
}

}  // namespace

result<addressSource> parseAddressSource(std::string_view variable, std::string_view value) {
  value = trimSpace(value);
  const std::string keyword = toLowerSimple(value);
  if (keyword.empty() || keyword == "echo") return addressSource{};
  if (keyword == "off") return addressSource{sourceKind::off, {}};
  if (startsWithIgnoringCase(value, "interface:")) {
    // 10 is the length of "interface:". The name is cut from value, not from keyword, so it keeps
    // its case: "Interface: Eth0" gives "Eth0".
    const std::string_view name = trimSpace(value.substr(10));
    if (name.empty()) return invalidSource(variable, value);
    return addressSource{sourceKind::interfaceName, std::string(name)};
  }
  // Refused before anything else, so that no credential is ever shown: of
  // an http:// or any other URL that is refused too.
  if (const std::size_t scheme = value.find("://"); scheme != std::string_view::npos) {
    const std::string_view rest = value.substr(scheme + 3);
    if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos) {
      return err(fmt::format("{} must not hold a user name or password", variable));
    }
  }
  if (!startsWithIgnoringCase(value, "https://")) return invalidSource(variable, value);
  result<urlParts> parts = parseURL(value);
  if (!onlyURLCharacters(value) || !parts || !validAuthority(parts->Authority)) {
    return invalidSource(variable, value);
  }
  return addressSource{sourceKind::url, std::string(value)};
}

result<interfaceID> parseInterfaceID(std::string_view value) {
  auto invalid = [&](std::string_view why) {
    return err(fmt::format("invalid IPV6_INTERFACE_ID {}: {}", quoted{value}, why));
  };
  interfaceID id;
  const std::size_t slash = value.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view n = value.substr(slash + 1);
    const std::optional<std::int64_t> bits = parseInt64(n);
    // Requiring a leading digit rules out a sign, as in "+64". The upper bound keeps the bit loop
    // below inside the 16 bytes.
    if (!bits || *bits < 1 || *bits > 127 || n[0] < '0' || n[0] > '9') {
      return invalid("the prefix length must be a number from 1 to 127");
    }
    id.PrefixLength = static_cast<int>(*bits);
  }
  // Without a slash this takes the whole value, and PrefixLength keeps its default of 64.
  const std::optional<ipv6Bytes> bytes = ipv6Value(value.substr(0, slash));
  if (!bytes) return invalid("not an IPv6 address");
  id.Bits = *bytes;
  // Bits count from the highest bit of byte 0, so bit 63 is mask 0x01 of byte 7 and "0:0:0:1::/64"
  // is refused. withInterfaceID ORs the source's prefix into these bits and relies on them being
  // zero.
  for (int bit = 0; bit < id.PrefixLength; ++bit) {
    if (id.Bits[static_cast<std::size_t>(bit / 8)] & (0x80 >> (bit % 8))) {
      return invalid(fmt::format("its first {} bits are not all zero", id.PrefixLength));
    }
  }
  return id;
}

result<addressSources> loadAddressSources() {
  addressSources s;
  result<addressSource> v4 = parseAddressSource("IPV4_SOURCE", getEnv("IPV4_SOURCE"));
  if (!v4) return std::unexpected(v4.error());
  s.IPv4 = std::move(*v4);
  result<addressSource> v6 = parseAddressSource("IPV6_SOURCE", getEnv("IPV6_SOURCE"));
  if (!v6) return std::unexpected(v6.error());
  s.IPv6 = std::move(*v6);
  if (s.IPv4.Kind == sourceKind::off && s.IPv6.Kind == sourceKind::off) {
    return err("IPV4_SOURCE and IPV6_SOURCE are both off: nothing to update");
  }
  const std::string idRaw = getEnv("IPV6_INTERFACE_ID");
  const std::string_view idText = trimSpace(idRaw);
  // Unset or blank leaves the optional empty, and discoverAddress then returns the IPv6 address as
  // found.
  if (idText.empty()) return s;
  if (s.IPv6.Kind == sourceKind::off) {
    return err("IPV6_INTERFACE_ID is set, but IPV6_SOURCE is off");
  }
  result<interfaceID> id = parseInterfaceID(idText);
  if (!id) return std::unexpected(id.error());
  s.IPv6InterfaceID = *id;
  return s;
}

}  // namespace pelorn

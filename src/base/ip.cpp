/*
 * Reads IPv4 and IPv6 text by hand, then classifies the resulting numbers or writes them back as
 * text. parseIPv4 and parseIPv6 do the reading, the latter through readGroups, and the predicates
 * and converters work on what they return, so a change to the accepted syntax there reaches them
 * all. A zone is cut off in isIPv6 alone; elsewhere a "%" makes an IPv6 text fail, since it is no
 * hex digit. Malformed input gives nullopt or false, and no state is kept between calls.
 */
#include "base/ip.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace pelorn {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs a character that isHex accepts; others give a meaningless number.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 turns an upper-case letter into its lower-case one: 'B' (0x42) becomes 'b'
  // (0x62), which gives 11.
  return (c | 0x20) - 'a' + 10;
}

// Takes the fields off the front of s one after another; the text is valid only if nothing is left
// after the fourth.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t field = 0; field < 4; ++field) {
    if (field > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t digits = 0;
    int value = 0;
    // Up to four digits are read so that a field that is too long shows as digits > 3, while value
    // stays at 9999 or less and cannot overflow.
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9' && digits < 4) {
      value = value * 10 + (s[digits] - '0');
      ++digits;
    }
    // "0" passes, but "01" is refused, as are an empty field and 256.
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && s[0] == '0')) {
      return std::nullopt;
    }
    out[field] = static_cast<std::uint8_t>(value);
    s.remove_prefix(digits);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

// Appends the 16-bit groups of a colon-separated run ("" has none) to out.
// Only the last group of the whole address may be a dotted IPv4 address,
// which gives two groups. False when a group is malformed.
bool readGroups(std::string_view s, bool ipv4TailAllowed, std::vector<std::uint16_t>& out) {
  // The side of a "::" with nothing on it arrives here empty, as the head of "::1" does. An
  // address that is empty altogether passes too, and parseIPv6 then refuses it by its group count.
  if (s.empty()) return true;
  while (true) {
    const std::size_t colon = s.find(':');
    const std::string_view g = s.substr(0, colon);
    const bool last = colon == std::string_view::npos;
    if (last && ipv4TailAllowed && g.find('.') != std::string_view::npos) {
      const auto v4 = parseIPv4(g);
      if (!v4) return false;
      out.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      out.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return true;
    }
    // A group is empty after a stray single colon, as in "1:". The limit of four digits keeps
    // value within 16 bits, so the cast below loses nothing.
    if (g.empty() || g.size() > 4) return false;
    unsigned value = 0;
    for (char c : g) {
      if (!isHex(c)) return false;
      value = value << 4 | static_cast<unsigned>(hexValue(c));
    }
    out.push_back(static_cast<std::uint16_t>(value));
    if (last) return true;
    s.remove_prefix(colon + 1);
  }
}

// The eight groups of an IPv6 address written without a zone.
std::optional<std::array<std::uint16_t, 8>> parseIPv6(std::string_view s) {
  std::vector<std::uint16_t> head, tail;
  const std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    if (!readGroups(s, true, head) || head.size() != 8) return std::nullopt;
  } else {
    // Searching from gap + 1 rather than gap + 2 also refuses ":::", where two pairs overlap.
    if (s.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    // The head may not end in a dotted address, because the "::" after it means that it is not the
    // end of the address.
    if (!readGroups(s.substr(0, gap), false, head) || !readGroups(s.substr(gap + 2), true, tail)) {
      return std::nullopt;
    }
    // "::" stands for at least one zero group.
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  // The array starts as zeros, the head is laid at its front and the tail against its end, so the
  // gap fills itself. "2001:db8::1" sets groups 0, 1 and 7 and leaves 2 to 6 zero.
  std::array<std::uint16_t, 8> out{};
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(tail.begin(), tail.end(), out.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return out;
}

}  // namespace

bool isIPv4(std::string_view s) { return parseIPv4(s).has_value(); }

std::optional<std::uint32_t> ipv4Value(std::string_view s) {
  const auto fields = parseIPv4(s);
  if (!fields) return std::nullopt;
  return std::uint32_t{(*fields)[0]} << 24 | std::uint32_t{(*fields)[1]} << 16 |
         std::uint32_t{(*fields)[2]} << 8 | std::uint32_t{(*fields)[3]};
}

bool isIPv6(std::string_view s) {
  if (std::size_t percent = s.find('%'); percent != std::string_view::npos) {
    if (percent + 1 == s.size()) return false;  // the zone text may not be empty
    s = s.substr(0, percent);
  }
  return parseIPv6(s).has_value();
}

bool isIP(std::string_view s) { return isIPv4(s) || isIPv6(s); }

namespace {

// ::/96, the IPv4-compatible addresses (:: and ::1 among them), and
// ::ffff:0:0/96, the IPv4-mapped ones: the first 80 bits zero, then 0 or
// ffff.
bool holdsIPv4(const std::array<std::uint16_t, 8>& g, std::uint16_t marker) {
  // The last two groups, which carry the IPv4 address, are not looked at.
  return g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == marker;
}

}  // namespace

// Loopback and link-local addresses pass here; isPublicIPv6 is the stricter test.
bool isHostIPv6(std::string_view s) {
  const auto groups = parseIPv6(s);
  return groups && !holdsIPv4(*groups, 0xFFFF);
}

bool isPublicIPv4(std::string_view s) {
  const std::optional<std::uint32_t> a = ipv4Value(s);
  if (!a) return false;
  struct network {
    std::uint32_t Base;
    int Bits;
  };
  static constexpr network refused[] = {
      {0x00000000, 8},   // 0.0.0.0/8: this network
      {0x7F000000, 8},   // 127.0.0.0/8: loopback
      {0x0A000000, 8},   // 10.0.0.0/8: private
      {0xAC100000, 12},  // 172.16.0.0/12: private
      {0xC0A80000, 16},  // 192.168.0.0/16: private
      {0xA9FE0000, 16},  // 169.254.0.0/16: link-local
      {0x64400000, 10},  // 100.64.0.0/10: shared address space (carrier NAT)
      {0xE0000000, 4},   // 224.0.0.0/4: multicast
      {0xF0000000, 4},   // 240.0.0.0/4: reserved, the broadcast address included
  };
  return std::none_of(std::begin(refused), std::end(refused), [&](const network& n) {
    return (*a >> (32 - n.Bits)) == (n.Base >> (32 - n.Bits));
  });
}

bool isPublicIPv6(std::string_view s) {
  const auto groups = parseIPv6(s);
  if (!groups) return false;
  const std::uint16_t first = (*groups)[0];
  if (holdsIPv4(*groups, 0) || holdsIPv4(*groups, 0xFFFF)) return false;
  // Each mask keeps as many leading bits as the prefix is long: 0xFEBF & 0xFFC0 is 0xFE80, so
  // febf:: still counts as link-local.
  if ((first & 0xFFC0) == 0xFE80) return false;  // link-local
  if ((first & 0xFF00) == 0xFF00) return false;  // multicast
  if ((first & 0xFE00) == 0xFC00) return false;  // unique local
  return true;
}

std::optional<ipv6Bytes> ipv6Value(std::string_view s) {
  const auto groups = parseIPv6(s);
  if (!groups) return std::nullopt;
  ipv6Bytes out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>((*groups)[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>((*groups)[i] & 0xFF);
  }
  return out;
}

// Finds the zero run to shorten first, then writes the groups in a second pass.
// 2001:db8:0:0:1:0:0:1 has two runs of two and becomes "2001:db8::1:0:0:1". An IPv4-mapped address
// is written in hex groups as well, not with a dotted tail.
std::string formatIPv6(const ipv6Bytes& a) {
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = unsigned{a[2 * i]} << 8 | a[2 * i + 1];
  // The longest run of zero groups, at least two long.
  std::size_t bestStart = 8, bestLength = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs, and starting from a length of 1 leaves
    // a single zero group written as "0". Without a run, bestStart stays 8, which the writing loop
    // never reaches.
    if (j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i takes the last step past the run.
      i += bestLength - 1;
      continue;
    }
    // No colon is added at the start or right after "::", which already ends in one.
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string formatIPv4(const std::array<std::uint8_t, 4>& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

}  // namespace pelorn

#include "base/ip.h"

#include <cstddef>

namespace pelorn {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Counts the 16-bit groups of a colon-separated run ("" has none). Only the
// last group of the whole address may be a dotted IPv4 address, worth two.
// Returns -1 when a group is malformed.
int countGroups(std::string_view s, bool ipv4TailAllowed) {
  if (s.empty()) return 0;
  int groups = 0;
  while (true) {
    std::size_t colon = s.find(':');
    std::string_view g = s.substr(0, colon);
    bool last = colon == std::string_view::npos;
    if (last && ipv4TailAllowed && g.find('.') != std::string_view::npos) {
      return isIPv4(g) ? groups + 2 : -1;
    }
    if (g.empty() || g.size() > 4) return -1;
    for (char c : g) {
      if (!isHex(c)) return -1;
    }
    ++groups;
    if (last) return groups;
    s.remove_prefix(colon + 1);
  }
}

}  // namespace

bool isIPv4(std::string_view s) {
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t digits = 0;
    int value = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9' && digits < 4) {
      value = value * 10 + (s[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && s[0] == '0')) return false;
    s.remove_prefix(digits);
  }
  return s.empty();
}

bool isIPv6(std::string_view s) {
  if (std::size_t percent = s.find('%'); percent != std::string_view::npos) {
    if (percent + 1 == s.size()) return false;  // the zone text may not be empty
    s = s.substr(0, percent);
  }
  std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) return countGroups(s, true) == 8;
  if (s.find("::", gap + 1) != std::string_view::npos) return false;
  int head = countGroups(s.substr(0, gap), false);
  int tail = countGroups(s.substr(gap + 2), true);
  // "::" stands for at least one zero group.
  return head >= 0 && tail >= 0 && head + tail <= 7;
}

bool isIP(std::string_view s) { return isIPv4(s) || isIPv6(s); }

}  // namespace pelorn

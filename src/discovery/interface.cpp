#include <algorithm>
#include <array>
#include <string>

#include "base/text.h"
#include "discovery/discovery.h"

namespace pelorn {
namespace {

// Why an address is not published, in the order the reasons are checked
// and named.
enum skipReason : std::size_t {
  skipScope,
  skipNotPublic,
  skipDADFailed,
  skipTentative,
  skipOptimistic,
  skipInvalid,
  skipTemporary,
  skipDeprecated,
  skipReasons,
};
constexpr std::array<std::string_view, skipReasons> skipNames = {
    "not of global scope", "not public", "DAD-failed", "tentative",
    "optimistic",          "invalid",    "temporary",  "deprecated",
};

std::string textOf(const interfaceAddress& a) {
  if (a.IPv6) return formatIPv6(a.Bytes);
  return formatIPv4({a.Bytes[0], a.Bytes[1], a.Bytes[2], a.Bytes[3]});
}

// Why a is not to be published, or skipReasons when it may be. IPv4 knows
// neither scopes nor temporary addresses; an address another host holds or
// that is not yet confirmed is never one to publish.
skipReason whySkipped(const interfaceAddress& a) {
  if (a.IPv6 && !a.GlobalScope) return skipScope;
  if (!(a.IPv6 ? isPublicIPv6(textOf(a)) : isPublicIPv4(textOf(a)))) return skipNotPublic;
  if (a.DADFailed) return skipDADFailed;
  if (a.Tentative) return skipTentative;
  if (a.Invalid) return skipInvalid;
  if (!a.IPv6) return skipReasons;
  if (a.Optimistic) return skipOptimistic;
  if (a.Temporary) return skipTemporary;
  if (a.Deprecated || a.PreferredLifetime == 0u) return skipDeprecated;
  return skipReasons;
}

// The better of two usable IPv6 addresses: one that never expires, then the
// longer preferred lifetime, then the lower address.
bool betterIPv6(const interfaceAddress& a, const interfaceAddress& b) {
  if (a.PreferredLifetime.has_value() != b.PreferredLifetime.has_value()) {
    return !a.PreferredLifetime.has_value();
  }
  if (a.PreferredLifetime != b.PreferredLifetime)
    return *a.PreferredLifetime > *b.PreferredLifetime;
  return a.Bytes < b.Bytes;
}

}  // namespace

result<std::string> chooseInterfaceAddress(std::span<const interfaceAddress> addresses,
                                           ipFamily family) {
  const bool v6 = family == ipFamilyV6;
  const std::string_view name = v6 ? "IPv6" : "IPv4";
  std::array<std::size_t, skipReasons> skipped{};
  const interfaceAddress* best = nullptr;
  for (const interfaceAddress& a : addresses) {
    if (a.IPv6 != v6) continue;
    const skipReason why = whySkipped(a);
    if (why != skipReasons) {
      ++skipped[why];
    } else if (best == nullptr || (v6 && betterIPv6(a, *best))) {
      best = &a;  // IPv4: the first one
    }
  }
  if (best != nullptr) return textOf(*best);
  std::string counts;
  for (std::size_t i = 0; i < skipReasons; ++i) {
    if (skipped[i] == 0) continue;
    counts += fmt::format("{}{} {}", counts.empty() ? "" : ", ", skipped[i], skipNames[i]);
  }
  if (counts.empty()) return err(fmt::format("no {} address", name));
  return err(fmt::format("no usable {} address (skipped: {})", name, counts));
}

result<std::string> discoverFromInterface(std::string_view name, ipFamily family) {
  result<std::vector<interfaceAddress>> addresses = interfaceAddresses(name);
  result<std::string> chosen =
      addresses ? chooseInterfaceAddress(*addresses, family) : std::unexpected(addresses.error());
  if (!chosen) return err(fmt::format("interface {}: {}", quoted{name}, chosen.error()));
  return chosen;
}

}  // namespace pelorn

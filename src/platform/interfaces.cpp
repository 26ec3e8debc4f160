/*
 * Turns one Windows address record into the common interfaceAddress, from its argument alone and
 * without asking the system.
 */
#include "platform/interfaces.h"

namespace pelorn {

interfaceAddress fromAdapterFacts(const adapterAddressFacts& facts) {
  interfaceAddress a;
  a.IPv6 = facts.IPv6;
  a.Bytes = facts.Bytes;
  if (facts.IPv6) {
    // The first two bytes cover the /10 prefixes: 0xFEBF & 0xFFC0 is 0xFE80, so it counts as
    // link-local. An IPv4 address keeps the default GlobalScope, true.
    const unsigned first = unsigned{facts.Bytes[0]} << 8 | facts.Bytes[1];
    const bool loopback = facts.Bytes == ipv6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // fe80::/10 link-local, fec0::/10 site-local.
    a.GlobalScope = (first & 0xFFC0) != 0xFE80 && (first & 0xFFC0) != 0xFEC0 && !loopback;
  }
  a.Temporary = facts.SuffixOrigin == suffixOriginRandom;
  a.Tentative = facts.DadState == dadStateTentative;
  a.DADFailed = facts.DadState == dadStateDuplicate;
  a.Deprecated = facts.DadState == dadStateDeprecated || facts.PreferredLifetime == 0;
  a.Invalid = facts.DadState != dadStatePreferred && !a.Tentative && !a.DADFailed && !a.Deprecated;
  if (facts.PreferredLifetime != 0xFFFFFFFF) a.PreferredLifetime = facts.PreferredLifetime;
  return a;
}

}  // namespace pelorn

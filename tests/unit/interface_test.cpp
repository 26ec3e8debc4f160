/*
 * Checks which of an interface's addresses is chosen as its public one, and how IPv6 addresses are
 * written. Helpers build address records from text and short flag words, or from the facts that
 * Windows reports, which fromAdapterFacts turns into the same record type. Both kinds go through
 * chooseInterfaceAddress, so the two platforms are held to one set of rules. The last test reads
 * addresses into bytes and formats them again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "platform/interfaces.h"

namespace pelorn {
namespace {

ipv6Bytes bytesOf(const char* text) {
  if (std::optional<ipv6Bytes> v6 = ipv6Value(text)) return *v6;
  std::optional<std::uint32_t> v4 = ipv4Value(text);
  EXPECT_TRUE(v4.has_value()) << text;
  ipv6Bytes b{};
  for (int i = 0; i < 4; ++i)
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*v4 >> (24 - 8 * i));
  return b;
}

// An address as the kernel reports it: flags by name, lifetimes in seconds.
interfaceAddress address(const char* text, std::string_view flags = "",
                         std::optional<std::uint32_t> preferred = std::nullopt) {
  // Without a preferred lifetime the address counts as one that does not expire.
  interfaceAddress a;
  a.IPv6 = std::string_view(text).find(':') != std::string_view::npos;
  a.Bytes = bytesOf(text);
  // The flag words are searched for inside the string, so one string can carry several, as in
  // "temporary deprecated". The word "link" works the other way round: it takes the global scope
  // away, which is otherwise set.
  a.GlobalScope = flags.find("link") == std::string_view::npos;
  a.Temporary = flags.find("temporary") != std::string_view::npos;
  a.Deprecated = flags.find("deprecated") != std::string_view::npos;
  a.Tentative = flags.find("tentative") != std::string_view::npos;
  a.Optimistic = flags.find("optimistic") != std::string_view::npos;
  a.DADFailed = flags.find("dadfailed") != std::string_view::npos;
  a.PreferredLifetime = preferred;
  return a;
}

// Turns success and failure into one string, so that a table can hold either an address or an
// error text as the expected result.
std::string chosen(const std::vector<interfaceAddress>& addresses, ipFamily family) {
  result<std::string> got = chooseInterfaceAddress(addresses, family);
  return got ? *got : "error: " + got.error().Message;
}

TEST(ChooseInterfaceAddress, StableGlobalPublicAddressFirst) {
  struct Case {
    const char* name;
    std::vector<interfaceAddress> addresses;
    ipFamily family;
    const char* want;
  };
  const Case cases[] = {
      {"the stable address beside a temporary one",
       {address("2001:db8::aaaa", "temporary", 86000), address("2001:db8::1", "", 3600)},
       ipFamilyV6,
       "2001:db8::1"},
      {"never expiring before any lifetime",
       {address("2001:db8::1", "", 4000000000u), address("2001:db8::9")},
       ipFamilyV6,
       "2001:db8::9"},
      {"then the longest preferred lifetime",
       {address("2001:db8::1", "", 600), address("2001:db8::3", "", 7200),
        address("2001:db8::2", "", 3600)},
       ipFamilyV6,
       "2001:db8::3"},
      {"then the lowest address",
       {address("2001:db8::2:1"), address("2001:db8::1:ffff"), address("2001:db8::2")},
       ipFamilyV6,
       "2001:db8::2"},
      {"canonical text", {address("2001:0DB8:0:0:1:0:0:1")}, ipFamilyV6, "2001:db8::1:0:0:1"},
      {"every kind that is skipped",
       {address("fe80::1", "link"), address("fd00::1"), address("2001:db8::a", "temporary"),
        address("2001:db8::b", "deprecated", 0), address("2001:db8::c", "tentative"),
        address("2001:db8::d", "optimistic"), address("2001:db8::e", "dadfailed"),
        address("2001:db8::f", "temporary deprecated", 0), address("2001:db8::10", "", 0),
        address("192.0.2.1"), address("2001:db8::99")},
       ipFamilyV6,
       "2001:db8::99"},
      {"what was skipped, counted",
       {address("fe80::1", "link"), address("fd00::1"), address("fd00::2"),
        address("2001:db8::a", "temporary"), address("2001:db8::f", "temporary deprecated", 0),
        address("2001:db8::10", "", 0), address("2001:db8::c", "tentative"),
        address("2001:db8::d", "optimistic"), address("2001:db8::e", "dadfailed"),
        address("::ffff:192.0.2.1"), address("192.0.2.1")},
       ipFamilyV6,
       "error: no usable IPv6 address (skipped: 1 not of global scope, 3 not public, "
       "1 DAD-failed, 1 tentative, 1 optimistic, 2 temporary, 1 deprecated)"},
      {"no address of the family", {address("192.0.2.1")}, ipFamilyV6, "error: no IPv6 address"},
      {"none at all", {}, ipFamilyV4, "error: no IPv4 address"},
      {"IPv4: the first public one",
       {address("10.0.0.2"), address("198.51.100.9"), address("192.168.1.2"), address("192.0.2.1"),
        address("2001:db8::1")},
       ipFamilyV4,
       "198.51.100.9"},
      {"IPv4: private and shared only",
       {address("10.0.0.2"), address("100.64.0.1"), address("169.254.1.1"), address("2001:db8::1")},
       ipFamilyV4,
       "error: no usable IPv4 address (skipped: 3 not public)"},
      {"IPv4: a duplicate is skipped",
       {address("192.0.2.1", "dadfailed"), address("192.0.2.2", "deprecated", 0)},
       ipFamilyV4,
       "192.0.2.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chosen(c.addresses, c.family), c.want);
  }
}

// What Windows reports of an adapter's addresses, through the same choice.
TEST(FromAdapterFacts, RandomSuffixIsTemporaryAndOnlyPreferredCounts) {
  // Origins that must not make an address temporary; suffixOriginRandom is the one that does.
  constexpr int manual = 1, linkLayer = 4, dhcp = 3;
  // The largest 32-bit value stands for a lifetime without end and has to rank above any real
  // number of seconds, such as the 604800 in the table.
  constexpr std::uint32_t infinite = 0xFFFFFFFF;
  // Returns the converted record, not the facts, so the tables below look like those of the
  // previous test.
  auto facts = [](const char* text, int suffix, int dad, std::uint32_t preferred) {
    adapterAddressFacts f;
    f.IPv6 = std::string_view(text).find(':') != std::string_view::npos;
    f.Bytes = bytesOf(text);
    f.SuffixOrigin = suffix;
    f.DadState = dad;
    f.PreferredLifetime = preferred;
    return fromAdapterFacts(f);
  };
  struct Case {
    const char* name;
    std::vector<interfaceAddress> addresses;
    ipFamily family;
    const char* want;
  };
  // The random address loses although its lifetime is longer, 86400 against 14400. In the case
  // with every state, fe80::1 and fec0::1 lack global scope, fd12::1 is not public, the duplicate
  // counts as DAD-failed, and both the deprecated state and a lifetime of 0 count as deprecated:
  // nine addresses and nine counts. The scope has to rule out fec0::1, because isPublicIPv6 alone
  // accepts it.
  const Case cases[] = {
      {"the SLAAC address beside a random one",
       {facts("2001:db8::1234", suffixOriginRandom, dadStatePreferred, 86400),
        facts("2001:db8::21a:2bff:fe3c:4d5e", linkLayer, dadStatePreferred, 14400)},
       ipFamilyV6,
       "2001:db8::21a:2bff:fe3c:4d5e"},
      {"a manual address never expires and comes first",
       {facts("2001:db8::2", linkLayer, dadStatePreferred, 604800),
        facts("2001:db8::9", manual, dadStatePreferred, infinite)},
       ipFamilyV6,
       "2001:db8::9"},
      {"longest preferred lifetime, then the lowest address",
       {facts("2001:db8::5", dhcp, dadStatePreferred, 3600),
        facts("2001:db8::4", linkLayer, dadStatePreferred, 7200),
        facts("2001:db8::3", linkLayer, dadStatePreferred, 7200)},
       ipFamilyV6,
       "2001:db8::3"},
      {"every state but preferred is skipped",
       {facts("fe80::1", linkLayer, dadStatePreferred, infinite),
        facts("fec0::1", linkLayer, dadStatePreferred, infinite),
        facts("2001:db8::a", suffixOriginRandom, dadStatePreferred, 600),
        facts("2001:db8::b", linkLayer, dadStateDeprecated, 0),
        facts("2001:db8::c", linkLayer, dadStatePreferred, 0),
        facts("2001:db8::d", linkLayer, dadStateTentative, 600),
        facts("2001:db8::e", manual, dadStateDuplicate, infinite),
        facts("2001:db8::f", manual, dadStateInvalid, infinite),
        facts("fd12::1", linkLayer, dadStatePreferred, infinite)},
       ipFamilyV6,
       "error: no usable IPv6 address (skipped: 2 not of global scope, 1 not public, "
       "1 DAD-failed, 1 tentative, 1 invalid, 1 temporary, 2 deprecated)"},
      {"IPv4: the first public preferred one",
       {facts("192.168.178.20", dhcp, dadStatePreferred, 86400),
        facts("192.0.2.7", manual, dadStateDuplicate, infinite),
        facts("192.0.2.8", manual, dadStatePreferred, infinite)},
       ipFamilyV4,
       "192.0.2.8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chosen(c.addresses, c.family), c.want);
  }
}

TEST(FormatIPv6, CanonicalText) {
  // Only the longest run of zero groups is shortened, and it needs at least two groups. In
  // "0:0:1:0:0:0:1:0" the runs are two, three and one long, so the middle one becomes "::" and the
  // others are written out. Letters come out in lower case and leading zeros are dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longer run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"2001:db8:0:1:2:3:4:5", "2001:db8:0:1:2:3:4:5"},  // one zero group stays
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},
      {"00ab:0:0:0:0:0:0:0", "ab::"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    std::optional<ipv6Bytes> bytes = ipv6Value(in);
    // The bytes are dereferenced in the next step, so text that cannot be read must stop the test.
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(formatIPv6(*bytes), want);
  }
}

}  // namespace
}  // namespace pelorn

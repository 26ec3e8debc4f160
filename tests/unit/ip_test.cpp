/*
 * Checks which texts count as IPv4 or IPv6 addresses, and which addresses may be used for a host
 * or taken as a network's public one. The first table holds each text once with the answer for
 * both families, so each validator is also run on the other family's texts. The later tables cover
 * narrower questions: a text that is valid as an address can still be refused there.
 */
#include <gtest/gtest.h>

#include "base/ip.h"

namespace pelorn {
namespace {

// v4 and v6 are not both set in any row, since no text is valid in both families.
struct Case {
  const char* name;
  const char* in;
  bool v4;
  bool v6;
};

// The IPv6 rows turn on the count of eight groups. A gap has to stand for at least one group, so
// "1:2:3:4:5:6:7::" is valid, while a gap beside eight written groups is not. A dotted tail counts
// as two: six groups and a tail make eight, seven make nine. A zone may hold any bytes but must
// not be empty. An IPv4 field with a leading zero is refused, because some readers take it as
// octal.
const Case kCases[] = {
    {"v4 plain", "192.0.2.1", true, false},
    {"v4 zeros", "0.0.0.0", true, false},
    {"v4 max", "255.255.255.255", true, false},
    {"v4 leading zero", "192.0.2.01", false, false},
    {"v4 lone zero field kept", "10.0.0.1", true, false},
    {"v4 double zero", "10.00.0.1", false, false},
    {"v4 256", "1.2.3.256", false, false},
    {"v4 four digits", "1.2.3.0255", false, false},
    {"v4 three fields", "1.2.3", false, false},
    {"v4 five fields", "1.2.3.4.5", false, false},
    {"v4 empty field", "1..3.4", false, false},
    {"v4 trailing dot", "1.2.3.4.", false, false},
    {"v4 with port", "1.2.3.4:80", false, false},
    {"v4 leading space", " 1.2.3.4", false, false},
    {"v4 trailing newline", "1.2.3.4\n", false, false},
    {"v4 sign", "+1.2.3.4", false, false},
    {"v4 prefix length", "1.2.3.4/32", false, false},
    {"empty", "", false, false},

    {"v6 loopback", "::1", false, true},
    {"v6 unspecified", "::", false, true},
    {"v6 trailing gap", "1::", false, true},
    {"v6 full", "1:2:3:4:5:6:7:8", false, true},
    {"v6 gap for one group at end", "1:2:3:4:5:6:7::", false, true},
    {"v6 gap for one group at start", "::2:3:4:5:6:7:8", false, true},
    {"v6 gap for one group inside", "1:2:3::5:6:7:8", false, true},
    {"v6 eight groups plus gap", "1:2:3:4::5:6:7:8", false, false},
    {"v6 nine groups", "1:2:3:4:5:6:7:8:9", false, false},
    {"v6 seven groups", "1:2:3:4:5:6:7", false, false},
    {"v6 two gaps", "1::2::3", false, false},
    {"v6 triple colon", "1:::2", false, false},
    {"v6 lone leading colon", ":1:2:3:4:5:6:7", false, false},
    {"v6 lone trailing colon", "1:2:3:4:5:6:7:", false, false},
    {"v6 capitals", "2001:DB8::ABCD", false, true},
    {"v6 mixed case", "fE80::aB", false, true},
    {"v6 five hex digits", "12345::", false, false},
    {"v6 non-hex", "fg::1", false, false},
    {"v6 mapped v4", "::ffff:1.2.3.4", false, true},
    {"v6 v4 tail in full form", "1:2:3:4:5:6:1.2.3.4", false, true},
    {"v6 v4 tail too many groups", "1:2:3:4:5:6:7:1.2.3.4", false, false},
    {"v6 v4 not last", "::1.2.3.4:1", false, false},
    {"v6 v4 before gap", "1.2.3.4::", false, false},
    {"v6 bad v4 tail", "::ffff:1.2.3.04", false, false},
    {"v6 zone", "fe80::1%eth0", false, true},
    {"v6 zone any bytes", "fe80::1%en 0%x", false, true},
    {"v6 empty zone", "fe80::1%", false, false},
    {"v6 zone without address", "%eth0", false, false},
    {"v6 brackets", "[::1]", false, false},
    {"v6 bracketed with port", "[::1]:443", false, false},
    {"v6 prefix length", "::1/128", false, false},
    {"v6 surrounding space", " ::1", false, false},
};

TEST(IP, Validation) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isIPv4(c.in), c.v4);
    EXPECT_EQ(isIPv6(c.in), c.v6);
    // isIP is derived from the same two columns, so it cannot drift away from the two validators.
    EXPECT_EQ(isIP(c.in), c.v4 || c.v6);
  }
}

TEST(IP, HostIPv6) {
  const struct {
    const char* in;
    bool want;
  } kHostCases[] = {
      {"2001:db8::7", true},
      {"2001:DB8:0:0::AbC", true},
      {"::1", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"::fffe:192.0.2.9", true},
      {"::1:ffff:192.0.2.9", true},
      {"::ffff:192.0.2.9", false},
      {"::FFFF:192.0.2.9", false},
      {"0:0:0:0:0:ffff:c000:209", false},
      {"::ffff:0:0", false},
      {"0::FfFf:0:1", false},
      {"::ffff:1", true},
      {"fe80::1%eth0", false},
      {"2001:db8::7%x", false},
      {"192.0.2.9", false},
      {"", false},
  };
  for (const auto& c : kHostCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(isHostIPv6(c.in), c.want);
  }
}

// Addresses that cannot be a network's public one, at the edges of each
// refused range, and their public neighbours.
TEST(IP, PublicAddress) {
  const struct {
    const char* in;
    bool want;
  } kV4[] = {
      {"0.0.0.0", false},
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"127.0.0.1", false},
      {"126.255.255.255", true},
      {"128.0.0.0", true},
      {"10.1.2.3", false},
      {"11.0.0.0", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.15.255.255", true},
      {"172.32.0.1", true},
      {"192.168.0.1", false},
      {"192.169.0.1", true},
      {"169.254.1.1", false},
      {"169.255.0.1", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.63.255.255", true},
      {"100.128.0.1", true},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"223.255.255.255", true},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"192.0.2.1", true},
      {"198.51.100.7", true},
      {"203.0.113.7", true},
      {"8.8.8.8", true},
      {"2001:db8::1", false},
      {"", false},
  };
  for (const auto& c : kV4) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(isPublicIPv4(c.in), c.want);
  }
  const struct {
    const char* in;
    bool want;
  } kV6[] = {
      {"::", false},
      {"::1", false},
      {"0:0:0:0:0:0:0:1", false},
      {"::198.51.100.7", false},
      {"::c633:6407", false},
      {"::ffff:198.51.100.7", false},
      {"::ffff:1", false},
      {"::1:0:0", true},
      {"::fffe:192.0.2.9", true},
      {"fe80::1", false},
      {"febf:ffff::1", false},
      {"fec0::1", true},
      {"fe7f::1", true},
      {"ff02::1", false},
      {"FF0E::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fdff::1", false},
      {"fe00::1", true},
      {"fbff::1", true},
      {"2001:db8::7", true},
      {"64:ff9b::198.51.100.7", true},
      {"2a01:4f8::1", true},
      {"fe80::1%eth0", false},
      {"2001:db8::7%x", false},
      {"198.51.100.7", false},
  };
  for (const auto& c : kV6) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(isPublicIPv6(c.in), c.want);
  }
}

}  // namespace
}  // namespace pelorn

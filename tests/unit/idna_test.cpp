/*
 * Checks how host names with non-ASCII characters are turned into the ASCII form used in DNS, and
 * which names are refused. The first test runs normalizeHostname on a host and its zone and
 * compares both spellings of the result; the second calls toASCIIName directly and compares the
 * fixed reason given for each refusal.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/idna.h"
#include "config/config.h"

namespace pelorn {
namespace {

// The names as the configuration makes them: lowercased first, then each
// label with a non-ASCII character converted. The A-labels are Punycode of
// the lowercased label, so the table does not depend on the library. The
// same table runs on the Windows build, with its own copy of libidn2.
TEST(NormalizeHostname, InternationalNames) {
  // given and ascii are the expected name relative to the zone, in the spelling of the input and
  // in ASCII form.
  struct NameCase {
    const char* name;
    const char* host;
    const char* domain;
    const char* given;
    const char* ascii;
  };
  // Host and zone are matched by their ASCII forms, so either may be written in Unicode:
  // "vpn.XN--MNCHEN-3YA.de" in zone "münchen.de" leaves "vpn". The zone itself becomes "@", and a
  // trailing dot is dropped. The suffix must begin at a label: "xmünchen.de" merely ends in the
  // same letters as the zone "münchen.de" and is kept whole.
  const NameCase cases[] = {
      {"sharp s kept", "Stra\u00dfe", "example.com", "stra\u00dfe", "xn--strae-oqa"},
      {"capital sharp s lowercased first", "STRA\u1e9eE", "example.com", "stra\u00dfe",
       "xn--strae-oqa"},
      {"final sigma kept", "\u03bf\u03b4\u03bf\u03c2", "example.com", "\u03bf\u03b4\u03bf\u03c2",
       "xn--pxavbm"},
      {"capital sigma is the plain sigma", "\u039f\u0394\u039f\u03a3", "example.com",
       "\u03bf\u03b4\u03bf\u03c3", "xn--pxavbq"},
      {"host and domain in Unicode", "B\u00fccher", "M\u00fcnchen.de", "b\u00fccher",
       "xn--bcher-kva"},
      {"full name inside a Unicode zone", "B\u00fccher.M\u00fcnchen.de.", "m\u00fcnchen.de",
       "b\u00fccher", "xn--bcher-kva"},
      {"host in ASCII form, zone in Unicode", "vpn.XN--MNCHEN-3YA.de", "m\u00fcnchen.de", "vpn",
       "vpn"},
      {"host in Unicode, zone in ASCII form", "b\u00fccher.m\u00fcnchen.de", "xn--mnchen-3ya.de",
       "b\u00fccher", "xn--bcher-kva"},
      {"zone itself in the other form", "M\u00fcnchen.DE.", "xn--mnchen-3ya.de", "@", "@"},
      {"mixed labels, ASCII ones kept", "xn--bcher-kva.M\u00fcnchen", "example.com",
       "xn--bcher-kva.m\u00fcnchen", "xn--bcher-kva.xn--mnchen-3ya"},
      {"no A-label, still ASCII: kept", "xn--zz.b\u00fccher", "example.com", "xn--zz.b\u00fccher",
       "xn--zz.xn--bcher-kva"},
      {"suffix without a dot", "xm\u00fcnchen.de", "m\u00fcnchen.de", "xm\u00fcnchen.de",
       "xn--xmnchen-o2a.de"},
      {"ASCII only: as before", "VPN.Example.com", "example.com", "vpn", "vpn"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const result<dnsName> got = normalizeHostname(c.host, c.domain);
    // The value is read through the arrow below, so a failed conversion has to end the test here,
    // with its message.
    ASSERT_TRUE(got.has_value()) << got.error().Message;
    EXPECT_EQ(got->Given, c.given);
    EXPECT_EQ(got->ASCII, c.ascii);
  }
}

TEST(ToASCIIName, RefusedNamesGiveFixedReasons) {
  struct RefusedCase {
    const char* name;
    std::string in;
    const char* reason;
  };
  // The long label has 80 letters before the ü, so it is over the limit of 63 in whatever way the
  // ü is encoded. The soft hyphen vanishes in the conversion and leaves nothing between the two
  // dots. The ideographic full stop is refused rather than taken as a separator, since it would
  // split one label into two.
  const RefusedCase cases[] = {
      {"leading combining mark", "b\u00fccher.\u0301a", "a label starts with a combining mark"},
      {"joiner without a virama", "a\u200db", "a joiner stands where it is not allowed"},
      {"left-to-right label with Hebrew", "a\u05d0",
       "a label breaks the rules for right-to-left text"},
      {"hyphen at the start", "-b\u00fccher", "a label has a hyphen where none is allowed"},
      {"hyphens in third and fourth place", "b\u00fc--cher",
       "a label has a hyphen where none is allowed"},
      {"symbol", "snow\u2603", "it holds a character that is not allowed in a name"},
      {"space", "b\u00fccher shop", "it holds a character that is not allowed in a name"},
      {"label too long", std::string(40 * 2, 'a') + "\u00fc",
       "a label is longer than 63 characters in ASCII form"},
      {"ideographic full stop", "m\u00fcnchen\u3002de", "a character in it stands for a dot"},
      {"only a soft hyphen", "a.\u00ad.b", "a label is empty in ASCII form"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const result<std::string> got = toASCIIName(c.in);
    // If a name is accepted by mistake, the failure prints what it was converted to.
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Message, c.reason);
  }
}

}  // namespace
}  // namespace pelorn

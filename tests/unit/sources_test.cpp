#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "config/config.h"
#include "config/sources.h"
#include "discovery/discovery.h"

namespace pelorn {
namespace {

constexpr const char* allowed = " (allowed: echo, off, interface:NAME or an https:// URL)";

TEST(ParseAddressSource, KeywordsInterfacesAndURLs) {
  struct Case {
    const char* in;
    sourceKind kind;
    const char* value;  // the name or URL kept; the error text when nullptr kind
    const char* error = nullptr;
  };
  const std::string bad = std::string("invalid IPV6_SOURCE \"x\"") + allowed;
  const Case cases[] = {
      {"", sourceKind::echo, ""},
      {" \t", sourceKind::echo, ""},
      {" Echo ", sourceKind::echo, ""},
      {"OFF", sourceKind::off, ""},
      {"interface:eth0", sourceKind::interfaceName, "eth0"},
      {" Interface: Wi-Fi 2 ", sourceKind::interfaceName, "Wi-Fi 2"},
      // The URL as written, nothing normalized.
      {" https://echo.example.net/ip/?v=6&format=plain ", sourceKind::url,
       "https://echo.example.net/ip/?v=6&format=plain"},
      {"HTTPS://Echo.Example.net:8443/a/../b;p?%41=1", sourceKind::url,
       "HTTPS://Echo.Example.net:8443/a/../b;p?%41=1"},
      {"https://[2001:db8::1]/", sourceKind::url, "https://[2001:db8::1]/"},
      {"https://echo.example.net", sourceKind::url, "https://echo.example.net"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    result<addressSource> got = parseAddressSource("IPV6_SOURCE", c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Message;
    EXPECT_EQ(got->Kind, c.kind);
    EXPECT_EQ(got->Value, c.value);
  }
}

TEST(ParseAddressSource, Errors) {
  const std::string credentials = "IPV4_SOURCE must not hold a user name or password";
  auto invalid = [](const char* quotedValue) {
    return std::string("invalid IPV4_SOURCE ") + quotedValue + allowed;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"ech0", invalid("\"ech0\"")},
      {" interface: ", invalid("\"interface:\"")},
      {"interface", invalid("\"interface\"")},
      {"eth0", invalid("\"eth0\"")},
      {"http://echo.example.net/", invalid("\"http://echo.example.net/\"")},
      {"https://", invalid("\"https://\"")},
      {"https:///ip", invalid("\"https:///ip\"")},
      {"https://echo.example.net:0/", invalid("\"https://echo.example.net:0/\"")},
      {"https://echo.example.net:/", invalid("\"https://echo.example.net:/\"")},
      {"https://[fe80::1%25eth0]/", invalid("\"https://[fe80::1%25eth0]/\"")},
      {"https://echo_1.example.net/", invalid("\"https://echo_1.example.net/\"")},
      // What a URL may not hold unescaped, which would reach a request or
      // a line otherwise than written.
      {"https://echo.example.net/a b", invalid("\"https://echo.example.net/a b\"")},
      {"https://echo.example.net/\\x", invalid("\"https://echo.example.net/\\\\x\"")},
      {"https://echo.example.net/%zz", invalid("\"https://echo.example.net/%zz\"")},
      {"https://echo.example.net/\x1b[2J", invalid("\"https://echo.example.net/\\x1b[2J\"")},
      {"https://echo.example.net/\r\nX-A: b", invalid("\"https://echo.example.net/\\r\\nX-A: b\"")},
      {"https://echo.example.net/\xc3\xa4", invalid("\"https://echo.example.net/\xc3\xa4\"")},
      // Credentials are never shown, whatever else is wrong.
      {"https://user@echo.example.net/", credentials},
      {"https://user:pass word@echo.example.net/", credentials},
      {"HTTPS://:secret@echo.example.net", credentials},
      {"https://u:p@/x", credentials},
      {"http://user:secret@echo.example.net/", credentials},
      {"ftp://secret@echo.example.net", credentials},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    result<addressSource> got = parseAddressSource("IPV4_SOURCE", in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message, want);
  }
}

TEST(ParseInterfaceID, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"1a2b:3c4d", "not an IPv6 address"},
      {"::1a2b:3c4d:5e6f:7081%eth0", "not an IPv6 address"},
      {"::1a2b:3c4d:5e6f:7081/", "the prefix length must be a number from 1 to 127"},
      {"::1/0", "the prefix length must be a number from 1 to 127"},
      {"::1/128", "the prefix length must be a number from 1 to 127"},
      {"::1/+64", "the prefix length must be a number from 1 to 127"},
      {"::1/64/1", "the prefix length must be a number from 1 to 127"},
      {"0:0:0:1::1", "its first 64 bits are not all zero"},
      {"::100:0:0:0:1/56", "its first 56 bits are not all zero"},
      {"8000::1/1", "its first 1 bits are not all zero"},
      {"::3/127", "its first 127 bits are not all zero"},
  };
  for (const auto& [in, why] : cases) {
    SCOPED_TRACE(in);
    result<interfaceID> got = parseInterfaceID(in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message, std::string("invalid IPV6_INTERFACE_ID \"") + in + "\": " + why);
  }
}

// The first N bits from the source, the rest from the ID.
TEST(WithInterfaceID, ComposesPrefixAndID) {
  struct Case {
    const char* source;
    const char* id;
    const char* want;  // the published address, or the error
  };
  const Case cases[] = {
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "::1a2b:3c4d:5e6f:7081",
       "2001:db8:1:2:1a2b:3c4d:5e6f:7081"},
      {"2001:DB8:1:2::9", "::1a2b:3c4d:5e6f:7081/64", "2001:db8:1:2:1a2b:3c4d:5e6f:7081"},
      // /56: the source's subnet byte goes, the ID's is kept.
      {"2001:db8:1:2ff::9", "::34:1a2b:3c4d:5e6f:7081/56", "2001:db8:1:234:1a2b:3c4d:5e6f:7081"},
      {"2001:db8:1:2ff::9", "::1/56", "2001:db8:1:200::1"},
      {"2001:db8:abcd:ffff::9", "::12:0:0:0:1/48", "2001:db8:abcd:12::1"},
      // Bits, not groups: a prefix inside a hexadecimal digit.
      {"2001:db8:1:ffff::", "::7:0:0:0:1/61", "2001:db8:1:ffff::1"},
      {"2001:db8:1:fff8::", "::7:0:0:0:1/61", "2001:db8:1:ffff::1"},
      {"8000::1", "3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/1",
       "bfff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:db8::ffff", "::1/127", "2001:db8::ffff"},
      {"2001:db8::fffe", "::1/127", "2001:db8::ffff"},
      // Still public, or it is not published.
      {"2001:db8::1", "::1/1",
       "2001:db8::1 with IPV6_INTERFACE_ID gives ::1, not a public address"},
      {"c000::1", "3e80::1/2",
       "c000::1 with IPV6_INTERFACE_ID gives fe80::1, not a public address"},
      {"2a00::1", "ffe::1/4", "2ffe::1"},
      {"f000::1", "c00::1/4", "f000::1 with IPV6_INTERFACE_ID gives fc00::1, not a public address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.id);
    result<interfaceID> id = parseInterfaceID(c.id);
    ASSERT_TRUE(id.has_value()) << id.error().Message;
    result<std::string> got = withInterfaceID(c.source, *id);
    EXPECT_EQ(got ? *got : got.error().Message, c.want);
  }
}

// The sources are read after every other variable, each before the next.
class LoadSources : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* n : {"HETZNER_TOKEN", "HOSTNAME", "DOMAIN", "TTL", "LOG_LEVEL", "DRY_RUN",
                          "IPV4_SOURCE", "IPV6_SOURCE", "IPV6_INTERFACE_ID"}) {
      unsetenv(n);
    }
  }
};

TEST_F(LoadSources, ChecksInOrder) {
  const std::map<std::string, std::string> valid = {
      {"HETZNER_TOKEN", "t"}, {"HOSTNAME", "vpn"}, {"DOMAIN", "example.com"}, {"TTL", "300"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string want;
  };
  const Case cases[] = {
      {"log level before the sources",
       {{"LOG_LEVEL", "x"}, {"IPV4_SOURCE", "x"}},
       "invalid LOG_LEVEL \"x\" (allowed: debug, info, warn)"},
      {"IPV4_SOURCE first",
       {{"IPV4_SOURCE", " X "}, {"IPV6_SOURCE", "y"}, {"IPV6_INTERFACE_ID", "z"}},
       std::string("invalid IPV4_SOURCE \"X\"") + allowed},
      {"then IPV6_SOURCE",
       {{"IPV4_SOURCE", "off"}, {"IPV6_SOURCE", "y"}, {"IPV6_INTERFACE_ID", "z"}},
       std::string("invalid IPV6_SOURCE \"y\"") + allowed},
      {"both off",
       {{"IPV4_SOURCE", "off"}, {"IPV6_SOURCE", " Off "}, {"IPV6_INTERFACE_ID", "z"}},
       "IPV4_SOURCE and IPV6_SOURCE are both off: nothing to update"},
      {"an ID without IPv6, whatever it holds",
       {{"IPV6_SOURCE", "off"}, {"IPV6_INTERFACE_ID", "z"}},
       "IPV6_INTERFACE_ID is set, but IPV6_SOURCE is off"},
      {"then the ID",
       {{"IPV6_SOURCE", "interface:eth0"}, {"IPV6_INTERFACE_ID", " z "}},
       "invalid IPV6_INTERFACE_ID \"z\": not an IPv6 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    for (const auto& [k, v] : valid) setenv(k.c_str(), v.c_str(), 1);
    for (const auto& [k, v] : c.vars) setenv(k.c_str(), v.c_str(), 1);
    result<config> got = loadConfig();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message, c.want);
  }
}

TEST_F(LoadSources, UnsetIsTodaysEcho) {
  setenv("HETZNER_TOKEN", "t", 1);
  setenv("HOSTNAME", "vpn", 1);
  setenv("DOMAIN", "example.com", 1);
  setenv("TTL", "300", 1);
  setenv("IPV6_INTERFACE_ID", " ", 1);
  result<config> got = loadConfig();
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  EXPECT_EQ(got->Sources.IPv4.Kind, sourceKind::echo);
  EXPECT_EQ(got->Sources.IPv6.Kind, sourceKind::echo);
  EXPECT_FALSE(got->Sources.IPv6InterfaceID.has_value());

  setenv("IPV4_SOURCE", "off", 1);
  setenv("IPV6_INTERFACE_ID", "::5/56", 1);
  got = loadConfig();
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  EXPECT_EQ(got->Sources.IPv4.Kind, sourceKind::off);
  ASSERT_TRUE(got->Sources.IPv6InterfaceID.has_value());
  EXPECT_EQ(got->Sources.IPv6InterfaceID->PrefixLength, 56);
  EXPECT_EQ(got->Sources.IPv6InterfaceID->Bits[15], 5);
}

}  // namespace
}  // namespace pelorn

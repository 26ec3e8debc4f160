#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/proxy.h"

namespace pelorn {
namespace {

TEST(ProxyFromValues, ReadsProxyAddresses) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string host;
    int port;
    std::string user, password;
  };
  const Case kCases[] = {
      {"host and port", "proxy.lan:3128", "proxy.lan", 3128, "", ""},
      {"http scheme, any case, path dropped", " HTTP://Proxy.LAN:8080/ ", "proxy.lan", 8080, "", ""},
      {"no port", "http://proxy", "proxy", 0, "", ""},
      {"ipv6", "http://[::1]:3128", "[::1]", 3128, "", ""},
      {"credentials decoded", "http://us%40er:p%3Ass:w@p:1", "p", 1, "us@er", "p:ss:w"},
      {"user only", "http://user@p:1", "p", 1, "user", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    result<proxySettings> s = proxyFromValues(c.in, "", "");
    ASSERT_TRUE(s) << s.error().Message;
    ASSERT_TRUE(s->Https);
    EXPECT_EQ(s->Https->Host, c.host);
    EXPECT_EQ(s->Https->Port, c.port);
    EXPECT_EQ(s->Https->User, c.user);
    EXPECT_EQ(s->Https->Password, c.password);
    EXPECT_FALSE(s->Http);
    EXPECT_TRUE(s->FromEnvironment);
  }
}

TEST(ProxyFromValues, RefusesWhatCannotBeUsedWithoutShowingThePassword) {
  struct Case {
    const char* name;
    std::string_view https, http;
    std::string want;
  };
  const Case kCases[] = {
      {"socks", "socks5://p:1080", "", "HTTPS_PROXY: unsupported proxy scheme \"socks5\""},
      {"https proxy", "", "https://p", "HTTP_PROXY: unsupported proxy scheme \"https\""},
      {"port not a number", "p:80a", "", "HTTPS_PROXY: invalid proxy port \"80a\""},
      {"port zero", "p:0", "", "HTTPS_PROXY: invalid proxy port \"0\""},
      {"port too large", "p:65536", "", "HTTPS_PROXY: invalid proxy port \"65536\""},
      {"no host", "http://secret@:8080", "", "HTTPS_PROXY: the proxy address has no host"},
      {"bad escape", "http://u:s%zz@p", "", "HTTPS_PROXY: invalid percent escape in the proxy credentials"},
      {"open bracket", "http://[::1:80", "", "HTTPS_PROXY: unterminated [ in the proxy address"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    result<proxySettings> s = proxyFromValues(c.https, c.http, "");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message, c.want);
  }
}

TEST(ProxyFor, FollowsSchemeAndNoProxy) {
  struct Case {
    const char* name;
    std::string_view https, http, noProxy;
    bool secure;
    std::string_view host;
    bool proxied;
  };
  const Case kCases[] = {
      {"https through its proxy", "p:1", "", "", true, "api.example.com", true},
      {"http has no proxy of its own", "p:1", "", "", false, "api.example.com", false},
      {"http through its proxy", "", "p:1", "", false, "api.example.com", true},
      {"exact name bypassed", "p:1", "", "api.example.com", true, "API.example.com", false},
      {"subdomain bypassed", "p:1", "", "example.com", true, "api.example.com", false},
      {"leading dot", "p:1", "", " .example.com ", true, "api.example.com", false},
      {"wildcard form", "p:1", "", "*.example.com", true, "example.com", false},
      {"suffix of a label is not below", "p:1", "", "example.com", true, "myexample.com", true},
      {"later entry", "p:1", "", "other.org, example.com", true, "a.example.com", false},
      {"star alone bypasses all", "p:1", "", "x.org,*", true, "api.example.com", false},
      {"star inside an entry is not all", "p:1", "", "a*", true, "api.example.com", true},
      {"ipv6 with and without brackets", "p:1", "", "[::1]", true, "[::1]", false},
      {"trailing dot of the host", "p:1", "", "example.com", true, "example.com.", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    result<proxySettings> s = proxyFromValues(c.https, c.http, c.noProxy);
    ASSERT_TRUE(s) << s.error().Message;
    EXPECT_EQ(proxyFor(*s, c.secure, c.host) != nullptr, c.proxied);
  }
}

TEST(ProxyFromValues, NothingSetMeansNoProxyFromTheEnvironment) {
  result<proxySettings> s = proxyFromValues(" ", "", "");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->FromEnvironment);
  EXPECT_EQ(proxyFor(*s, true, "api.example.com"), nullptr);
}

}  // namespace
}  // namespace pelorn

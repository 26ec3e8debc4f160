/*
 * Covers the URL helpers in both directions, from text to parts and from parts to text. parseURL
 * keeps path and query as written, which leaves decoding to parseQuery and escaping to encodeQuery
 * and escapePathSegment. Bad input gives an error with a message from parseURL and parseQuery, but
 * just an absent value from splitHostPort and parsePort.
 */
#include <gtest/gtest.h>

#include "base/url.h"

namespace pelorn {
namespace {

TEST(URL, ParseAndFormat) {
  struct Case {
    const char* name;
    const char* in;
    // Filled by position: scheme, authority, path, raw query. The path keeps its leading '/', the
    // query comes without its '?'.
    urlParts want;
    const char* formatted;
  };
  // Escapes must survive parsing: decoding "/a%2Fb" would turn one path segment into two, and
  // "%2E%2E" would become a step to the parent.
  const Case cases[] = {
      {"bare host",
       "https://api.example.net",
       {"https", "api.example.net", "", ""},
       "https://api.example.net"},
      {"path and query",
       "https://h.example/v1/zones?name=a.example",
       {"https", "h.example", "/v1/zones", "name=a.example"},
       "https://h.example/v1/zones?name=a.example"},
      {"scheme lowercased, port kept",
       "HTTP://127.0.0.1:8080/x",
       {"http", "127.0.0.1:8080", "/x", ""},
       "http://127.0.0.1:8080/x"},
      {"fragment dropped",
       "https://h.example/p?q=1#frag",
       {"https", "h.example", "/p", "q=1"},
       "https://h.example/p?q=1"},
      {"empty query dropped on format",
       "https://h.example/?",
       {"https", "h.example", "/", ""},
       "https://h.example/"},
      {"query without path",
       "https://h.example?format=text",
       {"https", "h.example", "", "format=text"},
       "https://h.example?format=text"},
      {"escapes kept as written",
       "https://h.example/a%2Fb/%2E%2E",
       {"https", "h.example", "/a%2Fb/%2E%2E", ""},
       "https://h.example/a%2Fb/%2E%2E"},
      {"ipv6 literal",
       "https://[::1]:8443/",
       {"https", "[::1]:8443", "/", ""},
       "https://[::1]:8443/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    result<urlParts> u = parseURL(c.in);
    // Must stop the test here, because the lines below dereference u.
    ASSERT_TRUE(u) << u.error().Message;
    EXPECT_EQ(u->Scheme, c.want.Scheme);
    EXPECT_EQ(u->Authority, c.want.Authority);
    EXPECT_EQ(u->Path, c.want.Path);
    EXPECT_EQ(u->RawQuery, c.want.RawQuery);
    EXPECT_EQ(formatURL(*u), c.formatted);
  }
}

TEST(URL, ParseRefuses) {
  struct Case {
    const char* name;
    // A std::string, so that the NUL row keeps its full length: 18 characters of URL and the NUL
    // make 19.
    std::string in;
  };
  const Case cases[] = {
      {"empty", ""},
      {"no scheme", "api.example.net/x"},
      {"relative", "/v1/zones"},
      {"other scheme", "ftp://h.example/"},
      {"not absolute", "https:h.example"},
      {"empty authority", "https:///path"},
      {"space", "https://h.example/a b"},
      {"newline", "https://h.example/\nHost: x"},
      {"nul", std::string("https://h.example/\0", 19)},
      {"del", "https://h.example/\x7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseURL(c.in));
  }
  EXPECT_EQ(parseURL("ftp://h.example/").error().Message,
            "invalid URL \"ftp://h.example/\": scheme is not http or https");
}

TEST(URL, ParseQuery) {
  // Pairs keep their input order and repeated keys stay. The empty piece in "&&" adds no pair, and
  // "flag" without '=' gets an empty value. Decoded bytes need not be UTF-8: "%e4%C3" gives the
  // two raw bytes.
  result<queryParams> q = parseQuery("b=2&a=x+y%21&&a=&flag&c=%e4%C3");
  ASSERT_TRUE(q) << q.error().Message;
  queryParams want = {{"b", "2"}, {"a", "x y!"}, {"a", ""}, {"flag", ""}, {"c", "\xE4\xC3"}};
  EXPECT_EQ(*q, want);
  EXPECT_EQ(parseQuery("").value(), queryParams{});

  // An escape needs two hex digits, in keys as well as values. A semicolon is refused, neither
  // splitting pairs nor counting as data.
  for (const char* bad : {"a=%zz", "a=%4", "a=%", "%g1=b", "a=1;b=2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseQuery(bad));
  }
  EXPECT_EQ(parseQuery("a=%zz").error().Message, "invalid URL escape \"%zz\"");
}

TEST(URL, EncodeQuery) {
  struct Case {
    const char* name;
    queryParams in;
    const char* want;
  };
  // Sorting looks at keys only and must be stable: k=2 stays before k=1. Byte order puts "Z" (5A)
  // before "name" (6E).
  const Case cases[] = {
      {"empty", {}, ""},
      {"keys sorted by byte", {{"type", "A"}, {"name", "vpn"}, {"Z", "1"}}, "Z=1&name=vpn&type=A"},
      {"equal keys keep order", {{"k", "2"}, {"a", "0"}, {"k", "1"}}, "a=0&k=2&k=1"},
      {"space is plus", {{"q", "a b"}}, "q=a+b"},
      {"unreserved stay", {{"-_.~", "AZaz09-_.~"}}, "-_.~=AZaz09-_.~"},
      {"reserved escaped", {{"a", "@+&=/?#%;,:"}}, "a=%40%2B%26%3D%2F%3F%23%25%3B%2C%3A"},
      {"high bytes upper hex", {{"n", "\xC3\xA4\xFF"}}, "n=%C3%A4%FF"},
      {"control bytes", {{"n", std::string("\0\n\x7F", 3)}}, "n=%00%0A%7F"},
      {"escaped key", {{"a b", "1"}}, "a+b=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeQuery(c.in), c.want);
  }
}

TEST(URL, SetQueryReplacesEveryEarlierValue) {
  queryParams q = {{"format", "json"}, {"x", "1"}, {"format", "xml"}};
  setQuery(q, "format", "text");
  // encodeQuery sorts by key, so this shows that one "format" is left but not where setQuery put
  // it in the list.
  EXPECT_EQ(encodeQuery(q), "format=text&x=1");
}

TEST(URL, EscapePathSegment) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  };
  // A segment made only of dots is escaped, since "." and ".." would otherwise act as path steps;
  // "..a" is an ordinary name and stays. Unlike in encodeQuery, a space becomes %20 and '+' stays.
  const Case cases[] = {
      {"empty", "", ""},
      {"keep set", "AZaz09-_.~$&+:=@", "AZaz09-_.~$&+:=@"},
      {"at sign stays", "@", "@"},
      {"inner dot stays", "a.b", "a.b"},
      {"leading dots with text stay", "..a", "..a"},
      {"slash", "a/b", "a%2Fb"},
      {"question mark", "a?b", "a%3Fb"},
      {"hash", "a#b", "a%23b"},
      {"semicolon", "a;b", "a%3Bb"},
      {"comma", "a,b", "a%2Cb"},
      {"space", "a b", "a%20b"},
      {"percent", "100%", "100%25"},
      {"high bytes", "\xC3\xA4", "%C3%A4"},
      {"control", std::string("\0\r\n", 3), "%00%0D%0A"},
      {"single dot", ".", "%2E"},
      {"double dot", "..", "%2E%2E"},
      {"triple dot", "...", "%2E%2E%2E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapePathSegment(c.in), c.want);
  }
}

TEST(SplitHostPort, NamesAddressesAndPorts) {
  struct HostCase {
    const char* name;
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  // IPv6 brackets remain part of the host. An empty port and no port at all look the same in the
  // result.
  const HostCase cases[] = {
      {"name", "proxy.lan", true, "proxy.lan", ""},
      {"name and port", "proxy.lan:3128", true, "proxy.lan", "3128"},
      {"empty port", "proxy.lan:", true, "proxy.lan", ""},
      {"IPv6", "[::1]", true, "[::1]", ""},
      {"IPv6 and port", "[::1]:8080", true, "[::1]", "8080"},
      {"unclosed bracket stays whole", "[::1:80", true, "[::1:80", ""},
      {"text after the bracket", "[::1]x", false, "", ""},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<hostPort> got = splitHostPort(c.in);
    ASSERT_EQ(got.has_value(), c.ok);
    // Refused rows have no host or port to compare.
    if (!got) continue;
    EXPECT_EQ(got->Host, c.host);
    EXPECT_EQ(got->Port, c.port);
  }
}

TEST(ParsePort, OneTo65535) {
  EXPECT_EQ(parsePort("1"), 1);
  EXPECT_EQ(parsePort("65535"), 65535);
  EXPECT_EQ(parsePort("0080"), 80);
  // The empty string is refused, so the empty port that splitHostPort may return has to be handled
  // before calling parsePort.
  for (const char* bad : {"", "0", "65536", "99999999999", "80a", "-1", " 80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parsePort(bad).has_value());
  }
}

}  // namespace
}  // namespace pelorn

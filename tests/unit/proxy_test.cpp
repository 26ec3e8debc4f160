#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "http/proxy.h"

namespace pelorn {
namespace {

using variables = std::map<std::string, std::string>;

envLookup lookupIn(const variables& vars) {
  return [&vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

constexpr std::string_view tableProxy = "http://127.0.0.1:3128";

struct tableRow {
  std::string Name;
  variables Vars;
  std::string Host;
  std::string Want;
};

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line);
  for (std::string cell; std::getline(in, cell, '\t');) cells.push_back(cell);
  return cells;
}

std::vector<tableRow> readTable() {
  std::ifstream in(PELORN_SOURCE_DIR "/tests/proxy_cases.tsv");
  std::vector<std::string> header;
  std::vector<tableRow> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string> cells = splitTabs(line);
    if (header.empty()) {
      header = cells;
      continue;
    }
    EXPECT_EQ(cells.size(), header.size()) << line;
    if (cells.size() != header.size()) continue;
    tableRow row{cells[0], {}, cells[6], cells[7]};
    for (std::size_t i = 1; i <= 5; ++i) {
      std::string value = cells[i];
      if (value == "-") continue;
      if (value == "\"\"") value.clear();
      if (std::size_t at = value.find("{proxy}"); at != std::string::npos) {
        value.replace(at, 7, tableProxy);
      }
      row.Vars[header[i]] = value;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(ChooseProxy, SharedTable) {
  std::vector<tableRow> rows = readTable();
  ASSERT_GT(rows.size(), 10u) << "tests/proxy_cases.tsv not found or empty";
  for (const tableRow& row : rows) {
    SCOPED_TRACE(row.Name);
    envLookup env = lookupIn(row.Vars);
    proxyChoice choice = chooseProxy(env, true, row.Host);
    if (row.Want == "direct") {
      EXPECT_EQ(choice.Variable, "");
      continue;
    }
    ASSERT_EQ(row.Want, "proxy");
    EXPECT_EQ(choice.Value, tableProxy);
  }
}

TEST(ChooseProxy, BeyondTheTable) {
  struct Case {
    const char* name;
    variables vars;
    bool https;
    std::string_view host;
    std::string_view wantVariable;  // empty: direct
  };
  // One case a line, as the table is read.
  // clang-format off
  const Case cases[] = {
      {"all_proxy after the scheme's own", {{"all_proxy", "a:1"}}, true, "h.example", "all_proxy"},
      {"all_proxy before ALL_PROXY", {{"all_proxy", "a:1"}, {"ALL_PROXY", "b:1"}}, true, "h", "all_proxy"},
      {"ALL_PROXY last", {{"ALL_PROXY", "b:1"}}, true, "h", "ALL_PROXY"},
      {"HTTPS_PROXY before all_proxy", {{"HTTPS_PROXY", "p:1"}, {"all_proxy", "a:1"}}, true, "h", "HTTPS_PROXY"},
      {"http uses http_proxy", {{"http_proxy", "p:1"}, {"HTTPS_PROXY", "s:1"}}, false, "h", "http_proxy"},
      {"http never reads HTTP_PROXY", {{"HTTP_PROXY", "p:1"}}, false, "h", ""},
      {"http falls back to all_proxy", {{"HTTP_PROXY", "p:1"}, {"all_proxy", "a:1"}}, false, "h", "all_proxy"},
      {"NO_PROXY applies to all_proxy", {{"ALL_PROXY", "b:1"}, {"NO_PROXY", "h"}}, true, "h", ""},
      {"tab separates entries", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "x.org\th.example"}}, true, "h.example", ""},
      {"host with a trailing dot", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example"}}, true, "h.example.", ""},
      {"two trailing dots", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example"}}, true, "h.example..", "HTTPS_PROXY"},
      {"ipv4 exact", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "192.0.2.5"}}, true, "192.0.2.5", ""},
      {"ipv4 network", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "192.0.2.0/24"}}, true, "192.0.2.5", ""},
      {"ipv4 other network", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "192.0.3.0/24"}}, true, "192.0.2.5", "HTTPS_PROXY"},
      {"ipv4 /31", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "192.0.2.4/31"}}, true, "192.0.2.5", ""},
      {"ipv4 /0 is the address alone", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "0.0.0.0/0"}}, true, "192.0.2.5", "HTTPS_PROXY"},
      {"ipv4 /0 of the same address", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "192.0.2.5/0"}}, true, "192.0.2.5", ""},
      {"ipv4 /33 matches nothing", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "192.0.2.5/33"}}, true, "192.0.2.5", "HTTPS_PROXY"},
      {"ipv4 prefix read as atoi", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "192.0.9.9/8x"}}, true, "192.0.2.5", ""},
      {"ipv4 is not a name", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "0.2.5"}}, true, "192.0.2.5", "HTTPS_PROXY"},
      {"ipv4 entry with leading zero", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "192.0.2.05"}}, true, "192.0.2.5", "HTTPS_PROXY"},
      {"ipv6 compared as text", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "::1"}}, true, "[::1]", ""},
      {"ipv6 other spelling", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "0:0::1"}}, true, "[::1]", "HTTPS_PROXY"},
      {"ipv6 brackets in the entry", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "[::1]"}}, true, "[::1]", "HTTPS_PROXY"},
      {"ipv6 network is not read", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "::1/128"}}, true, "[::1]", "HTTPS_PROXY"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseProxy(lookupIn(c.vars), c.https, c.host).Variable, c.wantVariable);
  }
  variables none{{"HTTP_PROXY", "p:1"}, {"HTTPS_PROXY", ""}};
  EXPECT_FALSE(proxyVariablesSet(lookupIn(none)));
  variables onlyNoProxy{{"no_proxy", "x"}};
  EXPECT_TRUE(proxyVariablesSet(lookupIn(onlyNoProxy)));
}

TEST(ParseProxy, ReadsProxyAddresses) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string host;
    int port;
    std::string user, password;
  };
  // One case a line, as the table is read.
  // clang-format off
  const Case cases[] = {
      {"host and port", "proxy.lan:3128", "proxy.lan", 3128, "", ""},
      {"http scheme, any case, path dropped", "HTTP://Proxy.LAN:8080/", "proxy.lan", 8080, "", ""},
      {"no port is 1080", "http://proxy", "proxy", 1080, "", ""},
      {"empty port is 1080", "http://proxy:", "proxy", 1080, "", ""},
      {"query dropped", "http://proxy:81?x", "proxy", 81, "", ""},
      {"ipv6", "http://[::1]:3128", "[::1]", 3128, "", ""},
      {"credentials decoded", "http://us%40er:p%3Ass:w@p:1", "p", 1, "us@er", "p:ss:w"},
      {"user only", "http://user@p:1", "p", 1, "user", ""},
      {"unescaped @ and / in the password", "http://u:a@b/c@p:1", "p", 1, "u", "a@b/c"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    result<proxyServer> s = parseProxy(c.in);
    ASSERT_TRUE(s) << s.error().Message;
    EXPECT_EQ(s->Host, c.host);
    EXPECT_EQ(s->Port, c.port);
    EXPECT_EQ(s->User, c.user);
    EXPECT_EQ(s->Password, c.password);
  }
}

TEST(ParseProxy, RefusesWhatCannotBeUsedWithoutShowingCredentials) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string want;
  };
  // One case a line, as the table is read.
  // clang-format off
  const Case cases[] = {
      {"socks", "socks5://user:pw@p:1080", "invalid proxy \"socks5://p:1080\": unsupported scheme \"socks5\""},
      {"https proxy", "https://p", "invalid proxy \"https://p\": unsupported scheme \"https\""},
      {"mistyped scheme", "htp://user:pw@p:1", "invalid proxy \"htp://p:1\": unsupported scheme \"htp\""},
      {"port not a number", "http://user:pw@p:80a", "invalid proxy \"http://p:80a\": invalid port \"80a\""},
      {"port zero", "p:0", "invalid proxy \"p:0\": invalid port \"0\""},
      {"port too large", "http://user:pw@127.0.0.1:99999",
       "invalid proxy \"http://127.0.0.1:99999\": invalid port \"99999\""},
      {"no host", "http://user:pw@:8080", "invalid proxy \"http://:8080\": no host"},
      {"bad escape", "http://u:s%zz@p", "invalid proxy \"http://p\": invalid percent escape in the credentials"},
      {"open bracket", "http://[::1:80", "invalid proxy \"http://[::1:80\": unterminated ["},
      {"leading space", " http://p:1", "invalid proxy \" http://p:1\": white space or a control character in it"},
      {"escape byte", "http://p:1\x1b", "invalid proxy \"http://p:1\\x1b\": white space or a control character in it"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    result<proxyServer> s = parseProxy(c.in);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message, c.want);
  }
}

TEST(ProxyCredentials, AreLeftOutOfTexts) {
  EXPECT_EQ(withoutCredentials("http://user:pw@h:1"), "http://h:1");
  EXPECT_EQ(withoutCredentials("user:pw@h:1"), "h:1");
  EXPECT_EQ(withoutCredentials("http://h:1/a@b"), "http://b");
  EXPECT_EQ(withoutCredentials("http://h:1"), "http://h:1");
  // The credentials end at the last "@", whatever the password holds; a
  // "://" starts them only after a scheme.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"user:pa://ss@h:1", "h:1"},
           {"user:pa://ss@w@h:1", "h:1"},
           {"http://user:pa://ss@h:1", "http://h:1"},
           {"HTTP+x.y-z://u:p@h:1", "HTTP+x.y-z://h:1"},
           {"1http://u:p@h:1", "h:1"},
           {"://u:p@h:1", "h:1"},
       }) {
    SCOPED_TRACE(in);
    EXPECT_EQ(withoutCredentials(in), want);
  }

  const std::vector<std::string> values = {"http://bob:s3cret@127.0.0.1:99999", "http://h:1",
                                           "eve:pa://ss@10.0.0.1:1"};
  struct Case {
    const char* name;
    std::string in, want;
  };
  // One case a line, as the table is read.
  // clang-format off
  const Case cases[] = {
      {"libcurl quoting the value", "Unsupported proxy syntax in 'http://bob:s3cret@127.0.0.1:99999'",
       "Unsupported proxy syntax in 'http://127.0.0.1:99999'"},
      {"twice", "x http://bob:s3cret@127.0.0.1:99999 y http://bob:s3cret@127.0.0.1:99999",
       "x http://127.0.0.1:99999 y http://127.0.0.1:99999"},
      {"credentials alone", "as bob:s3cret@ somewhere", "as  somewhere"},
      {"nothing to hide", "Could not resolve proxy: h", "Could not resolve proxy: h"},
      {"no scheme, \"://\" in the password", "Unsupported proxy syntax in 'eve:pa://ss@10.0.0.1:1'",
       "Unsupported proxy syntax in '10.0.0.1:1'"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hideProxyCredentials(c.in, values), c.want);
  }
}

}  // namespace
}  // namespace pelorn

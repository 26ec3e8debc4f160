#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/text.h"
#include "config/config.h"

namespace pelorn {
namespace {

struct Case {
  const char* name;
  const char* in;
  const char* want;
};

// At most one final dot goes, so "example.com.." becomes "example.com." and a lone "." becomes the
// empty string. Trimming is not done at this level; loadConfig's results show it happens for the
// values read there.
TEST(NormalizeDomain, RemovesOneDotAndLowercases) {
  const Case cases[] = {
      {"plain", "example.com", "example.com"},
      {"capitals and dot", "Example.COM.", "example.com"},
      {"two dots keep one", "example.com..", "example.com."},
      {"single dot", ".", ""},
      {"spaces are not trimmed", " example.com", " example.com"},
      {"non-ASCII lowercased",
       "B\xC3\x9C"
       "CHER.de",
       "b\xC3\xBC"
       "cher.de"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizeDomain(c.in), c.want);
  }
}

TEST(NormalizeHostname, RelativeToZone) {
  struct HostCase {
    const char* name;
    const char* host;
    const char* domain;
    const char* want;
  };
  // A host is lowercased, loses one final dot, and then loses the zone's name if that stands
  // behind a dot: "a.b.Example.com" gives "a.b", while "xexample.com" stays whole. With an empty
  // domain, "vpn.." loses its first dot as the final one and the second as the separator before an
  // empty zone, leaving "vpn".
  const HostCase cases[] = {
      {"apex sign", "@", "example.com", "@"},
      {"single dot", ".", "example.com", "@"},
      {"blank", "  ", "example.com", "@"},
      {"zone itself", "example.com", "example.com", "@"},
      {"zone itself, capitals and dot", "EXAMPLE.Com.", "example.com", "@"},
      {"relative, capitals", "VPN", "example.com", "vpn"},
      {"full name with final dot", "vpn.example.com.", "example.com", "vpn"},
      {"deeper name", "a.b.Example.com", "example.com", "a.b"},
      {"other name stays", "vpn.example.org.", "example.com", "vpn.example.org"},
      // The zone's name counts only as whole labels.
      {"suffix without a dot", "myexample.com", "example.com", "myexample.com"},
      {"x glued to the zone", "xexample.com", "example.com", "xexample.com"},
      // A domain that ended in two dots is stored with one of them.
      {"two-dot domain, host equal to DOMAIN", "example.com..", "example.com.", "example.com."},
      {"two-dot domain, host with one dot", "example.com.", "example.com.", "@"},
      {"empty domain: every host ends in it", "vpn", "", "vpn"},
      {"empty domain, host with two dots", "vpn..", "", "vpn"},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.name);
    const result<dnsName> got = normalizeHostname(c.host, c.domain);
    ASSERT_TRUE(got.has_value()) << got.error().Message;
    EXPECT_EQ(got->Given, c.want);
    // Both forms can share one expected value because the rows are pure ASCII; names whose forms
    // differ are covered through loadConfig.
    EXPECT_EQ(got->ASCII, c.want);
  }
}

TEST(ParseBoolEnv, FourWordsEachWayAndNothingElse) {
  for (const char* yes : {"1", "on", "yes", "true", "YES", " on ", "True", "\tTRUE\n"}) {
    SCOPED_TRACE(yes);
    EXPECT_EQ(parseBoolEnv(yes), true);
  }
  for (const char* no : {"", "  ", "0", "off", "no", "false", "FALSE", " Off\t"}) {
    SCOPED_TRACE(no);
    EXPECT_EQ(parseBoolEnv(no), false);
  }
  for (const char* neither :
       {"y", "n", "2", "maybe", "ture", "enabled", "tru e", "00", "\u00f6n"}) {
    SCOPED_TRACE(neither);
    EXPECT_EQ(parseBoolEnv(neither), std::nullopt);
  }
}

TEST(ParseLogLevel, NamesAndErrors) {
  struct LevelCase {
    const char* in;
    logLevel want;
  };
  for (const LevelCase& c : {LevelCase{"", logLevelWarn},
                             {"debug", logLevelDebug},
                             {"INFO", logLevelInfo},
                             {"warn", logLevelWarn},
                             {"Warning", logLevelWarn}}) {
    SCOPED_TRACE(c.in);
    auto [level, e] = parseLogLevel(c.in);
    EXPECT_EQ(level, c.want);
    EXPECT_FALSE(e.has_value());
  }
  auto [level, e] = parseLogLevel("Verbose");
  // The level is usable even beside an error: it falls back to warn, the same level an empty value
  // gives.
  EXPECT_EQ(level, logLevelWarn);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Message, "invalid LOG_LEVEL \"Verbose\" (allowed: debug, info, warn)");
}

TEST(Fqdn, ApexIsTheDomain) {
  config c;
  c.Domain = "example.com";
  c.Hostname = "@";
  EXPECT_EQ(c.fqdn(), "example.com");
  c.Hostname = "vpn";
  EXPECT_EQ(c.fqdn(), "vpn.example.com");
}

// loadConfig reads the process environment; each case sets all six variables.
class LoadConfig : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* n :
         {"HETZNER_TOKEN", "HETZNER_TOKEN_FILE", "CREDENTIALS_DIRECTORY", "HOSTNAME", "DOMAIN",
          "TTL", "LOG_LEVEL", "DRY_RUN", "PING_URL", "PING_FAIL_URL"}) {
      unsetenv(n);
    }
  }
  static void set(const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
};

TEST_F(LoadConfig, ChecksInOrder) {
  struct OrderCase {
    const char* name;
    std::map<std::string, std::string> vars;
    const char* want;
  };
  const std::map<std::string, std::string> valid = {
      {"HETZNER_TOKEN", "t"}, {"HOSTNAME", "vpn"}, {"DOMAIN", "example.com"}, {"TTL", "300"}};
  auto without = [&](const char* name) {
    auto v = valid;
    v.erase(name);
    return v;
  };
  auto with = [&](const char* name, const char* value) {
    auto v = valid;
    v[name] = value;
    return v;
  };
  const OrderCase cases[] = {
      {"nothing set", {}, "HETZNER_TOKEN is not set"},
      {"token blank, rest invalid",
       {{"HETZNER_TOKEN", " \t"}, {"TTL", "x"}, {"LOG_LEVEL", "x"}},
       "HETZNER_TOKEN is not set"},
      {"host", without("HOSTNAME"), "HOSTNAME is not set"},
      {"domain", without("DOMAIN"), "DOMAIN is not set"},
      {"ttl", without("TTL"), "TTL is not set"},
      {"ttl zero", with("TTL", "0"), "invalid TTL: \"0\""},
      {"ttl trimmed in message", with("TTL", " 300s "), "invalid TTL: \"300s\""},
      {"log level after ttl", with("LOG_LEVEL", "verbose"),
       "invalid LOG_LEVEL \"verbose\" (allowed: debug, info, warn)"},
      {"token and token file", with("HETZNER_TOKEN_FILE", "/run/secrets/token"),
       "HETZNER_TOKEN and HETZNER_TOKEN_FILE are both set"},
      {"dry run, trimmed in message", with("DRY_RUN", " maybe\t"),
       "invalid DRY_RUN \"maybe\" (allowed: true, false, 1, 0, yes, no, on, off)"},
      {"log level before dry run",
       {{"HETZNER_TOKEN", "t"},
        {"HOSTNAME", "vpn"},
        {"DOMAIN", "example.com"},
        {"TTL", "300"},
        {"LOG_LEVEL", "x"},
        {"DRY_RUN", "x"}},
       "invalid LOG_LEVEL \"x\" (allowed: debug, info, warn)"},
      {"dry run before ping URL",
       {{"HETZNER_TOKEN", "t"},
        {"HOSTNAME", "vpn"},
        {"DOMAIN", "example.com"},
        {"TTL", "300"},
        {"DRY_RUN", "ture"},
        {"PING_URL", "x"}},
       "invalid DRY_RUN \"ture\" (allowed: true, false, 1, 0, yes, no, on, off)"},
      {"ping URL, value not shown", with("PING_URL", "http://hc-ping.example/key"),
       "PING_URL is not an https:// URL"},
      {"ping failure URL", with("PING_FAIL_URL", "hc-ping.example/key/fail"),
       "PING_FAIL_URL is not an https:// URL"},
      // Names without an ASCII form come last, the host first.
      {"host without ASCII form", with("HOSTNAME", " a\u200db "),
       "HOSTNAME \"a\\u200db\" is not a valid international name: "
       "a joiner stands where it is not allowed"},
      {"domain without ASCII form", with("DOMAIN", "-m\u00fcnchen.de"),
       "DOMAIN \"-m\u00fcnchen.de\" is not a valid international name: "
       "a label has a hyphen where none is allowed"},
      {"host before domain",
       {{"HETZNER_TOKEN", "t"}, {"HOSTNAME", "-\u00fc"}, {"DOMAIN", "-\u00fc"}, {"TTL", "300"}},
       "HOSTNAME \"-\u00fc\" is not a valid international name: "
       "a label has a hyphen where none is allowed"},
      {"log level before names",
       {{"HETZNER_TOKEN", "t"},
        {"HOSTNAME", "-\u00fc"},
        {"DOMAIN", "example.com"},
        {"TTL", "300"},
        {"LOG_LEVEL", "x"}},
       "invalid LOG_LEVEL \"x\" (allowed: debug, info, warn)"},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    set(c.vars);
    result<config> got = loadConfig();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message, c.want);
  }
}

// A byte that is not UTF-8 can only reach the program through a byte-string
// environment; it is quoted, not passed on.
// Names must be UTF-8, checked after everything else, on the values as read.
TEST_F(LoadConfig, InvalidBytesAreQuoted) {
  struct BytesCase {
    std::map<std::string, std::string> vars;
    const char* want;
  };
  // The invalid level wins over the broken host name, and the host over the broken domain. The
  // host is quoted with its outer spaces, unlike a TTL, whose message shows the trimmed text. The
  // bytes ED A0 80 would encode a surrogate, U+D800, which UTF-8 does not allow, so they count as
  // invalid although they have the shape of a three-byte sequence.
  const BytesCase cases[] = {
      {{{"TTL", "3\xff"}}, "invalid TTL: \"3\\xff\""},
      {{{"LOG_LEVEL", "x"}, {"HOSTNAME", "h\xffme"}},
       "invalid LOG_LEVEL \"x\" (allowed: debug, info, warn)"},
      {{{"HOSTNAME", " h\xffme "}, {"DOMAIN", "\xc3x"}},
       "invalid HOSTNAME \" h\\xffme \" (not valid UTF-8)"},
      {{{"DOMAIN", "ex\xed\xa0\x80.com"}},
       "invalid DOMAIN \"ex\\xed\\xa0\\x80.com\" (not valid UTF-8)"},
  };
  for (const BytesCase& c : cases) {
    SCOPED_TRACE(c.want);
    // Each row starts from a complete valid set and overlays its own variables, so only those can
    // cause the error.
    clear();
    set({{"HETZNER_TOKEN", "t"}, {"HOSTNAME", "vpn"}, {"DOMAIN", "example.com"}, {"TTL", "300"}});
    set(c.vars);
    result<config> got = loadConfig();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message, c.want);
  }
  set({{"HOSTNAME", "h\u00f6me"}, {"DOMAIN", "b\u00fccher.example"}, {"TTL", "300"}});
  // The token is still the one set in the last pass of the loop; valid non-ASCII UTF-8 in both
  // names is accepted.
  EXPECT_TRUE(loadConfig().has_value());
}

TEST_F(LoadConfig, TTLGrammar) {
  struct TTLCase {
    const char* in;
    std::int64_t want;              // 0: rejected
    const char* message = nullptr;  // the whole message of a rejected one
  };
  const TTLCase cases[] = {
      {"300", 300},
      {"+300", 300},
      {"0300", 300},
      {" 300 ", 300},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0, "invalid TTL: \"9223372036854775808\""},
      {"0", 0, "invalid TTL: \"0\""},
      {"+0", 0, "invalid TTL: \"+0\""},
      {"-0", 0, "invalid TTL: \"-0\""},
      {"-5", 0, "invalid TTL: \"-5\""},
      {"+", 0, "invalid TTL: \"+\""},
      {"-", 0, "invalid TTL: \"-\""},
      {"300s", 0, "invalid TTL: \"300s\""},
      {"3e2", 0, "invalid TTL: \"3e2\""},
      {"3_00", 0, "invalid TTL: \"3_00\""},
      {"0x10", 0, "invalid TTL: \"0x10\""},
      {"3 00", 0, "invalid TTL: \"3 00\""},
      {"1.5", 0, "invalid TTL: \"1.5\""},
  };
  for (const TTLCase& c : cases) {
    SCOPED_TRACE(c.in);
    clear();
    set({{"HETZNER_TOKEN", "t"}, {"HOSTNAME", "vpn"}, {"DOMAIN", "example.com"}, {"TTL", c.in}});
    result<config> got = loadConfig();
    if (c.want == 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message, c.message);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message;
      EXPECT_EQ(got->TTL, c.want);
    }
  }
}

TEST_F(LoadConfig, PingURLsMustBeHTTPS) {
  const char* good[] = {"https://hc-ping.example/0f6e-aa", " https://hc-ping.example/k/fail ",
                        "HTTPS://push.example:8443/api/push/Ab12?status=up&msg=OK",
                        "https://[2001:db8::1]/k"};
  const char* bad[] = {"http://hc-ping.example/k",
                       "hc-ping.example/k",
                       "https://",
                       "https:///k",
                       "https://user:pw@hc-ping.example/k",
                       "https://hc-ping.example:0/k",
                       "https://hc-ping.example:x/k",
                       "https://hc-ping.example/a b",
                       "https://hc-ping.example/\x1b[2J",
                       "https://b\u00fccher.example/k",
                       "ftp://hc-ping.example/k"};
  for (const char* variable : {"PING_URL", "PING_FAIL_URL"}) {
    for (const char* url : good) {
      SCOPED_TRACE(url);
      clear();
      set({{"HETZNER_TOKEN", "t"}, {"HOSTNAME", "vpn"}, {"DOMAIN", "example.com"}, {"TTL", "300"}});
      set({{variable, url}});
      result<config> got = loadConfig();
      ASSERT_TRUE(got.has_value()) << got.error().Message;
      EXPECT_EQ(std::string_view(variable) == "PING_URL" ? got->PingURL : got->PingFailURL,
                trimSpace(url));
    }
    for (const char* url : bad) {
      SCOPED_TRACE(url);
      set({{variable, url}});
      result<config> got = loadConfig();
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message, std::string(variable) + " is not an https:// URL");
    }
  }
}

// A token file is read whole, bounded, and checked as the variable is; every
// fault is named with the path, never with what the file holds.
TEST_F(LoadConfig, TokenFromAFile) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "pelorn-token-test";
  std::filesystem::create_directories(dir);
  struct removeAtEnd {
    std::filesystem::path Dir;
    ~removeAtEnd() { std::filesystem::remove_all(Dir); }
  } cleanup{dir};
  auto file = [&](const char* name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  };
  struct FileCase {
    std::string path;
    std::string token;  // empty: refused
    const char* why = "";
  };
  const std::string longest(4096, 'k');
  const FileCase cases[] = {
      {file("plain", "file-token-1\n"), "file-token-1"},
      {file("spaced", " \t file-token-2 \r\n\n"), "file-token-2"},
      {file("longest", longest), longest},
      {file("too-large", longest + "k"), "", "larger than 4 KiB"},
      {file("empty", ""), "", "holds no token"},
      {file("blank", " \n\t\n"), "", "holds no token"},
      {(dir / "missing").string(), "", "no such file"},
      {(dir / "plain" / "below").string(), "", "no such file"},
      {dir.string(), "", "not a regular file"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.path);
    clear();
    set({{"HOSTNAME", "vpn"}, {"DOMAIN", "example.com"}, {"TTL", "300"}});
    set({{"HETZNER_TOKEN_FILE", c.path}});
    result<config> got = loadConfig();
    if (!c.token.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message;
      EXPECT_EQ(got->Token, c.token);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message,
                fmt::format("reading HETZNER_TOKEN_FILE {}: {}", quote(c.path), c.why));
    }
  }
  // A blank HETZNER_TOKEN is not set: the file is read.
  set({{"HETZNER_TOKEN", " "}, {"HETZNER_TOKEN_FILE", (dir / "plain").string()}});
  result<config> got = loadConfig();
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  EXPECT_EQ(got->Token, "file-token-1");
}

TEST_F(LoadConfig, NormalizesAndMakesLogger) {
  set({{"HETZNER_TOKEN", "  secret\t"},
       {"HOSTNAME", " VPN.Example.COM. "},
       {"DOMAIN", "Example.COM."},
       {"TTL", "60"},
       {"DRY_RUN", " yes "},
       {"LOG_LEVEL", " Info "}});
  result<config> got = loadConfig();
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  EXPECT_EQ(got->Token, "secret");
  // The spaces go first, then case and final dot, and " VPN.Example.COM. " is "vpn.example.com";
  // with the normalized domain taken off, "vpn" is left.
  EXPECT_EQ(got->Hostname, "vpn");
  EXPECT_EQ(got->Domain, "example.com");
  EXPECT_EQ(got->TTL, 60);
  EXPECT_TRUE(got->DryRun);
  EXPECT_EQ(got->LogLevel, logLevelInfo);
  ASSERT_TRUE(got->Logger);
  EXPECT_EQ(got->Logger->level, logLevelInfo);
  config copy = *got;
  // A copied config shares the logger of the original instead of making a second one.
  EXPECT_EQ(copy.Logger.get(), got->Logger.get());
}

// Requests carry the ASCII forms, messages the names as given.
TEST_F(LoadConfig, InternationalNamesInBothForms) {
  set({{"HETZNER_TOKEN", "t"},
       {"HOSTNAME", "B\u00fccher"},
       {"DOMAIN", "M\u00fcnchen.de"},
       {"TTL", "300"}});
  result<config> got = loadConfig();
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  EXPECT_EQ(got->Hostname, "b\u00fccher");
  // In this encoding the ASCII letters "bcher" come first, and "kva" after the last hyphen says
  // where the ü belongs.
  EXPECT_EQ(got->HostnameASCII, "xn--bcher-kva");
  EXPECT_EQ(got->Domain, "m\u00fcnchen.de");
  EXPECT_EQ(got->DomainASCII, "xn--mnchen-3ya.de");
  EXPECT_EQ(got->fqdn(), "b\u00fccher.m\u00fcnchen.de");

  // A domain that ended in two dots keeps one in both forms, and is
  // compared with the host without it.
  set({{"HOSTNAME", "xn--mnchen-3ya.de."}, {"DOMAIN", "M\u00fcnchen.de.."}});
  // Token and TTL remain from the first set call. The host is given in its ASCII form and the
  // domain in Unicode, yet they are recognized as the same zone, which makes the host the apex.
  got = loadConfig();
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  EXPECT_EQ(got->Domain, "m\u00fcnchen.de.");
  EXPECT_EQ(got->DomainASCII, "xn--mnchen-3ya.de.");
  EXPECT_EQ(got->Hostname, "@");
  EXPECT_EQ(got->HostnameASCII, "@");
}

TEST_F(LoadConfig, DomainOfOneDotIsEmpty) {
  set({{"HETZNER_TOKEN", "t"}, {"HOSTNAME", "vpn"}, {"DOMAIN", "."}, {"TTL", "1"}});
  // A single dot counts as a value, so DOMAIN is not reported as unset even though nothing is left
  // of it after normalizing.
  result<config> got = loadConfig();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Domain, "");
  EXPECT_EQ(got->Hostname, "vpn");
}

// A host name a runtime generated is refused only when HOSTNAME is that very
// name, the program runs where such names are made, and the name has the
// generated form; a name the user chose always passes.
TEST(CheckContainerHostname, RefusesOnlyGeneratedNames) {
  const std::string id12 = "3f4e5d6c7b8a";
  const std::string id64(64, 'e');
  const std::string pod = "ddns-29012345-x7k2p";
  const hostFacts docker{true, false, id12};
  struct GuardCase {
    const char* name;
    std::string host;
    hostFacts facts;
    const char* want;  // nullptr: accepted
  };
  const GuardCase cases[] = {
      {"short container id", id12, docker,
       "HOSTNAME is the container's generated host name \"3f4e5d6c7b8a\": set HOSTNAME to the "
       "name to update"},
      {"full container id",
       id64,
       {true, false, id64},
       "HOSTNAME is the container's generated host name "
       "\"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\": set HOSTNAME to the "
       "name to update"},
      {"Job pod under Kubernetes",
       pod,
       {false, true, pod},
       "HOSTNAME is the Kubernetes pod's generated host name \"ddns-29012345-x7k2p\": set "
       "HOSTNAME to the name to update"},
      {"Job pod, dotted name",
       "a.b-c-1-00000",
       {true, true, "a.b-c-1-00000"},
       "HOSTNAME is the Kubernetes pod's generated host name \"a.b-c-1-00000\": set HOSTNAME to "
       "the name to update"},
      {"chosen name, also the container's host name", "vpn", {true, true, "vpn"}, nullptr},
      {"id, but not the kernel's host name", id12, {true, false, "vpn"}, nullptr},
      {"id, not in a container", id12, {false, false, id12}, nullptr},
      {"id under Kubernetes only", id12, {false, true, id12}, nullptr},
      {"pod name outside Kubernetes", pod, {true, false, pod}, nullptr},
      {"11 hex digits", "3f4e5d6c7b8", {true, false, "3f4e5d6c7b8"}, nullptr},
      {"capital hex digits", "3F4E5D6C7B8A", {true, false, "3F4E5D6C7B8A"}, nullptr},
      {"not hex", "3f4e5d6c7b8g", {true, false, "3f4e5d6c7b8g"}, nullptr},
      {"pod name without digits", "ddns-x-x7k2p", {false, true, "ddns-x-x7k2p"}, nullptr},
      {"pod suffix of four", "ddns-1-x7k2", {false, true, "ddns-1-x7k2"}, nullptr},
      {"pod name without job name", "-1-x7k2p", {false, true, "-1-x7k2p"}, nullptr},
      {"pod name with capitals", "DDNS-1-x7k2p", {false, true, "DDNS-1-x7k2p"}, nullptr},
      {"no kernel host name", "", {true, true, ""}, nullptr},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<error> got = checkContainerHostname(c.host, c.facts);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << got->Message;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->Message, c.want);
    }
  }
}

}  // namespace
}  // namespace pelorn

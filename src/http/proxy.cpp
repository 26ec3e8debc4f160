#include "http/proxy.h"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <optional>

#include "base/ip.h"
#include "base/limits.h"
#include "base/text.h"
#include "base/url.h"

namespace pelorn {
namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return asciiLower(c); });
  return out;
}

bool equalAsciiFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

// The first variable of names that is set, with its value.
proxyChoice firstSet(const envLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string value = env(name);
    if (!value.empty()) return {name, std::move(value)};
  }
  return {};
}

// The number atoi reads at the start of s; anything out of int's range is
// returned as 33, which matches nothing.
unsigned prefixBits(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  unsigned long long n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    n = n * 10 + static_cast<unsigned>(s[i] - '0');
    if (n > 32) return 33;
  }
  if (negative && n != 0) return 33;
  return static_cast<unsigned>(n);
}

bool matchesIPv4(std::uint32_t host, std::string_view entry) {
  if (entry.size() >= limits::noProxyNetwork) return false;
  unsigned bits = 0;
  if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    bits = prefixBits(entry.substr(slash + 1));
    entry = entry.substr(0, slash);
  }
  if (bits > 32) return false;
  std::optional<std::uint32_t> network = ipv4Value(entry);
  if (!network) return false;
  if (bits == 0 || bits == 32) return host == *network;
  std::uint32_t mask = 0xFFFFFFFFu << (32 - bits);
  return ((host ^ *network) & mask) == 0;
}

bool matchesName(std::string_view name, std::string_view entry) {
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.size() == name.size()) return equalAsciiFold(entry, name);
  if (entry.size() > name.size()) return false;
  return name[name.size() - entry.size() - 1] == '.' &&
         equalAsciiFold(entry, name.substr(name.size() - entry.size()));
}

bool noProxyMatches(std::string_view noProxy, std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty() || noProxy.empty()) return false;
  if (noProxy == "*") return true;
  std::optional<std::uint32_t> ipv4 = ipv4Value(host);
  if (!ipv4 && host.ends_with('.')) host.remove_suffix(1);
  auto separator = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
  std::size_t i = 0;
  while (i < noProxy.size()) {
    while (i < noProxy.size() && separator(noProxy[i])) ++i;
    std::size_t start = i;
    while (i < noProxy.size() && !separator(noProxy[i])) ++i;
    std::string_view entry = noProxy.substr(start, i - start);
    if (entry.empty()) continue;
    if (ipv4 ? matchesIPv4(*ipv4, entry) : matchesName(host, entry)) return true;
  }
  return false;
}

// Where the credentials of a proxy value are: after "scheme://" (or from
// the start) up to and including the last "@". Everything up to the last
// "@" counts, so a password with an unescaped "/" or "@" is still hidden.
struct credentialSpan {
  std::size_t Start = 0;
  std::size_t End = 0;  // past the "@"; equal to Start when there are none
};

// A URL scheme: a letter, then letters, digits, "+", "-" and ".".
bool isScheme(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// "://" starts the credentials only after a scheme: in "user:pa://ss@host"
// it is part of the password.
credentialSpan credentialsOf(std::string_view value) {
  std::size_t sep = value.find("://");
  std::size_t start = sep != std::string_view::npos && isScheme(value.substr(0, sep)) ? sep + 3 : 0;
  std::size_t at = value.rfind('@');
  if (at == std::string_view::npos || at < start) return {start, start};
  return {start, at + 1};
}

}  // namespace

std::string proxySettings::operator()(const char* name) const {
  for (const auto& [n, value] : Values) {
    if (n == name) return value;
  }
  return {};
}

proxySettings readProxySettings(const envLookup& env) {
  proxySettings settings;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    std::string value = env(name);
    if (!value.empty()) settings.Values.emplace_back(name, std::move(value));
  }
  return settings;
}

std::vector<std::string> proxyValues(const proxySettings& settings) {
  std::vector<std::string> values;
  for (const auto& [name, value] : settings.Values) {
    if (!equalFold(name, "no_proxy")) values.push_back(value);
  }
  return values;
}

bool proxyVariablesSet(const envLookup& env) {
  return !firstSet(env, {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY",
                         "no_proxy", "NO_PROXY"})
              .Variable.empty();
}

proxyChoice chooseProxy(const envLookup& env, bool https, std::string_view host) {
  if (noProxyMatches(firstSet(env, {"no_proxy", "NO_PROXY"}).Value, host)) return {};
  if (https) return firstSet(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  return firstSet(env, {"http_proxy", "all_proxy", "ALL_PROXY"});
}

std::string withoutCredentials(std::string_view proxyValue) {
  credentialSpan c = credentialsOf(proxyValue);
  std::string out(proxyValue.substr(0, c.Start));
  out += proxyValue.substr(c.End);
  return out;
}

proxyLogin splitProxyLogin(std::string_view proxyValue) {
  proxyLogin login{withoutCredentials(proxyValue), false, {}, {}};
  credentialSpan c = credentialsOf(proxyValue);
  if (c.End == c.Start) return login;
  login.HasCredentials = true;
  std::string_view userinfo = proxyValue.substr(c.Start, c.End - c.Start - 1);
  std::size_t colon = userinfo.find(':');
  std::string_view user = userinfo.substr(0, colon);
  std::string_view password =
      colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
  result<std::string> decodedUser = percentDecode(user);
  result<std::string> decodedPassword = percentDecode(password);
  login.User = decodedUser ? std::move(*decodedUser) : std::string(user);
  login.Password = decodedPassword ? std::move(*decodedPassword) : std::string(password);
  return login;
}

std::vector<secret> proxySecrets(std::span<const std::string> proxyValues) {
  std::vector<secret> out;
  for (const std::string& value : proxyValues) {
    credentialSpan c = credentialsOf(value);
    if (c.End == c.Start) continue;
    std::string_view userinfo = std::string_view(value).substr(c.Start, c.End - c.Start - 1);
    std::size_t colon = userinfo.find(':');
    std::string_view user = userinfo.substr(0, colon);
    std::string_view password =
        colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
    for (auto [text, label] :
         {std::pair{user, "[proxy user]"}, std::pair{password, "[proxy password]"}}) {
      if (text.empty()) continue;
      out.push_back({std::string(text), label});
      if (result<std::string> decoded = percentDecode(text); decoded && *decoded != text) {
        out.push_back({std::move(*decoded), label});
      }
    }
  }
  return out;
}

std::string hideProxyCredentials(std::string text, std::span<const std::string> proxyValues) {
  auto replaceAll = [&](std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
      text.replace(at, what.size(), with);
    }
  };
  for (const std::string& value : proxyValues) {
    credentialSpan c = credentialsOf(value);
    if (c.End == c.Start) continue;
    replaceAll(value, withoutCredentials(value));
    replaceAll(std::string_view(value).substr(c.Start, c.End - c.Start), "");
  }
  return text;
}

result<proxyServer> parseProxy(std::string_view value) {
  auto fail = [&](std::string_view why) {
    return err(fmt::format("invalid proxy {}: {}", quote(withoutCredentials(value)), why));
  };
  if (std::any_of(value.begin(), value.end(),
                  [](unsigned char c) { return c <= 0x20 || c == 0x7F; })) {
    return fail("white space or a control character in it");
  }
  credentialSpan c = credentialsOf(value);
  if (c.Start != 0) {
    std::string scheme = asciiLower(value.substr(0, c.Start - 3));
    if (scheme != "http") return fail(fmt::format("unsupported scheme {}", quote(scheme)));
  }
  proxyServer server;
  if (c.End != c.Start) {
    std::string_view userinfo = value.substr(c.Start, c.End - c.Start - 1);
    std::size_t colon = userinfo.find(':');
    result<std::string> user = percentDecode(userinfo.substr(0, colon));
    result<std::string> password = percentDecode(
        colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1));
    if (!user || !password) return fail("invalid percent escape in the credentials");
    server.User = std::move(*user);
    server.Password = std::move(*password);
  }
  std::string_view authority = value.substr(c.End);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.starts_with('[') && authority.find(']') == std::string_view::npos) {
    return fail("unterminated [");
  }
  std::optional<hostPort> address = splitHostPort(authority);
  if (!address) return fail("invalid address");
  if (address->Host.empty() || address->Host == "[]") return fail("no host");
  server.Host = asciiLower(address->Host);
  server.Port = 1080;
  if (!address->Port.empty()) {
    std::optional<int> port = parsePort(address->Port);
    if (!port) return fail(fmt::format("invalid port {}", quote(address->Port)));
    server.Port = *port;
  }
  return server;
}

}  // namespace pelorn

/*
 * Turns the three proxy values into settings, then decides for each request whether a proxy
 * applies. proxyFromValues parses both servers through parseProxy and reduces the bypass list to
 * bare lowercase names. proxyFor lowercases the request host and strips its brackets in the same
 * way, so plain byte comparison is enough there. The environment is not read here; the caller
 * passes the values in.
 */
#include "platform/proxy.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"

namespace pelorn {
namespace {

// Changes only A to Z, whatever the locale; bytes above 0x7F stay as they are.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Has three outcomes: an error, an empty optional for a blank value, or a filled server. The
// variable name serves only as the error prefix.
result<std::optional<proxyServer>> parseProxy(std::string_view value, std::string_view variable) {
  auto fail = [&](std::string_view why) { return err(fmt::format("{}: {}", variable, why)); };
  value = trimSpace(value);
  if (value.empty()) return std::optional<proxyServer>();
  if (std::size_t sep = value.find("://"); sep != std::string_view::npos) {
    std::string scheme = asciiLower(value.substr(0, sep));
    if (scheme != "http") {
      return fail(fmt::format("unsupported proxy scheme {}", quote(scheme)));
    }
    value.remove_prefix(sep + 3);
  }
  // Without a slash, find gives npos and substr keeps everything. The cut comes before the
  // credentials are split off, so a slash in a password has to be written as %2F.
  value = value.substr(0, value.find('/'));

  proxyServer server;
  // The last @ ends the credentials: "u:p@q@host:80" gives user u, password p@q and leaves
  // "host:80".
  if (std::size_t at = value.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = value.substr(0, at);
    std::size_t colon = userinfo.find(':');
    result<std::string> user = percentDecode(userinfo.substr(0, colon));
    // The npos test matters: npos + 1 wraps to 0, which would make the whole user name the
    // password as well.
    result<std::string> password = percentDecode(
        colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1));
    if (!user || !password) return fail("invalid percent escape in the proxy credentials");
    server.User = std::move(*user);
    server.Password = std::move(*password);
    value.remove_prefix(at + 1);
  }

  if (value.starts_with('[') && value.find(']') == std::string_view::npos) {
    return fail("unterminated [ in the proxy address");
  }
  std::optional<hostPort> address = splitHostPort(value);
  if (!address) return fail("invalid proxy address");
  if (address->Host.empty() || address->Host == "[]") return fail("the proxy address has no host");
  server.Host = asciiLower(address->Host);
  if (!address->Port.empty()) {
    std::optional<int> port = parsePort(address->Port);
    if (!port) return fail(fmt::format("invalid proxy port {}", quote(address->Port)));
    server.Port = *port;
  }
  return std::optional<proxyServer>(std::move(server));
}

}  // namespace

result<proxySettings> proxyFromValues(std::string_view httpsProxy, std::string_view httpProxy,
                                      std::string_view noProxy) {
  proxySettings settings;
  result<std::optional<proxyServer>> https = parseProxy(httpsProxy, "HTTPS_PROXY");
  if (!https) return std::unexpected(https.error());
  result<std::optional<proxyServer>> http = parseProxy(httpProxy, "HTTP_PROXY");
  if (!http) return std::unexpected(http.error());
  // NO_PROXY alone is enough to set this; a value of white space only counts as unset.
  settings.FromEnvironment = !trimSpace(httpsProxy).empty() || !trimSpace(httpProxy).empty() ||
                             !trimSpace(noProxy).empty();
  settings.Https = std::move(*https);
  settings.Http = std::move(*http);

  // Entries are separated by commas; white space around them is no part of them.
  while (!noProxy.empty()) {
    std::size_t comma = noProxy.find(',');
    std::string entry = asciiLower(trimSpace(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    // A lone * overrides the whole list: names gathered so far are dropped and later entries are
    // not read.
    if (entry == "*") {
      settings.BypassAll = true;
      settings.Bypass.clear();
      break;
    }
    std::string_view name = entry;
    // "*.example.com" and ".example.com" both become "example.com", and "[::1]" becomes "::1".
    if (name.starts_with("*.")) name.remove_prefix(2);
    while (name.starts_with('.')) name.remove_prefix(1);
    if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
    if (!name.empty()) settings.Bypass.emplace_back(name);
  }
  return settings;
}

// The pointer refers into settings, which must outlive its use and stay unchanged meanwhile.
const proxyServer* proxyFor(const proxySettings& settings, bool https, std::string_view host) {
  const std::optional<proxyServer>& server = https ? settings.Https : settings.Http;
  if (!server || settings.BypassAll) return nullptr;
  std::string name = asciiLower(host);
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  while (name.ends_with('.')) name.pop_back();
  for (const std::string& entry : settings.Bypass) {
    if (name == entry) return nullptr;
    // The match must begin at a label boundary. For the entry "example.com", "api.example.com" has
    // a dot at index 15 - 11 - 1 = 3 and goes direct; "badexample.com" has "d" at index 2 and does
    // not. The strict size test keeps that index from wrapping below zero.
    if (name.size() > entry.size() && name.ends_with(entry) &&
        name[name.size() - entry.size() - 1] == '.') {
      return nullptr;
    }
  }
  return &*server;
}

}  // namespace pelorn

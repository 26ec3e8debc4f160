#include "platform/proxy.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace pelorn {
namespace {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

result<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = hi >= 0 ? hexValue(s[i + 2]) : -1;
    if (lo < 0) return err("invalid percent escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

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
  value = value.substr(0, value.find('/'));

  proxyServer server;
  if (std::size_t at = value.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = value.substr(0, at);
    std::size_t colon = userinfo.find(':');
    result<std::string> user = percentDecode(userinfo.substr(0, colon));
    result<std::string> password = percentDecode(
        colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1));
    if (!user || !password) return fail("invalid percent escape in the proxy credentials");
    server.User = std::move(*user);
    server.Password = std::move(*password);
    value.remove_prefix(at + 1);
  }

  std::string_view host = value, port;
  if (value.starts_with('[')) {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos) return fail("unterminated [ in the proxy address");
    host = value.substr(0, close + 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return fail("invalid proxy address");
    if (!rest.empty()) port = rest.substr(1);
  } else if (std::size_t colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return fail("the proxy address has no host");
  server.Host = asciiLower(host);
  if (!port.empty()) {
    int n = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || n > 65535) return fail(fmt::format("invalid proxy port {}", quote(port)));
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return fail(fmt::format("invalid proxy port {}", quote(port)));
    server.Port = n;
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
  settings.FromEnvironment = !trimSpace(httpsProxy).empty() || !trimSpace(httpProxy).empty() ||
                             !trimSpace(noProxy).empty();
  settings.Https = std::move(*https);
  settings.Http = std::move(*http);

  // Entries are separated by commas; white space around them is no part of them.
  while (!noProxy.empty()) {
    std::size_t comma = noProxy.find(',');
    std::string entry = asciiLower(trimSpace(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry == "*") {
      settings.BypassAll = true;
      settings.Bypass.clear();
      break;
    }
    std::string_view name = entry;
    if (name.starts_with("*.")) name.remove_prefix(2);
    while (name.starts_with('.')) name.remove_prefix(1);
    if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
    if (!name.empty()) settings.Bypass.emplace_back(name);
  }
  return settings;
}

const proxyServer* proxyFor(const proxySettings& settings, bool https, std::string_view host) {
  const std::optional<proxyServer>& server = https ? settings.Https : settings.Http;
  if (!server || settings.BypassAll) return nullptr;
  std::string name = asciiLower(host);
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  while (name.ends_with('.')) name.pop_back();
  for (const std::string& entry : settings.Bypass) {
    if (name == entry) return nullptr;
    if (name.size() > entry.size() && name.ends_with(entry) &&
        name[name.size() - entry.size() - 1] == '.') {
      return nullptr;
    }
  }
  return &*server;
}

}  // namespace pelorn

#pragma once
// Proxy settings from the proxy variables, for HTTP stacks that take them
// as separate values (a proxy host and port, a bypass list) rather than
// reading the environment themselves.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorn {

struct proxyServer {
  std::string Host;  // name, IPv4 text or [IPv6]
  int Port = 0;      // 0: the HTTP stack's default
  std::string User;  // percent-decoded, empty when none
  std::string Password;
};

struct proxySettings {
  bool FromEnvironment = false;      // any of the three variables is set
  std::optional<proxyServer> Https;  // for https:// URLs
  std::optional<proxyServer> Http;   // for http:// URLs
  bool BypassAll = false;            // NO_PROXY is "*"
  // Host names and addresses that go direct, lowercase, without a leading
  // "." or "*." and without brackets: each one stands for itself and every
  // name below it.
  std::vector<std::string> Bypass;
};

// Reads the values of HTTPS_PROXY, HTTP_PROXY and NO_PROXY (empty when
// unset). A proxy is written "host[:port]" or "http://[user[:password]@]host[:port][/]".
// Error texts name the variable and never hold a password.
result<proxySettings> proxyFromValues(std::string_view httpsProxy, std::string_view httpProxy,
                                      std::string_view noProxy);

// The proxy for a request to host (a name, an IPv4 text or an [IPv6]
// text), or none when the request goes direct.
const proxyServer* proxyFor(const proxySettings& settings, bool https, std::string_view host);

}  // namespace pelorn

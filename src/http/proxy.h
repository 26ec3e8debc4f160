#pragma once
// The proxy variables, read once when the client is made and applied by
// the rules libcurl 7.88 applies to them: each transport hands its library
// the proxy of each request (WinHTTP as separate values, a host and a
// port), and neither library reads the environment itself; and the hiding
// of proxy credentials in every text about a request.
//
// Which variable names the proxy of a request to scheme://host:
//   1. NO_PROXY is no_proxy, or NO_PROXY when no_proxy is unset. When it
//      matches the host (below), the request goes direct.
//   2. Otherwise the proxy is <scheme>_proxy in lower case (https_proxy,
//      http_proxy); for https only, then the upper-case HTTPS_PROXY
//      (HTTP_PROXY is never read: a CGI program gets it from a request
//      header); then all_proxy, then ALL_PROXY. None of them set: direct.
//   A variable set to the empty text counts as unset everywhere. Values are
//   used as they are: no white space is trimmed.
// How NO_PROXY matches a host (the host without brackets):
//   - the value "*" alone matches every host; a "*" among other entries is
//     an ordinary entry and matches nothing;
//   - entries are separated by commas, spaces and tabs, empty ones ignored;
//   - an IPv4 host (dotted decimal) matches an entry that is the same IPv4
//     address, or an IPv4 network "a.b.c.d/bits" with bits 1 to 32 ("/0" or
//     a prefix that is not a number counts as 32; more than 32 matches
//     nothing);
//   - any other host, IPv6 literals included, is compared as a name,
//     ignoring ASCII case and one trailing dot on host and entry, and one
//     leading dot on the entry: it matches an entry that equals it or that
//     it ends with right after a dot ("example.com" and ".example.com"
//     match "api.example.com", not "myexample.com"); "*.example.com" is no
//     pattern and matches nothing.
// Windows reads environment variable names ignoring case, so there
// https_proxy and HTTPS_PROXY (and http_proxy and HTTP_PROXY) are one
// variable each.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/secrets.h"

namespace pelorn {

// A variable's value by its name; unset reads as the empty text.
using envLookup = std::function<std::string(const char* name)>;

// The proxy variables the rules above read, and HTTP_PROXY (whose
// credentials no message may show either), as read once, when the client
// is made; lookup reads them as the environment was then.
struct proxySettings {
  std::vector<std::pair<std::string, std::string>> Values;  // name, value; set ones only
  std::string operator()(const char* name) const;
};
proxySettings readProxySettings(const envLookup& env);

// The values of the variables that name a proxy, whose credentials no
// message may show.
std::vector<std::string> proxyValues(const proxySettings& settings);

// True when any variable that the rules above read is set.
bool proxyVariablesSet(const envLookup& env);

// The proxy variable that applies to a request to host (a name, an IPv4
// text or an [IPv6] text), and its value; both empty when the request goes
// direct.
struct proxyChoice {
  std::string Variable;
  std::string Value;
};
proxyChoice chooseProxy(const envLookup& env, bool https, std::string_view host);

// An HTTP proxy as "[http://][user[:password]@]host[:port][/...]"; the
// port is 1080 when not given, as with libcurl.
struct proxyServer {
  std::string Host;  // name, IPv4 text or [IPv6], lowercase
  int Port = 0;
  std::string User;  // percent-decoded, empty when none
  std::string Password;
};
// Error texts name the proxy without its credentials.
result<proxyServer> parseProxy(std::string_view value);

// The proxy value with its user name and password left out:
// "http://user:secret@host:3128" becomes "http://host:3128".
std::string withoutCredentials(std::string_view proxyValue);

// A proxy value taken apart at its credentials (see withoutCredentials):
// the value without them, and the user name and password, percent-decoded
// (as written where they do not decode).
struct proxyLogin {
  std::string Address;
  bool HasCredentials = false;
  std::string User;
  std::string Password;
};
proxyLogin splitProxyLogin(std::string_view proxyValue);

// The user names and passwords of the proxy values, as written and
// percent-decoded, for hideSecrets.
std::vector<secret> proxySecrets(std::span<const std::string> proxyValues);

// The text with each proxy value in it replaced by the value without its
// credentials, and any credential still left in it removed.
std::string hideProxyCredentials(std::string text, std::span<const std::string> proxyValues);

}  // namespace pelorn

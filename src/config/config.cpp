#include "config/config.h"

#include <algorithm>

#include "base/idna.h"
#include "base/limits.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/host.h"

namespace pelorn {
namespace {

std::string_view withoutTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Trimmed, one trailing dot removed, lowercased; "@" for the apex.
std::string givenHost(std::string_view host) {
  host = withoutTrailingDot(trimSpace(host));
  if (host.empty() || host == "@") return "@";
  return toLowerSimple(host);
}

// The first count labels of name (count > 0).
std::string firstLabels(std::string_view name, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t from = 0; count > 0; --count, from = end + 1) {
    end = name.find('.', from);
    if (end == std::string_view::npos) return std::string(name);
  }
  return std::string(name.substr(0, end));
}

// The host reduced to its part inside the zone, decided on the ASCII forms:
// a host given in one form is inside a zone given in the other. The zone's
// name is removed only where it is the whole host or follows a dot:
// "myexample.com" in zone "example.com" is a name of its own. Both forms
// have the same labels, so the given form is cut after as many.
dnsName relativeHost(dnsName host, std::string_view zoneASCII) {
  if (host.ASCII == "@" || host.ASCII == zoneASCII) return {"@", "@"};
  if (host.ASCII.size() > zoneASCII.size() && host.ASCII.ends_with(zoneASCII)) {
    std::string_view rest(host.ASCII.data(), host.ASCII.size() - zoneASCII.size());
    if (zoneASCII.empty() || rest.back() == '.') {
      rest = withoutTrailingDot(rest);
      if (rest.empty()) return {"@", "@"};
      const auto labels = static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '.')) + 1;
      return {firstLabels(host.Given, labels), std::string(rest)};
    }
  }
  return host;
}

std::unexpected<error> notInternational(std::string_view variable, std::string_view value,
                                        const error& reason) {
  return err(
      fmt::format("{} {} is not a valid international name: {}", variable, quoted{value}, reason));
}

bool isLowerHex(std::string_view s) {
  for (char ch : s) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

bool isLowerAlnum(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); }

// The container id a runtime (Docker, Podman) gives as host name: the short
// or the full form.
bool isContainerId(std::string_view s) {
  return (s.size() == 12 || s.size() == 64) && isLowerHex(s);
}

// The name of a Job's pod: <job>-<digits>-<5 letters or digits>, where a
// CronJob names its Jobs <cronjob>-<scheduled minute>.
bool isJobPodName(std::string_view s) {
  constexpr std::size_t suffix = 5;
  if (s.size() < suffix + 1) return false;
  for (char ch : s.substr(s.size() - suffix)) {
    if (!isLowerAlnum(ch)) return false;
  }
  s.remove_suffix(suffix);
  if (s.back() != '-') return false;
  s.remove_suffix(1);
  std::size_t digits = 0;
  while (digits < s.size() && s[s.size() - 1 - digits] >= '0' && s[s.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || digits + 2 > s.size() || s[s.size() - 1 - digits] != '-') return false;
  s.remove_suffix(digits + 1);
  for (char ch : s) {
    if (!isLowerAlnum(ch) && ch != '-' && ch != '.') return false;
  }
  return true;
}

// The token: HETZNER_TOKEN, else the content of the file HETZNER_TOKEN_FILE
// names, else the systemd credential hetzner-token; a file's is trimmed and
// checked as the variable's is.
result<std::string> loadToken() {
  std::string token(trimSpace(getEnv("HETZNER_TOKEN")));
  std::string path(trimSpace(getEnv("HETZNER_TOKEN_FILE")));
  if (!token.empty()) {
    if (!path.empty()) return err("HETZNER_TOKEN and HETZNER_TOKEN_FILE are both set");
    return token;
  }
  std::string_view from = "HETZNER_TOKEN_FILE";
  if (path.empty()) {
    path = credentialPath("hetzner-token");
    from = "the systemd credential";
  }
  if (path.empty()) return err("HETZNER_TOKEN is not set");
  result<std::string> content = readSmallFile(path, limits::tokenFile);
  if (content) {
    token = trimSpace(*content);
    if (!token.empty()) return token;
    content = err("holds no token");
  }
  return err(fmt::format("reading {} {}: {}", from, quoted{path}, content.error()));
}

// An absolute https URL a request can be sent to as it is: ASCII without
// white space or control bytes, a host, a valid port when one is given, and
// no user name or password (which no message could show).
bool isHTTPSURL(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c >= 0x7F; })) {
    return false;
  }
  result<urlParts> parts = parseURL(url);
  if (!parts || parts->Scheme != "https" || parts->Authority.find('@') != std::string::npos) {
    return false;
  }
  std::optional<hostPort> address = splitHostPort(parts->Authority);
  return address && !address->Host.empty() && (address->Port.empty() || parsePort(address->Port));
}

// PING_URL or PING_FAIL_URL, trimmed; empty when unset.
result<std::string> loadPingURL(const char* variable) {
  std::string url(trimSpace(getEnv(variable)));
  if (!url.empty() && !isHTTPSURL(url)) {
    return err(fmt::format("{} is not an https:// URL", variable));
  }
  return url;
}

}  // namespace

hostFacts currentHostFacts() {
  hostFacts f;
  f.InContainer =
      pathExists("/run/.containerenv") || pathExists("/.dockerenv") || !getEnv("container").empty();
  f.InKubernetes = !getEnv("KUBERNETES_SERVICE_HOST").empty();
  f.KernelHostName = kernelHostName();
  return f;
}

std::optional<error> checkContainerHostname(std::string_view host, const hostFacts& facts) {
  // A name the user set, even one equal to the container's host name, has
  // neither form.
  if (host.empty() || host != facts.KernelHostName) return std::nullopt;
  const char* whose = nullptr;
  if (facts.InContainer && isContainerId(host)) {
    whose = "the container's";
  } else if (facts.InKubernetes && isJobPodName(host)) {
    whose = "the Kubernetes pod's";
  } else {
    return std::nullopt;
  }
  return makeError(
      fmt::format("HOSTNAME is {} generated host name {}: set HOSTNAME to the name "
                  "to update",
                  whose, quoted{host}));
}

std::string config::fqdn() const {
  if (Hostname == "@") return Domain;
  return Hostname + "." + Domain;
}

std::string normalizeDomain(std::string_view domain) {
  return toLowerSimple(withoutTrailingDot(domain));
}

result<dnsName> normalizeHostname(std::string_view host, std::string_view domain) {
  const std::string given = givenHost(host);
  if (given == "@") return dnsName{"@", "@"};
  result<std::string> ascii = toASCIIName(given);
  if (!ascii) return std::unexpected(ascii.error());
  result<std::string> zoneASCII = toASCIIName(normalizeDomain(domain));
  if (!zoneASCII) return std::unexpected(zoneASCII.error());
  return relativeHost({given, std::move(*ascii)}, *zoneASCII);
}

std::optional<bool> parseBoolEnv(std::string_view value) {
  const std::string v = toLowerSimple(trimSpace(value));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v.empty() || v == "0" || v == "off" || v == "no" || v == "false") return false;
  return std::nullopt;
}

std::pair<logLevel, std::optional<error>> parseLogLevel(std::string_view text) {
  if (text.empty()) return {logLevelWarn, std::nullopt};
  const std::string v = toLowerSimple(text);
  if (v == "debug") return {logLevelDebug, std::nullopt};
  if (v == "info") return {logLevelInfo, std::nullopt};
  if (v == "warn" || v == "warning") return {logLevelWarn, std::nullopt};
  return {logLevelWarn, makeError(fmt::format("invalid LOG_LEVEL {} (allowed: debug, info, warn)",
                                              quoted{text}))};
}

result<config> loadConfig() {
  config c;
  result<std::string> token = loadToken();
  if (!token) return std::unexpected(token.error());
  c.Token = std::move(*token);

  const std::string hostRaw = getEnv("HOSTNAME");
  const std::string_view host = trimSpace(hostRaw);
  if (host.empty()) return err("HOSTNAME is not set");

  const std::string domainRaw = getEnv("DOMAIN");
  const std::string_view domain = trimSpace(domainRaw);
  if (domain.empty()) return err("DOMAIN is not set");
  c.Domain = normalizeDomain(domain);

  const std::string ttlRaw = getEnv("TTL");
  const std::string_view ttlText = trimSpace(ttlRaw);
  if (ttlText.empty()) return err("TTL is not set");
  const std::optional<std::int64_t> ttl = parseInt64(ttlText);
  if (!ttl || *ttl <= 0) return err(fmt::format("invalid TTL: {}", quoted{ttlText}));
  c.TTL = *ttl;

  const std::string levelRaw = getEnv("LOG_LEVEL");
  auto [level, levelError] = parseLogLevel(trimSpace(levelRaw));
  if (levelError) return std::unexpected(*levelError);

  // A mistyped safety switch must not make a run that writes.
  const std::string dryRunRaw = getEnv("DRY_RUN");
  const std::optional<bool> dryRun = parseBoolEnv(dryRunRaw);
  if (!dryRun) {
    return err(fmt::format("invalid DRY_RUN {} (allowed: true, false, 1, 0, yes, no, on, off)",
                           quoted{trimSpace(dryRunRaw)}));
  }
  c.DryRun = *dryRun;

  result<std::string> pingURL = loadPingURL("PING_URL");
  if (!pingURL) return std::unexpected(pingURL.error());
  c.PingURL = std::move(*pingURL);
  result<std::string> pingFailURL = loadPingURL("PING_FAIL_URL");
  if (!pingFailURL) return std::unexpected(pingFailURL.error());
  c.PingFailURL = std::move(*pingFailURL);

  // A name is sent both in a URL, byte for byte, and in a JSON body, where a
  // byte that is not UTF-8 becomes U+FFFD: the record set written would not
  // be the one looked up.
  if (!isValidUTF8(hostRaw)) {
    return err(fmt::format("invalid HOSTNAME {} (not valid UTF-8)", quoted{hostRaw}));
  }
  if (!isValidUTF8(domainRaw)) {
    return err(fmt::format("invalid DOMAIN {} (not valid UTF-8)", quoted{domainRaw}));
  }

  // Requests carry the names in ASCII form, the only form the API stores
  // and matches; a name without one fails here, before any request.
  const std::string hostGiven = givenHost(host);
  result<std::string> hostASCII = toASCIIName(hostGiven);
  if (!hostASCII) return notInternational("HOSTNAME", host, hostASCII.error());
  result<std::string> domainASCII = toASCIIName(c.Domain);
  if (!domainASCII) return notInternational("DOMAIN", domain, domainASCII.error());
  c.DomainASCII = std::move(*domainASCII);
  // The domain is normalized once more before it is compared with the host.
  dnsName relative =
      relativeHost({hostGiven, std::move(*hostASCII)}, normalizeDomain(c.DomainASCII));
  c.Hostname = std::move(relative.Given);
  c.HostnameASCII = std::move(relative.ASCII);
  if (auto generated = checkContainerHostname(host, currentHostFacts())) {
    return std::unexpected(*generated);
  }
  result<addressSources> sources = loadAddressSources();
  if (!sources) return std::unexpected(sources.error());
  c.Sources = std::move(*sources);
  c.LogLevel = level;
  c.Logger = newLogger(level);
  return c;
}

}  // namespace pelorn

#include "config/config.h"

#include <algorithm>

#include "base/idna.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/env.h"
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

bool parseBoolEnv(std::string_view value) {
  const std::string v = toLowerSimple(trimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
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
  c.Token = std::string(trimSpace(getEnv("HETZNER_TOKEN")));
  if (c.Token.empty()) return err("HETZNER_TOKEN is not set");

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

  c.DryRun = parseBoolEnv(getEnv("DRY_RUN"));

  const std::string levelRaw = getEnv("LOG_LEVEL");
  auto [level, levelError] = parseLogLevel(trimSpace(levelRaw));
  if (levelError) return std::unexpected(*levelError);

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
  c.LogLevel = level;
  c.Logger = newLogger(level);
  return c;
}

}  // namespace pelorn

#include "config/config.h"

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
  f.InContainer = pathExists("/run/.containerenv") || pathExists("/.dockerenv") ||
                  !getEnv("container").empty();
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
  return makeError(fmt::format("HOSTNAME is {} generated host name {}: set HOSTNAME to the name "
                               "to update", whose, quoted{host}));
}

std::string config::fqdn() const {
  if (Hostname == "@") return Domain;
  return Hostname + "." + Domain;
}

std::string normalizeDomain(std::string_view domain) {
  return toLowerSimple(withoutTrailingDot(domain));
}

std::string normalizeHostname(std::string_view host, std::string_view domain) {
  host = withoutTrailingDot(trimSpace(host));
  const std::string zoneName = normalizeDomain(domain);
  if (host.empty() || host == "@") return "@";
  const std::string hostLower = toLowerSimple(host);
  // The zone's name is removed only where it is the whole host or follows a
  // dot: "myexample.com" in zone "example.com" is a name of its own.
  if (hostLower == zoneName) return "@";
  if (hostLower.size() > zoneName.size() && hostLower.ends_with(zoneName)) {
    std::string_view rest(hostLower.data(), hostLower.size() - zoneName.size());
    if (zoneName.empty() || rest.back() == '.') {
      rest = withoutTrailingDot(rest);
      if (rest.empty()) return "@";
      return std::string(rest);
    }
  }
  return hostLower;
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
  return {logLevelWarn,
          makeError(fmt::format("invalid LOG_LEVEL {} (allowed: debug, info, warn)", quoted{text}))};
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

  c.Hostname = normalizeHostname(host, c.Domain);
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
  if (auto generated = checkContainerHostname(host, currentHostFacts())) {
    return std::unexpected(*generated);
  }
  c.LogLevel = level;
  c.Logger = newLogger(level);
  return c;
}

}  // namespace pelorn

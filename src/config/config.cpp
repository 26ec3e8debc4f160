#include "config/config.h"

#include "base/text.h"
#include "base/utf8.h"
#include "platform/env.h"

namespace pelorn {
namespace {

std::string_view withoutTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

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
  c.LogLevel = level;
  c.Logger = newLogger(level);
  return c;
}

}  // namespace pelorn

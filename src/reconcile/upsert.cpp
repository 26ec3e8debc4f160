#include "reconcile/upsert.h"

#include "base/text.h"
#include "dnsapi/api.h"

namespace pelorn {
namespace {

// "@" stays; any other host is lowercased.
std::string rrsetName(std::string_view host) {
  if (host == "@") return "@";
  return toLowerSimple(host);
}

// The full name for log lines: the domain alone for "" and "@".
std::string joinFQDN(std::string_view name, std::string_view domain) {
  if (name.empty() || name == "@") return std::string(domain);
  return fmt::format("{}.{}", name, domain);
}

// Whether the record set's effective TTL already is the wanted one.
bool ttlMatches(std::optional<std::int64_t> current, std::int64_t desired,
                std::int64_t zoneDefault) {
  return current ? *current == desired : desired == zoneDefault;
}

}  // namespace

result<void> upsertRecord(const runDeadline& deadline, httpClient& client, const config& cfg,
                          const zone& z, const dnsName& host, std::string_view type,
                          std::string_view value) {
  const logger& log = *cfg.Logger;
  const std::string name = rrsetName(host.ASCII);
  // The name comes from HOSTNAME and DOMAIN: escaped, a control character
  // in them cannot break the line or steer a terminal.
  const std::string target = escapeText(joinFQDN(rrsetName(host.Given), cfg.Domain));

  result<rrset> current = getRRSet(deadline, client, cfg, z, name, type);
  if (!current && isError(current.error(), errRRSetNotFound)) {
    if (cfg.DryRun) {
      log.Infof("Dry-run: would create RRSet {} type {} with value {} (ttl={})", target, type,
                value, cfg.TTL);
      return {};
    }
    log.Infof("Creating RRSet {} type {} with value {} (ttl={})", target, type, value, cfg.TTL);
    return createRRSet(deadline, client, cfg, z, name, type, value, cfg.TTL);
  }
  if (!current) return std::unexpected(current.error());

  const std::int64_t currentTTL = current->TTL.value_or(z.TTL);
  const bool sameTTL = ttlMatches(current->TTL, cfg.TTL, z.TTL);
  if (cfg.DryRun) {
    log.Infof("Dry-run: would update RRSet {} type {} to value {} (ttl={})", target, type, value,
              cfg.TTL);
    if (!sameTTL) {
      log.Infof("Dry-run: would change TTL for {} type {} from {} to {}", target, type, currentTTL,
                cfg.TTL);
    }
    return {};
  }

  // The records are replaced even when they already hold the value: the
  // action is idempotent, so an unchanged address costs one request and
  // changes nothing, and afterwards the set holds exactly this one value
  // whatever else it held before.
  log.Infof("Updating RRSet {} type {} to value {}", target, type, value);
  if (result<void> s = setRRSetRecords(deadline, client, cfg, z, name, type, value); !s) return s;

  if (sameTTL) {
    log.Debugf("TTL for {} type {} unchanged ({})", target, type, currentTTL);
    return {};
  }
  log.Infof("Changing TTL for {} type {} from {} to {}", target, type, currentTTL, cfg.TTL);
  return changeRRSetTTL(deadline, client, cfg, z, name, type, cfg.TTL);
}

}  // namespace pelorn

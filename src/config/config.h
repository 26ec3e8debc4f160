#pragma once
// The run's configuration, read once from the environment.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/sources.h"
#include "logging/logger.h"

namespace pelorn {

// A name in its two forms: normalized as it was given, for messages, and
// as every request carries it, each label that holds a non-ASCII character
// replaced by its A-label.
struct dnsName {
  std::string Given;
  std::string ASCII;
};

struct config {
  std::string Token;          // bearer credential, white space trimmed
  std::string Hostname;       // "@" for the apex, else lowercase and relative to the zone
  std::string Domain;         // lowercase, one trailing dot removed
  std::string HostnameASCII;  // Hostname as requests carry it
  std::string DomainASCII;    // Domain as requests carry it
  std::int64_t TTL = 0;       // always > 0
  bool DryRun = false;
  // Where a real run reports its end (https, checked; empty: nowhere):
  // PingURL after a run that succeeded, PingFailURL after one that failed.
  std::string PingURL;
  std::string PingFailURL;
  logLevel LogLevel = logLevelWarn;
  std::shared_ptr<const logger> Logger;  // shared by all copies
  addressSources Sources;                // where each family's address comes from

  // The full name of the configured host, for log lines.
  std::string fqdn() const;
  // Hostname and Domain in both forms.
  dnsName host() const { return {Hostname, HostnameASCII}; }
  dnsName domain() const { return {Domain, DomainASCII}; }
};

// Reads and checks the token (HETZNER_TOKEN, else HETZNER_TOKEN_FILE, else
// the systemd credential hetzner-token), HOSTNAME, DOMAIN, TTL, LOG_LEVEL,
// DRY_RUN, PING_URL and PING_FAIL_URL in that order, then that HOSTNAME
// and DOMAIN are UTF-8 and that they have an ASCII form, then
// checkContainerHostname on this host's facts, then IPV4_SOURCE,
// IPV6_SOURCE and IPV6_INTERFACE_ID (loadAddressSources); the first failing
// check is the error.
result<config> loadConfig();

// What tells a host name a container runtime or Kubernetes generated from
// one the user chose.
struct hostFacts {
  bool InContainer = false;   // /run/.containerenv or /.dockerenv exists, or `container` is set
  bool InKubernetes = false;  // KUBERNETES_SERVICE_HOST is set
  std::string KernelHostName;
};
// The facts of the host the program runs on.
hostFacts currentHostFacts();
// An error when host (trimmed HOSTNAME) is the kernel's host name and has
// the form a runtime generates: 12 or 64 lowercase hexadecimal digits in a
// container, <name>-<digits>-<5 letters or digits> (a Job's pod) under
// Kubernetes. Every run would otherwise write records under a new name.
std::optional<error> checkContainerHostname(std::string_view host, const hostFacts& facts);

// Removes one trailing dot, then lowercases.
std::string normalizeDomain(std::string_view domain);
// The host relative to the zone of domain in both forms, "@" for the apex;
// the apex and suffix rules compare the ASCII forms. The error says why a
// label of host or domain has no ASCII form.
result<dnsName> normalizeHostname(std::string_view host, std::string_view domain);
// True for 1, on, yes, true, false for 0, off, no, false and the empty text
// (trimmed, any case); nothing for any other value.
std::optional<bool> parseBoolEnv(std::string_view value);
// The level named by text (already trimmed); warn with an error when unknown.
std::pair<logLevel, std::optional<error>> parseLogLevel(std::string_view text);

}  // namespace pelorn

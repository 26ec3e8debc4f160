// pelorn: one pass of a dynamic-DNS update. Learns the public addresses,
// finds the zone, brings the host's A and AAAA record sets up to date, and
// exits 0, or 1 at the first fatal failure.
#include <cstdlib>
#include <iterator>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/deadline.h"
#include "base/limits.h"
#include "base/text.h"
#include "config/config.h"
#include "discovery/discovery.h"
#include "dnsapi/api.h"
#include "http/http.h"
#include "logging/journal.h"
#include "logging/transcript.h"
#include "ping/ping.h"
#include "platform/console.h"
#include "platform/streams.h"
#include "platform/watchdog.h"
#include "reconcile/upsert.h"

namespace pelorn {
namespace {

// The end of a run that never gets to its deadline: --help, or one held up
// before it (configuration, the HTTP client's set-up).
constexpr std::chrono::milliseconds helpWatchdog = defaultTimeout + limits::hardEndGrace;

constexpr std::string_view helpText =
    "Usage: pelorn [options]\n"
    "\n"
    "Environment variables (required):\n"
    "  HETZNER_TOKEN   Hetzner Cloud API Token mit DNS-Schreibrechten\n"
    "  HOSTNAME        Hostname innerhalb der Zone (z. B. \"@\", \"vpn\")\n"
    "  DOMAIN          Zonendomain (z. B. \"example.com\")\n"
    "  TTL             Time-to-live der Records in Sekunden\n"
    "\n"
    "Optionale Environment-Variablen:\n"
    "  LOG_LEVEL       \"debug\", \"info\" oder \"warn\" (Standard: \"warn\")\n"
    "  DRY_RUN         \"true\"/\"1\" f\u00fcr Trockenlauf ohne tats\u00e4chliche API-Calls\n"
    "\n"
    "Optionen:\n"
    "  -h, --help      Diese Hilfe anzeigen\n";

bool showHelp(std::span<char*> args) {
  for (const char* a : args) {
    const std::string_view arg(a);
    if (arg == "-h" || arg == "--help") return true;
  }
  return false;
}

void printHelp() { writeLines(consoleStdout, linePriorityInfo, std::string(helpText) + "\n"); }

// Where a run that fails past its configuration reports it (PING_FAIL_URL),
// while the run's client exists.
struct failurePing {
  httpClient* Client = nullptr;
  const std::string* URL = nullptr;
  const logger* Log = nullptr;
};
failurePing onFailure;

// Writes the fatal line to standard error, sends the failure ping when one
// is due, and ends the process with status 1; nothing is cleaned up. A short
// line is formatted without taking memory from the heap, so that running out
// of it can still be reported.
template <class... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer line;
  fmt::vformat_to(std::back_inserter(line), format, fmt::make_format_args(args...));
  line.push_back('\n');
  writeLines(consoleStderr, linePriorityError, std::string_view(line.data(), line.size()));
  if (onFailure.Client) sendPing(*onFailure.Client, *onFailure.URL, *onFailure.Log);
  disarmWatchdog();
  std::_Exit(1);
}

// The address of family, or "" when its source is off (no line) or its
// lookup failed (a warning).
std::string findAddress(const runDeadline& deadline, httpClient& client, const config& cfg,
                        ipFamily family) {
  const addressSource& source = family == ipFamilyV4 ? cfg.Sources.IPv4 : cfg.Sources.IPv6;
  if (source.Kind == sourceKind::off) return {};
  const std::string_view name = family == ipFamilyV4 ? "IPv4" : "IPv6";
  result<std::string> r = discoverAddress(deadline, client, cfg.Sources, family);
  if (!r) {
    cfg.Logger->Warnf("{} lookup failed: {}", name, r.error());
    return {};
  }
  cfg.Logger->Debugf("Detected {} {}", name, *r);
  return std::move(*r);
}

int run(std::span<char*> args) {
  if (showHelp(args)) {
    printHelp();
    return 0;
  }

  result<config> loaded = loadConfig();
  if (!loaded) fail("configuration error: {}", loaded.error());
  const config cfg = std::move(*loaded);
  const logger& log = *cfg.Logger;

  // No peer's text may show the token, nor the keys of the ping URLs.
  std::vector<secret> secrets{{cfg.Token, "[token]"}};
  for (const std::string& url : {cfg.PingURL, cfg.PingFailURL}) {
    for (secret& s : pingSecrets(url)) secrets.push_back(std::move(s));
  }
  result<httpClient> madeClient = newHttpClient(defaultTimeout, std::move(secrets));
  if (!madeClient) fail("unable to create the HTTP client: {}", madeClient.error());
  httpClient client = std::move(*madeClient);
  runDeadline deadline = newDeadline(defaultTimeout);
  // Past the deadline, the failed requests' lines need a moment; after it,
  // whatever still blocks ends the run.
  armWatchdog(defaultTimeout + limits::hardEndGrace);
  // A dry run pings nothing; a real one keeps its lines for the ping.
  const bool successPing = !cfg.DryRun && !cfg.PingURL.empty();
  if (!cfg.DryRun && !cfg.PingFailURL.empty()) onFailure = {&client, &cfg.PingFailURL, &log};
  if (successPing || onFailure.Client) keepTranscript(limits::pingBody);
  struct forget {
    ~forget() { onFailure = {}; }  // the client is gone once run() is left
  } forgetAtEnd;

  log.Infof("Starting pelorn (dry-run={}, hostname={}, domain={}, ttl={})", cfg.DryRun,
            quoted{cfg.Hostname}, quoted{cfg.Domain}, cfg.TTL);

  // Discovery: both lookups run, unless a family is off; one address is
  // enough.
  const std::string ipv4 = findAddress(deadline, client, cfg, ipFamilyV4);
  const std::string ipv6 = findAddress(deadline, client, cfg, ipFamilyV6);
  if (ipv4.empty() && ipv6.empty()) fail("unable to determine public IPv4 or IPv6 address");

  result<zone> found = lookupZone(deadline, client, cfg, cfg.domain());
  if (!found) fail("zone lookup failed: {}", found.error());
  const zone z = std::move(*found);
  log.Infof("Using zone {} (id={})", escapeText(z.Name), z.ID);

  // Records: A is finished before AAAA is begun; a family without an
  // address is left untouched.
  if (!ipv4.empty()) {
    if (result<void> s = upsertRecord(deadline, client, cfg, z, cfg.host(), "A", ipv4); !s) {
      fail("updating A record failed: {}", s.error());
    }
    log.Infof("A record for {} set to {}", escapeText(cfg.fqdn()), ipv4);
  }
  if (!ipv6.empty()) {
    if (result<void> s = upsertRecord(deadline, client, cfg, z, cfg.host(), "AAAA", ipv6); !s) {
      fail("updating AAAA record failed: {}", s.error());
    }
    log.Infof("AAAA record for {} set to {}", escapeText(cfg.fqdn()), ipv6);
  }

  release(deadline);
  if (successPing) sendPing(client, cfg.PingURL, log);
  return 0;
}

}  // namespace
}  // namespace pelorn

int main(int argc, char** argv) {
  // Before anything that could block: --help, whose output may meet a full
  // pipe, ends by this too.
  pelorn::armWatchdog(pelorn::helpWatchdog);
  pelorn::guardStandardStreams();
  pelorn::findJournalStreams();
  // Nothing thrown may end the run without its one failure line.
  try {
    const int status =
        pelorn::run(std::span<char*>(argv + 1, argc > 0 ? static_cast<std::size_t>(argc - 1) : 0));
    pelorn::disarmWatchdog();
    return status;
  } catch (const std::bad_alloc&) {
    pelorn::fail("out of memory");
  } catch (const std::exception& e) {
    pelorn::fail("internal error: {}", pelorn::escapeText(e.what()));
  } catch (...) {
    pelorn::fail("internal error: unknown exception");
  }
}

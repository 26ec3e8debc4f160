#pragma once
// The DNS API client: zone lookup and record set operations. Every request
// carries the bearer credential, is bound to the run deadline and goes
// through the run's client; no operation retries.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/error.h"
#include "config/config.h"
#include "dnsapi/records.h"
#include "http/http.h"

namespace pelorn {

inline constexpr std::string_view apiBaseURL = "https://api.hetzner.cloud/v1";

// The one error recognised by identity: the record set does not exist yet.
extern const error errRRSetNotFound;

// Finds the zone named domain with one zones query, which carries the ASCII
// form; the zone's name is compared with it ignoring case.
result<zone> lookupZone(const runDeadline& deadline, httpClient& client, const config& cfg,
                        const dnsName& domain);

// Record set operations; name is relative to the zone ("@" for the apex) and
// in ASCII form.
result<rrset> getRRSet(const runDeadline& deadline, httpClient& client, const config& cfg,
                       const zone& z, std::string_view name, std::string_view type);
result<void> createRRSet(const runDeadline& deadline, httpClient& client, const config& cfg,
                         const zone& z, std::string_view name, std::string_view type,
                         std::string_view value, std::int64_t ttl);
result<void> setRRSetRecords(const runDeadline& deadline, httpClient& client, const config& cfg,
                             const zone& z, std::string_view name, std::string_view type,
                             std::string_view value);
result<void> changeRRSetTTL(const runDeadline& deadline, httpClient& client, const config& cfg,
                            const zone& z, std::string_view name, std::string_view type,
                            std::int64_t ttl);

}  // namespace pelorn

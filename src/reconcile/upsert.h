#pragma once
// Brings one record set of the configured host to the wanted address and TTL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "dnsapi/records.h"
#include "base/deadline.h"
#include "base/error.h"
#include "platform/http.h"

namespace pelorn {

// Reads the record set of host and type, then creates it, or replaces its
// records and changes its TTL when needed. In dry-run mode it only reads and
// says what it would write. The first failing request is the error.
result<void> upsertRecord(const runDeadline& deadline, httpClient& client, const config& cfg,
                    const zone& z, std::string_view host, std::string_view type,
                    std::string_view value);

// "@" stays; any other host is lowercased.
std::string rrsetName(std::string_view host);
// The full name for log lines: the domain alone for "" and "@".
std::string joinFQDN(std::string_view name, std::string_view domain);
// Whether the record set's effective TTL already is the wanted one.
bool ttlMatches(std::optional<std::int64_t> current, std::int64_t desired, std::int64_t zoneDefault);

}  // namespace pelorn

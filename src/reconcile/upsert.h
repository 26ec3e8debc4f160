#pragma once
// Brings one record set of the configured host to the wanted address and TTL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/error.h"
#include "config/config.h"
#include "dnsapi/records.h"
#include "http/http.h"

namespace pelorn {

// Reads the record set of host and type, then creates it, or replaces its
// records and changes its TTL when needed. In dry-run mode it only reads and
// says what it would write. The requests carry host's ASCII form, the log
// lines its given form. The first failing request is the error.
result<void> upsertRecord(const runDeadline& deadline, httpClient& client, const config& cfg,
                          const zone& z, const dnsName& host, std::string_view type,
                          std::string_view value);

}  // namespace pelorn

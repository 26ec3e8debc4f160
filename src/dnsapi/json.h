#pragma once
// Reading the API's JSON answers into records, and writing request bodies.
//
// Decoding reads the first JSON value of the text and ignores what follows.
// Keys match a field exactly, else ignoring case by simple case folding;
// unknown keys are ignored, a later duplicate wins, null or a missing key
// leaves the field empty. Malformed JSON is reported before anything counts
// as decoded; a value of the wrong type is reported after the whole value
// was read, naming where it was.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dnsapi/records.h"

namespace pelorn {

result<zonesResponse> decodeZonesResponse(std::string_view body);
result<rrsetsResponse> decodeRRSetsResponse(std::string_view body);

// A JSON string literal, escaped byte by byte (HTML-safe, U+2028/U+2029
// escaped, invalid UTF-8 as \ufffd).
std::string encodeJSONString(std::string_view s);

// Compact request bodies, keys in this order.
std::string encodeCreateBody(std::string_view name, std::string_view type, std::int64_t ttl,
                             std::string_view value);      // name, type, ttl, records
std::string encodeSetRecordsBody(std::string_view value);  // records
std::string encodeChangeTTLBody(std::int64_t ttl);         // ttl

}  // namespace pelorn

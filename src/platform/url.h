#pragma once
// URL handling: parsing an endpoint URL, query encoding and path-segment
// escaping.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace pelorn {

struct urlParts {
  std::string Scheme;     // lowercase, "https" or "http"
  std::string Authority;  // host[:port], as written
  std::string Path;       // as written, possibly empty
  std::string RawQuery;   // without the '?'
};

// Parses an absolute http(s) URL; the fragment, if any, is dropped.
result<urlParts> parseURL(std::string_view url);

using queryParams = std::vector<std::pair<std::string, std::string>>;

// Decodes a raw query (key=value pairs joined by &, + as space, %XX); a bad
// escape or a semicolon is an error.
result<queryParams> parseQuery(std::string_view rawQuery);

// Keys in ascending byte order, key=value joined by &, each escaped byte by
// byte: letters, digits and - _ . ~ stay, space becomes +, the rest %XX.
std::string encodeQuery(queryParams params);

// Sets key to value, replacing every earlier value of key.
void setQuery(queryParams& params, std::string_view key, std::string_view value);

// Escapes text for one path segment: letters, digits and - _ . ~ $ & + : = @
// stay, every other byte becomes %XX. A segment made only of dots is escaped
// whole, so it can never be read as "." or "..".
std::string escapePathSegment(std::string_view segment);

// The URL put back together: scheme://authority path ?query (when not empty).
std::string formatURL(const urlParts& u);

}  // namespace pelorn

#pragma once
// URL handling: parsing an endpoint URL, query encoding and path-segment
// escaping.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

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

// Decodes %XX escapes, and + as a space when plusIsSpace (as in a query).
result<std::string> percentDecode(std::string_view s, bool plusIsSpace = false);

// The host and port texts of "host[:port]" or "[v6][:port]" (the host keeps
// its brackets; the port text is empty when absent). Empty when the text
// after a closing bracket is not a port; an unclosed bracket leaves the
// whole text as the host.
struct hostPort {
  std::string_view Host;
  std::string_view Port;
};
std::optional<hostPort> splitHostPort(std::string_view authority);

// A port text as a number from 1 to 65535.
std::optional<int> parsePort(std::string_view port);

// The URL put back together: scheme://authority path ?query (when not empty).
std::string formatURL(const urlParts& u);

}  // namespace pelorn

/*
 * Splits http and https URLs into parts, edits their queries and joins them again. parseURL leaves
 * authority, path and query escaped as they came; splitHostPort and parsePort take an authority
 * further apart. A query goes through parseQuery into decoded pairs, which setQuery changes and
 * encodeQuery escapes again, so escaping is undone and redone only at those two ends. Malformed
 * input comes back as an error or an empty optional.
 */
#include "base/url.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/text.h"

namespace pelorn {
namespace {

constexpr char upperHex[] = "0123456789ABCDEF";

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += upperHex[c >> 4];
  out += upperHex[c & 0x0F];
}

// A literal '+' becomes %2B because '+' stands for a space here; percentDecode with plusIsSpace
// set reverses both.
void appendQueryEscaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
}

bool validSchemeText(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return isAlnum(c) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

// Decodes in one pass, so "%2541" gives "%41", not "A". The result may hold any byte, NUL and
// invalid UTF-8 included.
result<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%') {
      // A digit past the end counts as -1, so a cut escape such as "%2" is refused like "%zz".
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return err(fmt::format("invalid URL escape {}", quote(s.substr(i, 3))));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The brackets stay part of the host: "[::1]:443" gives "[::1]" and "443". A missing port and a
// bare trailing colon both give an empty port. The parts are views into authority and must not
// outlive its text.
std::optional<hostPort> splitHostPort(std::string_view authority) {
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return hostPort{authority, {}};
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    return hostPort{authority.substr(0, close + 1), rest.empty() ? rest : rest.substr(1)};
  }
  std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return hostPort{authority, {}};
  return hostPort{authority.substr(0, colon), authority.substr(colon + 1)};
}

std::optional<int> parsePort(std::string_view port) {
  if (port.empty()) return std::nullopt;
  int n = 0;
  for (char c : port) {
    // Checking n before it grows keeps it at 655359 or less, so a long run of digits cannot
    // overflow the int.
    if (c < '0' || c > '9' || n > 65535) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return n;
}

result<urlParts> parseURL(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return err(fmt::format("invalid URL {}: {}", quote(url), why));
  };
  // The bytes are read as unsigned: as signed chars, those from 0x80 up would be negative and fail
  // the test for control characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return fail("control character or space in URL");
  }
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || !validSchemeText(url.substr(0, colon))) {
    return fail("missing scheme");
  }
  urlParts u;
  for (char c : url.substr(0, colon)) {
    u.Scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (u.Scheme != "http" && u.Scheme != "https") return fail("scheme is not http or https");

  std::string_view rest = url.substr(colon + 1);
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  if (!rest.starts_with("//")) return fail("not an absolute URL");
  rest.remove_prefix(2);

  std::size_t authorityEnd = rest.find_first_of("/?");
  u.Authority = std::string(rest.substr(0, authorityEnd));
  if (u.Authority.empty()) return fail("missing host");
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

  std::size_t question = rest.find('?');
  u.Path = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) u.RawQuery = std::string(rest.substr(question + 1));
  return u;
}

result<queryParams> parseQuery(std::string_view rawQuery) {
  queryParams params;
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    // A semicolon was once a second separator; which reading the peer
    // applies is unknowable, so such a query is refused rather than guessed.
    if (pair.find(';') != std::string_view::npos) {
      return err("invalid semicolon separator in query");
    }
    // Splitting comes before decoding, so an escaped %26 or %3D stays inside its key or value.
    // Only the first '=' divides: "a=b=c" gives "a" and "b=c", and "a" alone gets an empty value.
    std::size_t eq = pair.find('=');
    result<std::string> key = percentDecode(pair.substr(0, eq), true);
    if (!key) return std::unexpected(key.error());
    result<std::string> value = percentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!value) return std::unexpected(value.error());
    params.emplace_back(std::move(*key), std::move(*value));
  }
  return params;
}

std::string encodeQuery(queryParams params) {
  // Sorts its own copy by key; the stable sort keeps the values of a repeated key in their given
  // order.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += '&';
    appendQueryEscaped(out, key);
    out += '=';
    appendQueryEscaped(out, value);
  }
  return out;
}

// Replaces every pair with this key by a single one at the end. key and value must not point into
// params, whose strings are erased before the two are copied.
void setQuery(queryParams& params, std::string_view key, std::string_view value) {
  std::erase_if(params, [&](const auto& p) { return p.first == key; });
  params.emplace_back(std::string(key), std::string(value));
}

std::string escapePathSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  // A segment of dots alone is written with escaped dots, ".." as "%2E%2E", so it does not stand
  // in the path as a literal dot segment; "a.b" keeps its dot.
  bool onlyDots = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  // '/' and '%' are not in the kept set, so a segment cannot split in two, and one that is already
  // escaped is escaped again: "%2F" becomes "%252F".
  for (unsigned char c : segment) {
    bool keep = isAlnum(c) || c == '-' || c == '_' || c == '~' || c == '$' || c == '&' ||
                c == '+' || c == ':' || c == '=' || c == '@' || (c == '.' && !onlyDots);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string formatURL(const urlParts& u) {
  std::string out = u.Scheme + "://" + u.Authority + u.Path;
  if (!u.RawQuery.empty()) out += "?" + u.RawQuery;
  return out;
}

}  // namespace pelorn

// Query encoding and path-segment escaping build the URLs of every request
// from configured names. Properties: the encoded forms hold only their
// allowed characters, a path segment can never become a separator or a dot
// segment, and both decode back to exactly what was encoded. The whole
// input is also read as a raw query and as a URL.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "base/url.h"

namespace {

using pelorn::fuzz::hexDigit;

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool upperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Percent-decodes s, checking that every escape is %XX in upper case and
// every other byte is in keep. Nothing when that does not hold.
template <class Keep>
std::optional<std::string> percentDecode(std::string_view s, Keep keep) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (s.size() - i < 3 || !upperHex(s[i + 1]) || !upperHex(s[i + 2])) return std::nullopt;
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 2;
    } else if (keep(s[i])) {
      out.push_back(s[i]);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

pelorn::queryParams sortedByKey(pelorn::queryParams p) {
  std::stable_sort(p.begin(), p.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return p;
}

void checkQuery(const pelorn::queryParams& params) {
  const std::string q = pelorn::encodeQuery(params);
  for (const char c : q) FUZZ_CHECK(unreserved(c) || c == '%' || c == '+' || c == '=' || c == '&');
  const auto literal = [](char c) { return unreserved(c) || c == '+' || c == '=' || c == '&'; };
  FUZZ_CHECK(percentDecode(q, literal).has_value());

  const auto back = pelorn::parseQuery(q);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == sortedByKey(params));
  FUZZ_CHECK(pelorn::encodeQuery(*back) == q);
}

void checkSegment(std::string_view segment) {
  const std::string e = pelorn::escapePathSegment(segment);
  FUZZ_CHECK(e.empty() == segment.empty());
  FUZZ_CHECK(e.find_first_of("/?#") == std::string::npos);
  FUZZ_CHECK(e != "." && e != "..");
  FUZZ_CHECK(e.find_first_not_of('.') != std::string::npos || e.empty());
  const auto keep = [](char c) {
    return unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
  };
  const auto back = percentDecode(e, keep);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == segment);
}

void checkRaw(std::string_view raw) {
  if (const auto parsed = pelorn::parseQuery(raw)) {
    FUZZ_CHECK(raw.find(';') == std::string_view::npos);
    checkQuery(*parsed);
  }
  if (const auto u = pelorn::parseURL(raw)) {
    FUZZ_CHECK(u->Scheme == "http" || u->Scheme == "https");
    FUZZ_CHECK(!u->Authority.empty());
    const auto again = pelorn::parseURL(pelorn::formatURL(*u));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->Scheme == u->Scheme && again->Authority == u->Authority &&
               again->Path == u->Path && again->RawQuery == u->RawQuery);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkRaw(std::string_view(reinterpret_cast<const char*>(data), size));

  FuzzedDataProvider in(data, size);
  pelorn::queryParams params;
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    std::string key = in.ConsumeRandomLengthString(64);
    std::string value = in.ConsumeRandomLengthString(128);
    checkSegment(key);
    checkSegment(value);
    params.emplace_back(std::move(key), std::move(value));
  }
  checkQuery(params);

  // Setting a key leaves exactly one value for it, the new one, last.
  const std::string key = in.ConsumeRandomLengthString(16);
  const std::string value = in.ConsumeRemainingBytesAsString();
  pelorn::setQuery(params, key, value);
  FUZZ_CHECK(std::count_if(params.begin(), params.end(),
                           [&](const auto& p) { return p.first == key; }) == 1);
  FUZZ_CHECK(params.back().first == key && params.back().second == value);
  checkQuery(params);
  return 0;
}

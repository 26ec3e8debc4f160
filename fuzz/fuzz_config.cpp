// The configuration comes from the environment, so every reader of it takes
// any bytes. The input is split into two texts (a host and a domain, or any
// two values) that go through each normalising and parsing step.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "check.h"
#include "base/idna.h"
#include "base/text.h"
#include "config/config.h"

namespace {

// parseInt64 by another road: std::from_chars takes a minus sign but no plus.
std::optional<std::int64_t> referenceInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool printableLine(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return pelorn::fuzz::validUTF8(s);
}

void checkText(std::string_view s) {
  const std::string_view t = pelorn::trimSpace(s);
  FUZZ_CHECK(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size());
  FUZZ_CHECK(pelorn::trimSpace(t) == t);
  FUZZ_CHECK(pelorn::trimSpace(" \t" + std::string(s) + "\n ") == t);

  const std::string lower = pelorn::toLowerSimple(s);
  FUZZ_CHECK(pelorn::fuzz::validUTF8(lower) == pelorn::fuzz::validUTF8(s));
  FUZZ_CHECK(pelorn::toLowerSimple(lower) == lower);
  FUZZ_CHECK(pelorn::equalFold(s, s));

  const auto got = pelorn::parseInt64(s);
  FUZZ_CHECK(got == referenceInt64(s));
  if (got && s.front() != '+' && (s.size() == 1 || s[s[0] == '-' ? 1 : 0] != '0')) {
    FUZZ_CHECK(std::to_string(*got) == s);
  }

  FUZZ_CHECK(pelorn::parseBoolEnv(s) == pelorn::parseBoolEnv(" " + std::string(s) + "\t"));
  const auto [level, levelError] = pelorn::parseLogLevel(s);
  FUZZ_CHECK(level == pelorn::logLevelDebug || level == pelorn::logLevelInfo ||
             level == pelorn::logLevelWarn);
  if (levelError) {
    FUZZ_CHECK(level == pelorn::logLevelWarn && !s.empty());
    // The text is quoted: a bad value cannot forge a log line.
    FUZZ_CHECK(printableLine(levelError->Message));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string host = in.ConsumeRandomLengthString(256);
  const std::string domain = in.ConsumeRemainingBytesAsString();
  checkText(host);
  checkText(domain);

  FUZZ_CHECK(pelorn::equalFold(host, domain) == pelorn::equalFold(domain, host));
  const std::string zone = pelorn::normalizeDomain(domain);
  FUZZ_CHECK(zone == pelorn::toLowerSimple(zone));

  // A converted name is ASCII with the labels it was given, and converting
  // it again changes nothing.
  for (const std::string& name : {host, domain}) {
    const auto ascii = pelorn::toASCIIName(name);
    if (!ascii) {
      FUZZ_CHECK(printableLine(ascii.error().Message));
      continue;
    }
    FUZZ_CHECK(pelorn::isASCII(*ascii));
    FUZZ_CHECK(std::count(ascii->begin(), ascii->end(), '.') ==
               std::count(name.begin(), name.end(), '.'));
    const auto again = pelorn::toASCIIName(*ascii);
    FUZZ_CHECK(again && *again == *ascii);
  }

  const auto relative = pelorn::normalizeHostname(host, domain);
  if (relative) {
    FUZZ_CHECK(!relative->Given.empty());
    FUZZ_CHECK(relative->Given == pelorn::toLowerSimple(relative->Given));
    FUZZ_CHECK(pelorn::isASCII(relative->ASCII));
    FUZZ_CHECK(std::count(relative->Given.begin(), relative->Given.end(), '.') ==
               std::count(relative->ASCII.begin(), relative->ASCII.end(), '.'));
  }

  // The zone itself is the apex, and a label in front of it is relative.
  const std::string trimmed(pelorn::trimSpace(domain));
  if (pelorn::toASCIIName(pelorn::normalizeDomain(trimmed))) {
    FUZZ_CHECK(pelorn::normalizeHostname(trimmed, trimmed)->Given == "@");
    const auto www = pelorn::normalizeHostname("www." + trimmed, trimmed);
    FUZZ_CHECK(www && www->Given == "www" && www->ASCII == "www");
  }
  return 0;
}

#pragma once
// Text handling over UTF-8 byte strings: Unicode white space trimming,
// simple lowercasing and case folding, and the %q quoting of messages.
// Invalid UTF-8 is never an error here: bytes that do not form a character
// pass through unchanged (trimming, lowercasing) or are escaped (quoting).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace pelorn {

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trimSpace(std::string_view s);

// Maps each character by the Unicode simple lowercase mapping.
std::string toLowerSimple(std::string_view s);

// True when a and b are equal character by character after simple case folding.
bool equalFold(std::string_view a, std::string_view b);

// Double-quoted text with backslash escapes: \\ \" \a \b \f \n \r \t \v,
// other control bytes and invalid UTF-8 bytes as \xNN, non-printable
// characters as \uNNNN or \UNNNNNNNN, printable non-ASCII unchanged.
std::string quote(std::string_view s);

// The same escapes without the enclosing quotes, '"' and '\\' left as they
// are: a peer's text shown inside a message stays on one line and cannot
// steer a terminal.
std::string escapeText(std::string_view s);

// Parses an optional sign and one or more ASCII digits, nothing else,
// within the signed 64-bit range.
std::optional<std::int64_t> parseInt64(std::string_view s);

// A size in bytes as a message shows it: "4 MiB", "64 KiB", "100 bytes".
std::string sizeText(std::size_t bytes);

// A text to be written quoted in a message; the quoting is done only when
// the message is actually formatted.
struct quoted {
  std::string_view Text;
};

}  // namespace pelorn

template <>
struct fmt::formatter<pelorn::quoted> : fmt::formatter<std::string_view> {
  auto format(const pelorn::quoted& q, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(pelorn::quote(q.Text), ctx);
  }
};

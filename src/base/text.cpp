/*
 * Trims, lowercases, compares and escapes UTF-8 text, and also parses integers and words sizes for
 * messages. The text loops share one pattern: decode at an offset, branch on Valid, then move on,
 * so bytes that form no character are handled in place and never stop the work. quote and
 * escapeText differ only in the flag they give appendEscaped and in the enclosing quotes.
 */
#include "base/text.h"

#include <cstddef>
#include <limits>

#include "base/unicode.h"
#include "base/utf8.h"

namespace pelorn {
namespace {

// Writes exactly `digits` digits, highest first, padding with zeros and dropping higher bits: 0x1b
// with 4 digits gives "001b". digits may be at most 8, or the shift would exceed the 32 bits of v.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kDigits[(v >> shift) & 0xF]);
  }
}

// The escaping shared by quote and escapeText; quotes decides whether '"'
// and '\\' are escaped too.
void appendEscaped(std::string& out, std::string_view s, bool quotes) {
  for (std::size_t i = 0; i < s.size();) {
    const utf8Char d = decodeUTF8(s, i);
    if (!d.Valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      // Moving on by a single byte lets the next one be tried as the start of a character.
      i += 1;
      continue;
    }
    const char32_t c = d.Char;
    // This must come before the printable test, which would let both characters through unescaped.
    if (quotes && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (unicode::isPrintable(c)) {
      out.append(s.substr(i, d.Width));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            appendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
          } else {
            out += "\\U";
            appendHex(out, c, 8);
          }
      }
    }
    i += d.Width;
  }
}

}  // namespace

// The result is a view into s and lives no longer than its bytes. An invalid byte counts as text
// and ends the trimming; a text of white space only gives an empty view.
std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const utf8Char d = decodeUTF8(s, start);
    if (!d.Valid || !unicode::isSpace(d.Char)) break;
    start += d.Width;
  }
  // Decoding forward from the first kept character gives the same character
  // boundaries as decoding the whole text, so the end found here is the end
  // of the last character that is not white space.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    const utf8Char d = decodeUTF8(s, i);
    i += d.Width;
    if (!d.Valid || !unicode::isSpace(d.Char)) end = i;
  }
  return s.substr(start, end - start);
}

// The result can differ in length from s, as some lowercase forms take more or fewer bytes, so the
// reserve is only a first guess.
std::string toLowerSimple(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const utf8Char d = decodeUTF8(s, i);
    if (d.Valid) {
      appendUTF8(out, unicode::toLower(d.Char));
    } else {
      // One byte is copied, so the step below relies on Width being 1 for an invalid byte.
      out.push_back(s[i]);
    }
    i += d.Width;
  }
  return out;
}

// Each text has its own offset because equal characters may differ in width: the Kelvin sign takes
// three bytes and folds to "k", which takes one.
bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const utf8Char da = decodeUTF8(a, i);
    const utf8Char db = decodeUTF8(b, j);
    if (da.Valid != db.Valid) return false;
    if (da.Valid) {
      if (da.Char != db.Char && unicode::fold(da.Char) != unicode::fold(db.Char)) return false;
    } else if (a[i] != b[j]) {
      return false;
    }
    i += da.Width;
    j += db.Width;
  }
  // Both must be used up, or a mere prefix would count as equal.
  return i == a.size() && j == b.size();
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  appendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

std::string escapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false);
  return out;
}

std::optional<std::int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  // The negative range reaches one further than the positive one.
  const std::uint64_t limit = negative ? kMaxPositive + 1 : kMaxPositive;
  std::uint64_t value = 0;
  for (const char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, so value never passes limit. With 922337203685477580 read so far,
    // a 7 is still accepted for a positive number and an 8 is not; after a minus sign the 8 is
    // accepted too.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(value);
  // -value, computed without overflowing for the most negative value.
  return value == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                   : -static_cast<std::int64_t>(value);
}

// A larger unit is used only when it divides the size exactly, so no message shows a rounded
// limit: 65536 gives "64 KiB", 1536 gives "1536 bytes".
std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kib = 1024, mib = 1024 * 1024;
  if (bytes >= mib && bytes % mib == 0) return fmt::format("{} MiB", bytes / mib);
  if (bytes >= kib && bytes % kib == 0) return fmt::format("{} KiB", bytes / kib);
  return fmt::format("{} bytes", bytes);
}

}  // namespace pelorn

/*
 * Provides trimming, lowercasing, caseless comparison and quoting of UTF-8 text, and a strict
 * decimal parser. The text functions walk their input with decodeAt and advance by the width it
 * reports, so a malformed byte never ends a walk early or shifts the characters after it. What
 * such a byte means is decided by each function: it is kept as text, copied, compared raw or
 * escaped. Character classes and case mappings come from the unicode functions.
 */
#include "platform/text.h"

#include <cstddef>
#include <limits>

#include "platform/unicode.h"

namespace pelorn {
namespace {

// One step of UTF-8 decoding. An invalid sequence (bad lead byte, missing
// or bad continuation, overlong form, surrogate, above U+10FFFF) yields
// Valid = false and Width = 1, so decoding resumes at the next byte.
struct decoded {
  // Meaningful only when Valid is true; an invalid step carries 0 here.
  char32_t Char;
  std::size_t Width;
  bool Valid;
};

// Needs i < s.size(), because the first byte is read unchecked; the callers' loop conditions
// ensure it.
decoded decodeAt(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  const decoded invalid{0, 1, false};

  std::size_t width = 0;
  // The accepted range of the second byte rules out overlong forms,
  // surrogates and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms. They end in the last
  // branch, as does a continuation byte with no lead.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  // Checked before any further byte is read, so a sequence cut off by the end of the text is
  // invalid.
  if (s.size() - i < width) return invalid;
  const unsigned char b1 = byte(i + 1);
  if (b1 < lo || b1 > hi) return invalid;

  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for widths 2, 3 and 4. For E2 82
  // AC, c goes from 0x2 to 0x82 to 0x20AC.
  char32_t c = b0 & (0xFF >> (width + 1));
  c = (c << 6) | (b1 & 0x3F);
  for (std::size_t k = 2; k < width; ++k) {
    const unsigned char b = byte(i + k);
    if (b < 0x80 || b > 0xBF) return invalid;
    c = (c << 6) | (b & 0x3F);
  }
  return {c, width, true};
}

// The inverse of decodeAt, without checks: c must be a valid code point. U+00E9 gives C3 A9.
void appendUtf8(std::string& out, char32_t c) {
  const auto put = [&](char32_t v) { out.push_back(static_cast<char>(v)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

// Writes exactly the given number of digits, highest first, with leading zeros; higher bits of v
// are dropped.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kDigits[(v >> shift) & 0xF]);
  }
}

}  // namespace

// The result is a view into s, so it lives no longer than the text behind it.
std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const decoded d = decodeAt(s, start);
    if (!d.Valid || !unicode::isSpace(d.Char)) break;
    start += d.Width;
  }
  // Decoding forward from the first kept character gives the same character
  // boundaries as decoding the whole text, so the end found here is the end
  // of the last character that is not white space.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    const decoded d = decodeAt(s, i);
    i += d.Width;
    // Moves only past characters to keep, so inner white space stays and text of white space alone
    // gives an empty view.
    if (!d.Valid || !unicode::isSpace(d.Char)) end = i;
  }
  return s.substr(start, end - start);
}

std::string toLowerSimple(std::string_view s) {
  std::string out;
  // Only a first guess: a lowercase form may take more or fewer bytes than the original.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const decoded d = decodeAt(s, i);
    if (d.Valid) {
      appendUtf8(out, unicode::toLower(d.Char));
    } else {
      out.push_back(s[i]);
    }
    i += d.Width;
  }
  return out;
}

// Each side has its own index, since characters that fold alike may differ in byte length. An
// invalid byte matches only the same invalid byte.
bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const decoded da = decodeAt(a, i);
    const decoded db = decodeAt(b, j);
    if (da.Valid != db.Valid) return false;
    if (da.Valid) {
      if (da.Char != db.Char && unicode::fold(da.Char) != unicode::fold(db.Char)) return false;
    } else if (a[i] != b[j]) {
      return false;
    }
    i += da.Width;
    j += db.Width;
  }
  // Both must be used up, or "ab" would equal "abc".
  return i == a.size() && j == b.size();
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const decoded d = decodeAt(s, i);
    if (!d.Valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t c = d.Char;
    // Comes before the printable test, which would otherwise copy these two without a backslash.
    if (c == '"' || c == '\\') {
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
  out.push_back('"');
  return out;
}

// Takes one optional sign and then digits only; an empty text, a lone sign, white space or a value
// out of range gives nullopt.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  // The magnitude is gathered unsigned because the negative range reaches one further than the
  // positive.
  const std::uint64_t limit = negative ? kMaxPositive + 1 : kMaxPositive;
  std::uint64_t value = 0;
  for (const char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Tests for overflow before it can happen. At 922337203685477580 a positive number may still
    // take the digit 7, as (limit - 7) / 10 is that same value; for 8 the quotient is one less and
    // the text is refused.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(value);
  // -value, computed without overflowing for the most negative value.
  return value == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                   : -static_cast<std::int64_t>(value);
}

}  // namespace pelorn

/*
 * Decodes by lead byte, which fixes the width and the range of the second byte, then gathers the
 * payload six bits at a time. isValidUTF8 steps through a string with that decoder; appendUTF8
 * does the reverse.
 */
#include "base/utf8.h"

namespace pelorn {

utf8Char decodeUTF8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  const utf8Char invalid{0, 1, false};

  std::size_t width = 0;
  // The accepted range of the second byte rules out overlong forms,
  // surrogates and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms, so they end up invalid.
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
  // The subtraction cannot wrap, because i < s.size().
  if (s.size() - i < width) return invalid;
  const unsigned char b1 = byte(i + 1);
  if (b1 < lo || b1 > hi) return invalid;

  // The mask keeps the lead byte's payload: for E2 82 AC it is 0x0F, and c goes 0x2, 0x82, 0x20AC.
  char32_t c = b0 & (0xFF >> (width + 1));
  c = (c << 6) | (b1 & 0x3F);
  for (std::size_t k = 2; k < width; ++k) {
    const unsigned char b = byte(i + k);
    if (b < 0x80 || b > 0xBF) return invalid;
    c = (c << 6) | (b & 0x3F);
  }
  return {c, width, true};
}

bool isValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const utf8Char d = decodeUTF8(s, i);
    if (!d.Valid) return false;
    i += d.Width;
  }
  return true;
}

// Does not check c: a surrogate would come out as three bytes that decodeUTF8 rejects.
void appendUTF8(std::string& out, char32_t c) {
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

}  // namespace pelorn

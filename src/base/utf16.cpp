/*
 * Walks the input once in either direction, leaving the UTF-8 byte work to decodeUTF8 and
 * appendUTF8 and doing the surrogate arithmetic here.
 */
#include "base/utf16.h"

#include "base/utf8.h"

namespace pelorn {
namespace {

constexpr char32_t replacement = 0xFFFD;

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (isHigh(u) && i + 1 < text.size() && isLow(text[i + 1])) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      appendUTF8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
      ++i;
    } else {
      // appendUTF8 does not reject surrogates, so an unpaired one is replaced first.
      appendUTF8(out, isHigh(u) || isLow(u) ? replacement : char32_t{u});
    }
  }
  return out;
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: no sequence yields more units than it has bytes.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const utf8Char d = decodeUTF8(text, i);
    const char32_t c = d.Valid ? d.Char : replacement;
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
    i += d.Width;
  }
  return out;
}

}  // namespace pelorn

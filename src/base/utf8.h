#pragma once
// UTF-8 decoding and encoding, one character at a time.
#include <cstddef>
#include <string>
#include <string_view>

namespace pelorn {

// One step of UTF-8 decoding. An invalid sequence (bad lead byte, missing
// or bad continuation, overlong form, surrogate, above U+10FFFF) yields
// Valid = false and Width = 1, so decoding resumes at the next byte.
struct utf8Char {
  char32_t Char;
  std::size_t Width;
  bool Valid;
};

// Decodes the character starting at byte i of s (i < s.size()).
utf8Char decodeUTF8(std::string_view s, std::size_t i);

// True when every byte of s is part of a valid UTF-8 character.
bool isValidUTF8(std::string_view s);

// Appends c, a Unicode scalar value, as UTF-8.
void appendUTF8(std::string& out, char32_t c);

}  // namespace pelorn

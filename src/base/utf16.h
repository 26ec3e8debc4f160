#pragma once
// Conversion between UTF-8 and UTF-16, for platforms whose system calls
// speak UTF-16. Never fails: what does not form a character (an unpaired
// surrogate, an invalid UTF-8 sequence) becomes U+FFFD.
#include <string>
#include <string_view>

namespace pelorn {

std::string utf16ToUtf8(std::u16string_view text);

// Each byte that does not start a valid UTF-8 sequence becomes one U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);

}  // namespace pelorn

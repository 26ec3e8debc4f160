// Quoting puts untrusted text into log lines and messages. The quoted form
// must be one line of printable text (no raw control byte), always valid
// UTF-8 whatever the input, and must read back to exactly the input; the
// unquoted escaping is the same text without the quoting of " and \.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "check.h"
#include "base/text.h"
#include "base/utf8.h"

namespace {

using pelorn::fuzz::hexDigit;

std::optional<std::uint32_t> hexValue(std::string_view s, std::size_t at, std::size_t digits) {
  if (s.size() - at < digits) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int d = hexDigit(s[at + k]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// Reads a quoted text back: \xNN is a byte, \u and \U a character. Nothing
// when the text is not in the quoted form.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size();) {
    const char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    const char e = q[i + 1];
    i += 2;
    switch (e) {
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        const auto v = hexValue(q, i, digits);
        if (!v) return std::nullopt;
        i += digits;
        if (e == 'x') {
          out.push_back(static_cast<char>(*v));
        } else {
          // Only characters are escaped this way: never a surrogate or
          // beyond U+10FFFF, and never what a shorter escape covers.
          if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF) || *v < 0x20) return std::nullopt;
          if (e == 'U' && *v < 0x10000) return std::nullopt;
          pelorn::appendUTF8(out, static_cast<char32_t>(*v));
        }
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// The quoted form without its quotes and with \" and \\ written plainly:
// what escapeText must give.
std::string withoutQuoting(std::string_view q) {
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '\\' && i + 1 < q.size()) {
      if (q[i + 1] != '"' && q[i + 1] != '\\') out.push_back('\\');
      out.push_back(q[++i]);
    } else {
      out.push_back(q[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const std::string q = pelorn::quote(s);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  for (const char ch : q) {
    const auto b = static_cast<unsigned char>(ch);
    FUZZ_CHECK(b >= 0x20 && b != 0x7F);
  }
  FUZZ_CHECK(pelorn::fuzz::validUTF8(q));
  const auto back = unquote(q);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == s);
  FUZZ_CHECK(fmt::format("{}", pelorn::quoted{s}) == q);
  // A peer's text in a message: the same escapes, quotes and backslashes kept.
  FUZZ_CHECK(pelorn::escapeText(s) == withoutQuoting(q));
  return 0;
}

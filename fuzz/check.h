#pragma once
// Property checks for the fuzz targets: a broken property aborts, which
// libFuzzer reports as a crash and saves the input that caused it.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iconv.h>
#include <string>
#include <string_view>

namespace pelorn::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

// True when s is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF. The properties judge the program's own decoder
// with it, so it is glibc's decoder (iconv from UTF-8), not a second copy of
// the program's rules that would share their mistakes.
inline bool validUTF8(std::string_view s) {
  static const iconv_t cd = [] {
    const iconv_t d = iconv_open("UTF-32LE", "UTF-8");
    if (d == reinterpret_cast<iconv_t>(-1)) fail("iconv_open(UTF-32LE, UTF-8)", __FILE__, __LINE__);
    return d;
  }();
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // One input byte gives at most one code point of four bytes.
  std::string out(4 * s.size() + 4, '\0');
  char* in = const_cast<char*>(s.data());
  std::size_t inLeft = s.size();
  char* o = out.data();
  std::size_t outLeft = out.size();
  return iconv(cd, &in, &inLeft, &o, &outLeft) != static_cast<std::size_t>(-1) && inLeft == 0;
}

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace pelorn::fuzz

#define FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::pelorn::fuzz::fail(#cond, __FILE__, __LINE__))

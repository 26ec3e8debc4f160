#pragma once
// International domain names: the ASCII form a name is stored and matched
// in by DNS, made with libidn2 by UTS #46 processing, non-transitional
// (IDNA2008: "ß" and final "ς" are kept and encoded, not mapped), with its
// checks (the bidi rule, the joiner rules, no leading combining mark).
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorn {

// Converts name label by label: a label of ASCII characters only, "xn--" or
// not, stays exactly as it is; any other label becomes its A-label. The
// error is one of a short fixed list of reasons, the same on every build.
// name must be valid UTF-8.
result<std::string> toASCIIName(std::string_view name);

// True when every byte of s is ASCII.
bool isASCII(std::string_view s);

}  // namespace pelorn

#include "base/idna.h"

#include <idn2.h>

#include <cstdint>
#include <memory>
#include <new>

namespace pelorn {
namespace {

// Our own words for libidn2's codes: the list is fixed, so a message does
// not change with the library's texts or language.
std::string_view reasonFor(int code) {
  switch (code) {
    case IDN2_LEADING_COMBINING: return "a label starts with a combining mark";
    case IDN2_CONTEXTJ:
    case IDN2_CONTEXTJ_NO_RULE: return "a joiner stands where it is not allowed";
    case IDN2_BIDI: return "a label breaks the rules for right-to-left text";
    case IDN2_2HYPHEN:
    case IDN2_HYPHEN_STARTEND: return "a label has a hyphen where none is allowed";
    case IDN2_TOO_BIG_LABEL:
    case IDN2_TOO_BIG_DOMAIN:
    case IDN2_PUNYCODE_BIG_OUTPUT: return "a label is longer than 63 characters in ASCII form";
    case IDN2_DISALLOWED:
    case IDN2_UNASSIGNED:
    case IDN2_CONTEXTO:
    case IDN2_CONTEXTO_NO_RULE:
    case IDN2_NOT_NFC:
    // A character the mapping keeps but an A-label cannot carry: a space,
    // "/", "@", "*".
    case IDN2_ALABEL_ROUNDTRIP_FAILED: return "it holds a character that is not allowed in a name";
    default: return "it has no ASCII form";
  }
}

struct idn2Deleter {
  void operator()(std::uint8_t* p) const { idn2_free(p); }
};

result<std::string> labelToASCII(std::string_view label) {
  // libidn2 reads a C string: a NUL would end the label early.
  if (label.find('\0') != std::string_view::npos) {
    return err(std::string(reasonFor(IDN2_DISALLOWED)));
  }
  const std::string text(label);
  std::uint8_t* converted = nullptr;
  const int code = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(text.c_str()), &converted,
                                  IDN2_NONTRANSITIONAL);
  const std::unique_ptr<std::uint8_t, idn2Deleter> owned(converted);
  if (code == IDN2_MALLOC) throw std::bad_alloc();
  if (code != IDN2_OK) return err(std::string(reasonFor(code)));
  std::string ascii(reinterpret_cast<const char*>(converted));
  // The mapping turns some characters into a dot ("。", "⒈") or into
  // nothing at all (a soft hyphen): one label given must stay one label.
  if (ascii.find('.') != std::string::npos) return err("a character in it stands for a dot");
  if (ascii.empty()) return err("a label is empty in ASCII form");
  return ascii;
}

}  // namespace

bool isASCII(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

result<std::string> toASCIIName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (isASCII(label)) {
      out += label;
    } else {
      result<std::string> ascii = labelToASCII(label);
      if (!ascii) return ascii;
      out += *ascii;
    }
    if (dot == std::string_view::npos) return out;
    out += '.';
    start = dot + 1;
  }
}

}  // namespace pelorn

#include "base/secrets.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace pelorn {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How a spelling of one byte of a secret meets the text at some offset.
enum class meet { no, whole, cutShort };

// Whether text at `at` holds b as written in one of its forms; consumed is
// the length of the spelling found. `form` picks the form to try:
// 0 as sent, 1 a backslash escape, 2 a \u escape, 3 %XX, 4 '+' for a space.
meet spelled(std::string_view text, std::size_t at, unsigned char b, int form,
             std::size_t& consumed) {
  // The spelling's bytes are compared one by one; hex digits in either case.
  auto compare = [&](std::string_view pattern) {
    for (std::size_t k = 0; k < pattern.size(); ++k) {
      if (at + k >= text.size()) return meet::cutShort;
      char want = pattern[k], got = text[at + k];
      bool same = want == '?' ? hexDigit(got) >= 0 : want == got;
      if (!same) return meet::no;
    }
    consumed = pattern.size();
    return meet::whole;
  };
  auto hexAt = [&](std::size_t k) { return hexDigit(text[at + k]); };
  switch (form) {
    case 0: {
      char raw[2] = {static_cast<char>(b), 0};
      return compare(std::string_view(raw, 1));
    }
    case 1: {
      const char* shortForm = nullptr;
      switch (b) {
        case '"': shortForm = "\\\""; break;
        case '\\': shortForm = "\\\\"; break;
        case '/': shortForm = "\\/"; break;
        case '\b': shortForm = "\\b"; break;
        case '\f': shortForm = "\\f"; break;
        case '\n': shortForm = "\\n"; break;
        case '\r': shortForm = "\\r"; break;
        case '\t': shortForm = "\\t"; break;
        default: return meet::no;
      }
      return compare(shortForm);
    }
    case 2: {
      if (b >= 0x80) return meet::no;  // \u escapes name characters, not bytes
      meet m = compare("\\u00??");
      if (m == meet::whole && (hexAt(4) << 4 | hexAt(5)) != b) return meet::no;
      if (m == meet::cutShort) {
        // What is there of the hex digits must agree with b.
        for (std::size_t k = 4; k < 6 && at + k < text.size(); ++k) {
          if (hexAt(k) != ((k == 4 ? b >> 4 : b) & 0xF)) return meet::no;
        }
      }
      return m;
    }
    case 3: {
      meet m = compare("%??");
      if (m == meet::whole && (hexAt(1) << 4 | hexAt(2)) != b) return meet::no;
      if (m == meet::cutShort && at + 1 < text.size() && hexAt(1) != (b >> 4)) return meet::no;
      return m;
    }
    case 4: return b == ' ' ? compare("+") : meet::no;
    default: return meet::no;
  }
}

// The ends of every way the text from `start` spells the whole secret;
// cutShort is set when the text ends inside a spelling of it.
std::vector<std::size_t> spellings(std::string_view text, std::size_t start, std::string_view value,
                                   bool& cutShort) {
  std::vector<std::size_t> at{start}, next;
  for (unsigned char b : value) {
    next.clear();
    for (std::size_t offset : at) {
      if (offset == text.size()) {
        cutShort = true;
        continue;
      }
      for (int form = 0; form <= 4; ++form) {
        std::size_t consumed = 0;
        meet m = spelled(text, offset, b, form, consumed);
        if (m == meet::whole) next.push_back(offset + consumed);
        if (m == meet::cutShort) cutShort = true;
      }
    }
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    at.swap(next);
    if (at.empty()) break;
  }
  return at;
}

}  // namespace

std::string hideSecrets(std::string_view text, std::span<const secret> secrets, bool cut) {
  std::vector<const secret*> hidden;
  for (const secret& s : secrets) {
    if (s.Value.size() >= limits::shortestHiddenSecret) hidden.push_back(&s);
  }
  if (hidden.empty()) return std::string(text);

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = i;
    const secret* found = nullptr;
    bool tail = false;
    for (const secret* s : hidden) {
      // Every spelling of a byte starts with it, a backslash, "%" or "+".
      const char c = text[i];
      if (c != s->Value[0] && c != '\\' && c != '%' && c != '+') continue;
      bool cutShort = false;
      std::vector<std::size_t> ends = spellings(text, i, s->Value, cutShort);
      if (!ends.empty() && ends.back() > end) {
        end = ends.back();
        found = s;
      }
      tail = tail || cutShort;
    }
    if (found) {
      out += found->Label;
      i = end;
    } else if (cut && tail) {
      // The rest of the text is the start of a secret.
      break;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace pelorn

/*
 * Checks the conversions between UTF-8 and UTF-16, which put U+FFFD in place of invalid input. One
 * direction writes one for each unpaired surrogate, the other one for each invalid byte. Invalid
 * text is thus changed by a round trip, while valid text must come back the same.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/utf16.h"

namespace pelorn {
namespace {

TEST(Utf16ToUtf8, EncodesCharactersAndReplacesUnpairedSurrogates) {
  struct Case {
    const char* name;
    std::u16string in;
    std::string_view want;
  };
  // Lone surrogates are built from numbers because a literal cannot name them. After an unpaired
  // high surrogate, reading resumes at the very next unit: in D83D D83D DE00 the first is replaced
  // and the other two form U+1F600. One expected literal is split before "b", which would
  // otherwise be read as another hex digit of \xbd.
  const Case kCases[] = {
      {"empty", u"", ""},
      {"ascii", u"a=b\t", "a=b\t"},
      {"two-byte", u"f\u00fcr", "f\xc3\xbcr"},
      {"three-byte", u"\u3000\uffff", "\xe3\x80\x80\xef\xbf\xbf"},
      {"pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
      {"last pair", u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
      {"lone high", std::u16string{u'a', char16_t(0xD800), u'b'},
       "a\xef\xbf\xbd"
       "b"},
      {"lone low", std::u16string{char16_t(0xDC00)}, "\xef\xbf\xbd"},
      {"high at end", std::u16string{u'x', char16_t(0xDBFF)}, "x\xef\xbf\xbd"},
      {"reversed pair", std::u16string{char16_t(0xDC00), char16_t(0xD800)},
       "\xef\xbf\xbd\xef\xbf\xbd"},
      {"two highs then low", std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
       "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"nul kept", std::u16string(1, u'\0'), std::string_view("\0", 1)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16ToUtf8(c.in), c.want);
  }
}

TEST(Utf8ToUtf16, DecodesAndReplacesEachInvalidByte) {
  struct Case {
    const char* name;
    std::string_view in;
    std::u16string want;
  };
  // A broken sequence does not swallow what follows: e3 80 gives two U+FFFD and the "z" stays.
  const Case kCases[] = {
      {"empty", "", u""},
      {"umlaut", "f\xc3\xbcr", u"f\u00fcr"},
      {"astral", "\xf0\x9f\x98\x80", u"\U0001F600"},
      {"stray continuation", "a\x80z", u"a\ufffdz"},
      {"truncated three-byte", "\xe3\x80z", u"\ufffd\ufffdz"},
      {"truncated at end", "x\xf0\x9f\x98", u"x\ufffd\ufffd\ufffd"},
      {"overlong two-byte", "\xc0\xaf", u"\ufffd\ufffd"},
      {"overlong three-byte", "\xe0\x80\xaf", u"\ufffd\ufffd\ufffd"},
      {"encoded surrogate", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
      {"invalid lead bytes", "\xf5\xff", u"\ufffd\ufffd"},
      {"largest", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8ToUtf16(c.in), c.want);
  }
}

TEST(Utf16, RoundTripKeepsValidText) {
  // Holds characters of one, two, three and four bytes; the last needs a surrogate pair.
  const std::string_view text = "Zonendomain f\xc3\xbcr \xe2\x82\xac \xf0\x9f\x98\x80 \"@\"";
  EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(text)), text);
}

}  // namespace
}  // namespace pelorn

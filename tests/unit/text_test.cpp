/*
 * Table tests for trimming, lower-casing, case-insensitive comparison, quoting and integer
 * parsing. The string-to-string tables share Case, and the quoting table feeds two tests, so one
 * row fixes the result of both quote and escapeText. Several rows hold invalid UTF-8 on purpose:
 * such bytes must come through unchanged, or as \x escapes when quoted, and must not turn into
 * U+FFFD.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"

namespace pelorn {
namespace {

// The views point at string literals, which outlive the tables. A text with an inner NUL needs an
// explicit length, because a view made from a plain literal ends at the first NUL.
struct Case {
  const char* name;
  std::string_view in;
  std::string_view want;
};

TEST(TrimSpace, RemovesWhiteSpaceAtBothEndsOnly) {
  // Trimming goes by whole characters. The bytes e3 80 are only the first two of U+3000 (e3 80
  // 80), so they stay. An invalid byte ends the trimming on its side: in the row with \xff and
  // \xc2 the outer spaces go and the inner ones stay.
  const Case kCases[] = {
      {"empty", "", ""},
      {"only spaces", " \t\n\v\f\r ", ""},
      {"ascii both ends", " \t a b \r\n", "a b"},
      {"inside kept", "a\u3000\u0085b", "a\u3000\u0085b"},
      {"next line", "\u0085x\u0085", "x"},
      {"no-break space", "\u00a0x\u00a0", "x"},
      {"ogham space mark", "\u1680x", "x"},
      {"en quad to hair space", "\u2000\u2005\u200ax", "x"},
      {"line and paragraph separator", "x\u2028\u2029", "x"},
      {"narrow and medium spaces", "\u202f\u205fx", "x"},
      {"ideographic space", "\u3000x\u3000", "x"},
      {"zero width space is not space", "\u200bx\u200b", "\u200bx\u200b"},
      {"word joiner is not space", "\u2060x\u2060", "\u2060x\u2060"},
      {"byte order mark is not space", "\ufeffx\ufeff", "\ufeffx\ufeff"},
      {"mongolian vowel separator is not space", "\u180ex\u180e", "\u180ex\u180e"},
      {"invalid byte stops trimming", " \xff x \xc2 ", "\xff x \xc2"},
      {"split space encoding is not space", "x\xe3\x80", "x\xe3\x80"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

TEST(ToLowerSimple, MapsEachCharacter) {
  // Each character maps to one character: U+0130 gives a plain "i", without the combining dot that
  // full mapping adds. The byte length may still change, as U+023A takes two bytes and U+2C65
  // three, so output cannot be written over the input in place.
  const Case kCases[] = {
      {"ascii only letters change", "Hello-World_09.EXAMPLE", "hello-world_09.example"},
      {"sigma", "\u03a3\u03c3\u03c2", "\u03c3\u03c3\u03c2"},
      {"kelvin sign", "\u212a", "k"},
      {"dotted capital I by simple mapping", "\u0130", "i"},
      {"dotless i unchanged", "\u0131", "\u0131"},
      {"german", "F\u00dcR", "f\u00fcr"},
      {"mapping that grows in bytes", "\u023a", "\u2c65"},
      {"astral", "\U00010400", "\U00010428"},
      {"invalid bytes kept", "A\xff\xc3(B\xed\xa0\x80", "a\xff\xc3(b\xed\xa0\x80"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toLowerSimple(c.in), c.want);
  }
}

TEST(EqualFold, ComparesAfterSimpleCaseFolding) {
  struct FoldCase {
    const char* name;
    std::string_view a, b;
    bool want;
  };
  // Folding is not the same as comparing toLowerSimple results. The two small sigmas are equal
  // here though lower-casing keeps them apart, and U+0130 differs from "i" though it lower-cases
  // to it. Unequal byte lengths do not prove a difference either, as U+023A and U+2C65 show.
  // Invalid bytes compare by value; decoding them all to U+FFFD would make \xfe equal \xff.
  const FoldCase kCases[] = {
      {"ascii", "Example.COM", "example.com", true},
      {"empty", "", "", true},
      {"prefix only", "example", "example.", false},
      {"different letters", "abc", "abd", false},
      {"capital sigma and final sigma", "\u03a3", "\u03c2", true},
      {"sigma and final sigma", "\u03c3", "\u03c2", true},
      {"kelvin sign and K", "\u212a", "K", true},
      {"kelvin sign and k", "\u212a", "k", true},
      {"long s and s", "\u017f", "s", true},
      {"long s and S", "\u017f", "S", true},
      {"dotted capital I is not i", "\u0130", "i", false},
      {"dotless i is not i", "\u0131", "i", false},
      {"dotless i is not I", "\u0131", "I", false},
      {"different byte lengths", "\u023a", "\u2c65", true},
      {"same invalid bytes", "a\xff", "A\xff", true},
      {"different invalid bytes", "\xfe", "\xff", false},
      {"invalid byte against replacement character", "\xff", "\ufffd", false},
  };
  for (const FoldCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equalFold(c.a, c.b), c.want);
    // The swapped call catches a comparison that stops at the end of one argument, such as
    // "example" against "example.".
    EXPECT_EQ(equalFold(c.b, c.a), c.want);
  }
}

const Case kQuoteCases[] = {
    {"empty", "", R"("")"},
    {"plain", "vpn example", R"("vpn example")"},
    {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
    {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {"other controls", std::string_view("\x00\x01\x1b", 3), R"("\x00\x01\x1b")"},
    {"delete", "\x7f", R"("\x7f")"},
    {"printable non-ascii unchanged", "f\u00fcr \u4e16 \U0001f600",
     "\"f\u00fcr \u4e16 \U0001f600\""},
    {"c1 control", "\u0085", R"("\u0085")"},
    {"no-break space is not printable", "\u00a0", R"("\u00a0")"},
    {"zero width space", "\u200b", R"("\u200b")"},
    {"astral non-printable", "\U000e0001", R"("\U000e0001")"},
    {"unassigned", "\U0010ffff", R"("\U0010ffff")"},
    {"invalid byte", "a\xffz", R"("a\xffz")"},
    {"truncated sequence each byte", "\xe4\xb8", R"("\xe4\xb8")"},
    {"overlong", "\xc0\xaf", R"("\xc0\xaf")"},
    {"overlong three bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
    {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
    {"bad continuation then valid", "\xc3(\u00e9", "\"\\xc3(\u00e9\""},
    {"real replacement character unchanged", "\ufffd", "\"\ufffd\""},
};

TEST(Quote, EscapesLikePercentQ) {
  for (const Case& c : kQuoteCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote(c.in), c.want);
  }
  EXPECT_EQ(fmt::format("zone {} not found", quoted{"a\"b"}), R"(zone "a\"b" not found)");
}

// The same escapes as quote, except that '"' and '\\' stay as they are.
TEST(EscapeText, QuoteWithoutQuotes) {
  for (const Case& c : kQuoteCases) {
    const std::string_view in = c.in;
    // quote adds a backslash before these two characters and escapeText does not, so the shared
    // expectation fits only rows without them.
    if (in.find_first_of("\"\\") != std::string_view::npos) continue;
    SCOPED_TRACE(c.name);
    // Drops the first and last character, the quotes: the six characters "\x7f" become the four of
    // \x7f.
    EXPECT_EQ(escapeText(c.in), c.want.substr(1, c.want.size() - 2));
  }
  EXPECT_EQ(escapeText(R"({"a":"b\c"})"), R"({"a":"b\c"})");
  // Line breaks and ESC become visible escapes, so JSON of several lines comes out as one line
  // with its quotes untouched.
  EXPECT_EQ(escapeText("{\n  \"error\": \"\x1b[31mboom\"\n}"),
            R"({\n  "error": "\x1b[31mboom"\n})");
}

TEST(ParseInt64, AcceptsSignAndDigitsOnly) {
  struct IntCase {
    const char* name;
    std::string_view in;
    std::optional<std::int64_t> want;
  };
  // The digit count cannot decide overflow: the 22 digits of "0009223372036854775807" fit, while
  // the 19 of "9223372036854775808" do not. The smallest value has a magnitude one above the
  // largest, so parsing a positive number and negating it afterwards would lose it. A leading zero
  // does not mean octal: "0300" is 300.
  const IntCase kCases[] = {
      {"plain", "300", 300},
      {"plus sign", "+300", 300},
      {"leading zeros", "0300", 300},
      {"negative", "-5", -5},
      {"minus zero", "-0", 0},
      {"largest", "9223372036854775807", INT64_MAX},
      {"one past largest", "9223372036854775808", std::nullopt},
      {"smallest", "-9223372036854775808", INT64_MIN},
      {"one past smallest", "-9223372036854775809", std::nullopt},
      {"far too long", "99999999999999999999999", std::nullopt},
      {"zeros before largest", "0009223372036854775807", INT64_MAX},
      {"empty", "", std::nullopt},
      {"plus alone", "+", std::nullopt},
      {"minus alone", "-", std::nullopt},
      {"two signs", "+-1", std::nullopt},
      {"unit suffix", "300s", std::nullopt},
      {"exponent", "3e2", std::nullopt},
      {"separator", "3_00", std::nullopt},
      {"hex prefix", "0x10", std::nullopt},
      {"leading space", " 1", std::nullopt},
      {"trailing space", "1 ", std::nullopt},
      {"non-ascii digit", "\u0661", std::nullopt},
  };
  for (const IntCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseInt64(c.in), c.want);
  }
}

}  // namespace
}  // namespace pelorn

/*
 * Checks the JSON side of the DNS API: decoding lists of zones and record sets, the error texts
 * for bad answers, and the exact bytes of the request bodies. The show() overloads flatten a
 * decoded response into one line and failure() turns a result into its error text, so whole
 * responses can be compared with plain strings in tables. The decoder cases also fix how duplicate
 * keys, null values and trailing data are treated.
 */
#include "dnsapi/json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace pelorn {
namespace {

// Records as one line each, "id/name/ttl" per zone and
// "id/name/type/ttl/[values]" per record set ("-" for an unset TTL).
std::string show(const zonesResponse& r) {
  // Being empty marks the first zone, which gets no separator. That works because each entry has
  // at least its slashes, even when all its fields are unset.
  std::string out;
  for (const zone& z : r.Zones)
    out += fmt::format("{}{}/{}/{}", out.empty() ? "" : ";", z.ID, z.Name, z.TTL);
  return out;
}

std::string show(const rrsetsResponse& r) {
  std::string out;
  for (const rrset& s : r.RRSets) {
    std::string values;
    for (const rrsetRecord& v : s.Records) values += (values.empty() ? "" : ",") + v.Value;
    // A dash keeps an unset TTL apart from a TTL of 0, which is a real value here.
    out += fmt::format("{}{}/{}/{}/{}/[{}]", out.empty() ? "" : ";", s.ID, s.Name, s.Type,
                       s.TTL ? std::to_string(*s.TTL) : "-", values);
  }
  return out;
}

// The input is a string_view so that it can hold zero bytes, which the escape test needs.
struct Case {
  const char* name;
  std::string_view in;
  const char* want;
};

TEST(DecodeZones, Decodes) {
  // Keys are compared after their escapes are resolved and without regard to case, so "id" and
  // "ID" are duplicates and the later 3 replaces 2. A null leaves a scalar as it was: an id of 9
  // followed by null is still 9. Reading stops at the end of the first JSON value, so whatever
  // comes after it is not even checked for syntax.
  const Case cases[] = {
      {"exact keys",
       R"({"zones":[{"id":1,"name":"example.com","ttl":3600},{"id":2,"name":"b.example","ttl":60}]})",
       "1/example.com/3600;2/b.example/60"},
      {"keys ignoring case", R"({"Zones":[{"ID":7,"NAME":"example.com","Ttl":5}]})",
       "7/example.com/5"},
      {"escaped key", R"({"zon\u0065s":[{"\u0069d":8}]})", "8//0"},
      {"later duplicate wins",
       R"({"zones":[{"id":1}],"zones":[{"id":2,"ID":3,"name":"a","name":"b"}]})", "3/b/0"},
      {"unknown keys skipped whatever their value",
       R"({"meta":{"pagination":{"page":1,"next":[null,{"id":"x"},[true]]}},"zones":[{"extra":{"id":"x"},"id":4,"name":"z","ttl":1,"list":[1.5,"s"]}],"id":"x"})",
       "4/z/1"},
      {"null and missing leave fields empty",
       R"({"zones":[{"id":null,"name":null,"ttl":null},{}]})", "0//0;0//0"},
      {"null keeps an earlier scalar", R"({"zones":[{"id":9,"id":null}]})", "9//0"},
      {"null list", R"({"zones":null})", ""},
      {"null body", "null", ""},
      {"empty object", "{}", ""},
      {"signed 64-bit limits",
       R"({"zones":[{"id":9223372036854775807,"ttl":-9223372036854775808},{"id":-0}]})",
       "9223372036854775807//-9223372036854775808;0//0"},
      {"trailing data ignored", " {\"zones\":[{\"id\":1}]} garbage", "1//0"},
      {"second value ignored", R"({"zones":[{"id":1}]}{"zones":[{"id":2}]})", "1//0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeZonesResponse(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Message;
    EXPECT_EQ(show(*got), c.want);
  }
}

TEST(DecodeRRSets, Decodes) {
  // Null acts differently here than on the plain numbers of a zone: the TTL of a record set is
  // optional, so a later null unsets the 5 read before. A repeated list starts afresh instead of
  // adding to the first: records a and b followed by c leave just c. A null inside the list still
  // counts as an element and gives an empty record set.
  const Case cases[] = {
      {"exact keys",
       R"({"rrsets":[{"id":"@/A","name":"@","type":"A","ttl":300,"records":[{"value":"192.0.2.1"},{"value":"192.0.2.2"}]}]})",
       "@/A/@/A/300/[192.0.2.1,192.0.2.2]"},
      // U+017F LATIN SMALL LETTER LONG S folds to s.
      {"keys by simple case folding",
       "{\"RR\u017fETS\":[{\"Id\":\"x\",\"TYPE\":\"AAAA\",\"Records\":[{\"VALUE\":\"::1\"}]}]}",
       "x//AAAA/-/[::1]"},
      {"ttl missing", R"({"rrsets":[{"id":"a"}]})", "a///-/[]"},
      {"ttl null", R"({"rrsets":[{"ttl":null}]})", "///-/[]"},
      {"ttl zero is set", R"({"rrsets":[{"ttl":0}]})", "///0/[]"},
      {"later null unsets ttl", R"({"rrsets":[{"ttl":5,"ttl":null}]})", "///-/[]"},
      {"later list replaces earlier",
       R"({"rrsets":[{"records":[{"value":"a"},{"value":"b"}],"records":[{"value":"c"}]}]})",
       "///-/[c]"},
      {"later null empties list", R"({"rrsets":[{"records":[{"value":"a"}],"records":null}]})",
       "///-/[]"},
      {"null element is an empty record set", R"({"rrsets":[null,{"id":"b"}]})",
       "///-/[];b///-/[]"},
      {"empty list", R"({"rrsets":[]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeRRSetsResponse(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Message;
    EXPECT_EQ(show(*got), c.want);
  }
}

// A template, so that the results of both decoders can be compared as text. If decoding succeeds
// by mistake, "(decoded)" shows up in the failure message.
template <class T>
std::string failure(const result<T>& r) {
  return r ? "(decoded)" : r.error().Message;
}

struct ErrorCase {
  const char* name;
  bool zones;  // decoded as zonesResponse, else as rrsetsResponse
  std::string_view in;
  const char* want;
};

TEST(Decode, Errors) {
  // A type error does not end the reading: the first one is kept, and a syntax error or an early
  // end found later replaces it. Indexes in the path count from 0, but bytes count from 1: in
  // {"x":[1 2] the stray 2 is byte 9. A number out of range is reported at its last byte, so
  // 1e999, which fills bytes 17 to 21, gives 21. The text of a number is shown when an integer was
  // wanted, not when a string was.
  const ErrorCase cases[] = {
      {"string id in a zone other than the first", true,
       R"({"zones":[{"id":1,"name":"example.com"},{"id":"2","name":"other.example"}]})",
       "cannot decode string into zones[1].id (integer)"},
      {"fraction", true, R"({"zones":[{"ttl":1.0}]})",
       "cannot decode number 1.0 into zones[0].ttl (integer)"},
      {"exponent", true, R"({"zones":[{"id":1e2}]})",
       "cannot decode number 1e2 into zones[0].id (integer)"},
      {"above int64", true, R"({"zones":[{"id":9223372036854775808}]})",
       "cannot decode number 9223372036854775808 into zones[0].id (integer)"},
      {"below int64", true, R"({"zones":[{"id":-9223372036854775809}]})",
       "cannot decode number -9223372036854775809 into zones[0].id (integer)"},
      {"far beyond uint64", true, R"({"zones":[{"id":123456789012345678901234567890}]})",
       "cannot decode number 123456789012345678901234567890 into zones[0].id (integer)"},
      {"bool for integer", true, R"({"zones":[{"id":true}]})",
       "cannot decode bool into zones[0].id (integer)"},
      {"numeric rrset id", false, R"({"rrsets":[{"id":5}]})",
       "cannot decode number into rrsets[0].id (string)"},
      {"float rrset ttl", false, R"({"rrsets":[{"ttl":1.5}]})",
       "cannot decode number 1.5 into rrsets[0].ttl (integer)"},
      {"bool for string", false, R"({"rrsets":[{"records":[{"value":true}]}]})",
       "cannot decode bool into rrsets[0].records[0].value (string)"},
      {"later element of a nested list, past skipped keys", false,
       R"({"x":{"y":[1]},"rrsets":[{"id":"a"},{"records":[{"value":"v"},{"z":[2],"value":3}]}]})",
       "cannot decode number into rrsets[1].records[1].value (string)"},
      {"object for list", true, R"({"zones":{"id":1}})", "cannot decode object into zones (array)"},
      {"string for record", true, R"({"zones":["example.com"]})",
       "cannot decode string into zones[0] (object)"},
      {"array for string", false, R"({"rrsets":[{"name":["a"]}]})",
       "cannot decode array into rrsets[0].name (string)"},
      {"array at top", true, R"([{"id":1}])", "cannot decode array into response (object)"},
      {"number at top", false, "5", "cannot decode number into response (object)"},
      {"first type error reported", true, R"({"zones":[{"name":1},{"id":"x"}],"zones":"y"})",
       "cannot decode number into zones[0].name (string)"},
      {"later syntax error wins over type error", true, R"({"zones":[{"id":"x"}],})",
       "invalid JSON: syntax error at byte 23"},
      {"syntax error inside skipped value", true, R"({"x":[1 2],"zones":[]})",
       "invalid JSON: syntax error at byte 9"},
      {"bad literal at the last byte", true, R"({"zones":x)",
       "invalid JSON: syntax error at byte 10"},
      {"number overflowing double", true, R"({"zones":[{"id":1e999}]})",
       "invalid JSON: number out of range at byte 21"},
      {"empty body", true, "", "unexpected end of JSON input"},
      {"white space only", true, " \n\t", "unexpected end of JSON input"},
      {"cut after a number", true, R"({"zones":[{"id":1)", "unexpected end of JSON input"},
      {"cut inside a string", false, R"({"rrsets":[{"name":"exa)", "unexpected end of JSON input"},
      {"cut inside a literal", true, "nul", "unexpected end of JSON input"},
      {"cut after a type error", true, R"({"zones":[{"id":"x"})", "unexpected end of JSON input"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The zones flag picks the decoder; both results become text before they are compared, as
    // their types differ.
    EXPECT_EQ(c.zones ? failure(decodeZonesResponse(c.in)) : failure(decodeRRSetsResponse(c.in)),
              c.want);
  }
}

// The answer comes from the network: nesting depth must not exhaust the stack.
TEST(Decode, DeeplyNestedValues) {
  // Deep enough that a decoder which calls itself for each level would be likely to run out of
  // stack.
  const std::size_t depth = 200000;
  // The deep value sits under an unknown key, so skipping a value must cope with depth as well.
  // The zone behind it shows that reading goes on correctly after the skip.
  const std::string unknown =
      R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"zones":[{"id":1}]})";
  auto got = decodeZonesResponse(unknown);
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  EXPECT_EQ(show(*got), "1//0");
  // Here the brackets are under a known key and are not closed. The missing end must be what is
  // reported, although an array inside zones is also of the wrong type.
  EXPECT_EQ(failure(decodeZonesResponse(R"({"zones":)" + std::string(depth, '['))),
            "unexpected end of JSON input");
}

TEST(EncodeBodies, Exact) {
  // The body is compared byte for byte, so the order of the keys and the lack of white space are
  // fixed along with the values.
  const std::string create = encodeCreateBody("vpn", "A", 300, "192.0.2.1");
  EXPECT_EQ(create, R"({"name":"vpn","type":"A","ttl":300,"records":[{"value":"192.0.2.1"}]})");
  EXPECT_EQ(create.size(), 69u);
  // Changes the records alone: the body has no ttl key, just as the TTL body below has no records.
  const std::string set = encodeSetRecordsBody("192.0.2.1");
  EXPECT_EQ(set, R"({"records":[{"value":"192.0.2.1"}]})");
  EXPECT_EQ(set.size(), 35u);
  const std::string ttl = encodeChangeTTLBody(300);
  EXPECT_EQ(ttl, R"({"ttl":300})");
  EXPECT_EQ(ttl.size(), 11u);
  EXPECT_EQ(encodeCreateBody("@", "AAAA", 60, "2001:db8::1"),
            R"({"name":"@","type":"AAAA","ttl":60,"records":[{"value":"2001:db8::1"}]})");
}

TEST(EncodeJSONString, Escapes) {
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"plain", "vpn", R"("vpn")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control bytes", "\x00\x01\x1f"sv, R"("\u0000\u0001\u001f")"},
      {"html characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"line and paragraph separators", "a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"unchanged", "/\x7f \u00fc\u20ac\U0001F600", "\"/\x7f \u00fc\u20ac\U0001F600\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"invalid lead bytes", "\xc0\xc1\xf5\xff", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"truncated sequence", "\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"truncated at end", "\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"largest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeJSONString(c.in), c.want);
  }
}

}  // namespace
}  // namespace pelorn

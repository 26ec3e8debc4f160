/*
 * Runs hideSecrets over one table of texts, with the same secret list for each row. The label in
 * the expected text therefore shows which secret matched. Rows with the cut flag end in the middle
 * of a secret, of one of its escapes, or in unrelated text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/secrets.h"

namespace pelorn {
namespace {

const std::string kToken = "tok/en+7f3a\"9c51&d0";
const std::vector<secret> kSecrets = {
    {kToken, "[token]"}, {"s3cret-pass", "[proxy password]"}, {"short", "[short]"}};

TEST(Secrets, HiddenInEveryFormAPeerEchoesThem) {
  struct Case {
    const char* name;
    std::string in;
    bool cut;
    std::string want;
  };
  const Case cases[] = {
      {"as sent", "Authorization: Bearer " + kToken + "\r\n", false,
       "Authorization: Bearer [token]\r\n"},
      {"twice, back to back", kToken + kToken, false, "[token][token]"},
      {"JSON-escaped", R"({"auth":"Bearer tok/en+7f3a\"9c51&d0"})", false,
       R"({"auth":"Bearer [token]"})"},
      {"JSON-escaped slash", R"("tok\/en+7f3a\"9c51&d0")", false, R"("[token]")"},
      {"JSON-escaped for HTML", R"(tok/en+7f3a\u00229c51\u0026d0)", false, "[token]"},
      {"forms mixed, hex in upper case", R"(tok\u002Fen%2B7f3a\"9c51\u0026d0)", false, "[token]"},
      {"a near miss", R"(tok/en+7f3a\u00229C51&d1)", false, R"(tok/en+7f3a\u00229C51&d1)"},
      {"percent-encoded", "?auth=tok%2Fen%2B7f3a%229c51%26d0", false, "?auth=[token]"},
      {"percent-encoded, lower case", "tok%2fen%2b7f3a%229c51%26d0", false, "[token]"},
      {"second secret", "proxy said s3cret-pass", false, "proxy said [proxy password]"},
      {"short secrets are left alone", "short", false, "short"},
      {"cut inside the token", "x Bearer tok/en+7f", true, "x Bearer "},
      {"cut inside its JSON form", R"({"a":"tok\/en+7f3a\"9c)", true, R"({"a":")"},
      {"cut inside its percent form", "a=tok%2Fen%2", true, "a="},
      {"cut after one byte of it", "abc t", true, "abc "},
      {"cut inside an escape", R"(x tok/en+7f3a\u00)", true, "x "},
      {"cut inside an escape of another byte", R"(x tok/en+7f3a\u01)", true,
       R"(x tok/en+7f3a\u01)"},
      {"a tail that begins a token is kept when nothing was cut", "x Bearer tok/en+7f", false,
       "x Bearer tok/en+7f"},
      {"cut elsewhere", "nothing here", true, "nothing here"},
      {"cut after a whole token", "x " + kToken, true, "x [token]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hideSecrets(c.in, kSecrets, c.cut), c.want);
  }
}

}  // namespace
}  // namespace pelorn

/*
 * Checks the reason phrases, status line reading, request checks and time budgets of the HTTP
 * layer by comparing exact texts and values. Some tests call the httppolicy functions directly;
 * others go through send() with a real client aimed at a loopback port, where the expected error
 * text shows that the request was refused before a connection was tried. The error texts share one
 * shape, a request label of method and URL followed by the reason, so a change to requestLabel
 * shows up in several tests at once.
 */
#include <gtest/gtest.h>

#include "http/http.h"
#include "http/http_common.h"
#include "http/http_policy.h"

namespace pelorn {
namespace {

using std::chrono::milliseconds;

// The callback ignores its argument and sets no size limit, so a failure in these tests cannot
// come from the body limit.
bodyLimit anyBody() {
  return [](int) { return unlimitedBody; };
}

// Port 9 on loopback: nothing listens there, and none of these requests may
// get as far as trying.
constexpr const char* unusedURL = "http://127.0.0.1:9/v1/zones?name=example.net";

// A code without a standard phrase gives an empty string, not an error. The "599" case of the next
// test depends on this: with no peer phrase either, the text is the bare number.
TEST(Http, StandardReason) {
  EXPECT_EQ(standardReason(200), "OK");
  EXPECT_EQ(standardReason(404), "Not Found");
  EXPECT_EQ(standardReason(418), "I'm a teapot");
  EXPECT_EQ(standardReason(422), "Unprocessable Entity");
  EXPECT_EQ(standardReason(599), "");
}

TEST(Http, StatusLineAndText) {
  // An empty code means that the status line must be refused; text is then not looked at.
  struct Case {
    const char* name;
    const char* line;
    std::optional<int> code;
    const char* text;  // when the code is valid
  };
  // A peer phrase is shown only if it is valid UTF-8 without control characters or line
  // separators; otherwise the whole phrase is replaced, not just the bad byte. So "500 Oops"
  // followed by an escape byte becomes "500 Internal Server Error". A code needs exactly three
  // digits and no leading zero, which refuses 20, 099 and 2000. One literal is split before its
  // "b" because a hex escape takes in as many hex digits as follow it, and b is one.
  const Case cases[] = {
      {"peer phrase verbatim", "HTTP/1.1 418 Nope Nope", 418, "418 Nope Nope"},
      {"peer phrase over standard", "HTTP/1.0 200 Fine", 200, "200 Fine"},
      {"no phrase falls back", "HTTP/1.1 404", 404, "404 Not Found"},
      {"empty phrase falls back", "HTTP/1.1 404 ", 404, "404 Not Found"},
      {"unknown code without phrase", "HTTP/1.1 599", 599, "599"},
      {"http/2 has the standard phrase", "HTTP/2 503 ", 503, "503 Service Unavailable"},
      {"control byte in phrase not shown", "HTTP/1.1 500 Oops\x1b[2J", 500,
       "500 Internal Server Error"},
      {"tab and printable non-ASCII allowed", "HTTP/1.1 503 Nicht\tverf\xC3\xBCgbar", 503,
       "503 Nicht\tverf\xC3\xBCgbar"},
      {"C1 control in phrase not shown", "HTTP/1.1 500 a\xC2\x85[INFO] b", 500,
       "500 Internal Server Error"},
      {"line separator in phrase not shown",
       "HTTP/1.1 500 a\xE2\x80\xA8"
       "b",
       500, "500 Internal Server Error"},
      {"invalid UTF-8 in phrase not shown", "HTTP/1.1 404 Nicht gefunden\xFF", 404,
       "404 Not Found"},
      {"letters for digits", "HTTP/1.1 2OO OK", std::nullopt, ""},
      {"leading zero", "HTTP/1.1 099 Odd", std::nullopt, ""},
      {"four digits", "HTTP/1.1 2000 OK", std::nullopt, ""},
      {"two digits", "HTTP/1.1 20 OK", std::nullopt, ""},
      {"no code", "HTTP/1.1", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpcommon::statusLine line = httpcommon::splitStatusLine(c.line);
    std::optional<int> code = httppolicy::statusCode(line);
    EXPECT_EQ(code, c.code);
    // statusText needs a valid code, and reading an empty optional is undefined, so refused lines
    // stop here.
    if (code) {
      EXPECT_EQ(httppolicy::statusText(*code, line), c.text);
    }
  }
}

TEST(Http, RefusesBadHeadersBeforeSending) {
  result<httpClient> client = newHttpClient(defaultTimeout);
  // An ASSERT rather than an EXPECT, because the loop below dereferences the client.
  ASSERT_TRUE(client) << client.error().Message;
  runDeadline deadline = newDeadline(defaultTimeout);
  struct Case {
    const char* name;
    httpHeader header;
    const char* want;
  };
  // The NUL case gives the length 10 explicitly: seven characters of "Bearer ", then a, the zero
  // byte and b. Without it the string would end at the zero byte and the value would be an
  // ordinary one. A bad name is quoted in the message, while for a bad value only the name of its
  // header appears.
  const Case cases[] = {
      {"line break",
       {"Authorization", "Bearer abc\r\nX-Evil: 1"},
       "GET http://127.0.0.1:9/v1/zones?name=example.net: invalid value for header Authorization"},
      {"nul",
       {"Authorization", std::string("Bearer a\0b", 10)},
       "GET http://127.0.0.1:9/v1/zones?name=example.net: invalid value for header Authorization"},
      {"escape",
       {"Authorization", "Bearer \x1b"},
       "GET http://127.0.0.1:9/v1/zones?name=example.net: invalid value for header Authorization"},
      {"del",
       {"Authorization", "Bearer \x7F"},
       "GET http://127.0.0.1:9/v1/zones?name=example.net: invalid value for header Authorization"},
      {"name with colon",
       {"X-A:B", "v"},
       "GET http://127.0.0.1:9/v1/zones?name=example.net: invalid header name \"X-A:B\""},
      {"empty name",
       {"", "v"},
       "GET http://127.0.0.1:9/v1/zones?name=example.net: invalid header name \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The good Accept header comes first, so the check has to look beyond the first header to find
    // the bad one.
    httpRequest request{"GET", unusedURL, {{"Accept", "application/json"}, c.header}, ""};
    result<httpResponse> r = send(*client, deadline, request, anyBody());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, c.want);
    // The value may hold a credential, so no part of it may reach the error text, which can end up
    // in a log.
    EXPECT_EQ(r.error().Message.find("Bearer"), std::string::npos);
  }
  // A tab is ordinary white space inside a value.
  EXPECT_TRUE(httppolicy::checkRequest({"GET", unusedURL, {{"X-Note", "a\tb"}}, ""}));
}

TEST(Http, RefusesBadMethodAndURL) {
  // An unsupported method is reported without the usual label of method and URL in front.
  EXPECT_EQ(httppolicy::checkRequest({"PUT", unusedURL, {}, ""}).error().Message,
            "unsupported HTTP method \"PUT\"");
  EXPECT_EQ(
      httppolicy::checkRequest({"GET", "file:///etc/passwd", {}, ""}).error().Message,
      "GET file:///etc/passwd: invalid URL \"file:///etc/passwd\": scheme is not http or https");
  // The same URL rules for both transports: no credentials, a host, a port
  // in range.
  struct Case {
    const char* url;
    const char* want;
  };
  // Ports 0 and 65536 lie just outside the valid range of 1 to 65535. The host is refused both
  // when it is empty and when an IPv6 bracket is left open.
  const Case cases[] = {
      {"https://user:pw@api.example/v1",
       "GET https://user:pw@api.example/v1: credentials in the URL are not supported"},
      {"https://:443/v1", "GET https://:443/v1: invalid host in URL"},
      {"https://[::1/v1", "GET https://[::1/v1: invalid host in URL"},
      {"https://api.example:0/v1", "GET https://api.example:0/v1: invalid port in URL"},
      {"https://api.example:65536/v1", "GET https://api.example:65536/v1: invalid port in URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    result<void> r = httppolicy::checkRequest({"GET", c.url, {}, ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, c.want);
  }
  // The label never carries raw control bytes from a bad URL.
  EXPECT_EQ(httppolicy::requestLabel({"GET", "http://h/\r\nX: y", {}, ""}),
            "GET http://h/%0D%0AX:%20y");
  // A URL whose path and query hold a key is named by its host only.
  httpRequest ping{"POST", "https://hc-ping.example:8443/0f6e-key?k=v", {{"X", "\n"}}, "body"};
  // With SecretPath set, the label stops after host and port, so neither the path nor the query
  // "k=v" is shown.
  ping.SecretPath = true;
  EXPECT_EQ(httppolicy::requestLabel(ping), "POST https://hc-ping.example:8443");
  // The line break in the value of header X makes the check fail on purpose: the error text has to
  // use the shortened label too.
  result<void> r = httppolicy::checkRequest(ping);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "POST https://hc-ping.example:8443: invalid value for header X");
}

TEST(Http, FailsAtOnceAfterTheDeadline) {
  result<httpClient> client = newHttpClient(defaultTimeout);
  ASSERT_TRUE(client) << client.error().Message;
  struct Case {
    const char* name;
    runDeadline deadline;
  };
  // The release must come before the table is built, because the table holds a copy of the
  // deadline. This deadline is a fresh one, so it is the release that has to make send() fail, not
  // the passing of time.
  runDeadline released = newDeadline(defaultTimeout);
  release(released);
  const Case cases[] = {
      {"passed", runDeadline{clock::now() - milliseconds(1), false}},
      {"released", released},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both methods must fail in the same way, with the deadline named as the reason instead of a
    // connection error.
    for (const char* method : {"GET", "POST"}) {
      result<httpResponse> r = send(*client, c.deadline, {method, unusedURL, {}, "{}"}, anyBody());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message, std::string(method) +
                                       " http://127.0.0.1:9/v1/zones?name=example.net: "
                                       "run deadline exceeded");
    }
  }
}

TEST(Http, BudgetIsTheShorterOfLimitAndDeadline) {
  // One reading of the clock serves both the deadlines and the calls. With a second reading the
  // time left would shrink between the two, and the exact comparisons below would fail now and
  // then.
  const clock::time_point now = clock::now();
  // 9000 ms are left and the limit is 5000 ms, so the limit wins and DeadlineBound stays false.
  // That flag tells which of the two set the timeout.
  auto far = httppolicy::budgetFor({now + milliseconds(9000), false}, milliseconds(5000), now);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->Timeout, milliseconds(5000));
  EXPECT_FALSE(far->DeadlineBound);

  auto near = httppolicy::budgetFor({now + milliseconds(1200), false}, milliseconds(5000), now);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->Timeout, milliseconds(1200));
  EXPECT_TRUE(near->DeadlineBound);

  // Less than a millisecond left is still a limit, never "no limit".
  auto tiny =
      httppolicy::budgetFor({now + std::chrono::microseconds(10), false}, milliseconds(5000), now);
  ASSERT_TRUE(tiny);
  // 10 microseconds cut down to whole milliseconds would be 0, so the budget has to be raised to
  // 1.
  EXPECT_EQ(tiny->Timeout, milliseconds(1));

  // A deadline equal to now already counts as passed: there is no budget at all, rather than one
  // of zero.
  EXPECT_FALSE(httppolicy::budgetFor({now, false}, milliseconds(5000), now));
}

}  // namespace
}  // namespace pelorn

#include <gtest/gtest.h>

#include "http/http_common.h"
#include "http/http_policy.h"

namespace pelorn {
namespace {

using namespace httppolicy;
using httpcommon::headVerdict;
using std::chrono::milliseconds;

responseHead headOf(const char* statusLine, std::vector<httpHeader> fields = {}) {
  return {httpcommon::splitStatusLine(statusLine), std::move(fields)};
}

TEST(JudgeHead, InterimFinalAndUnusableHeads) {
  const bodyLimit limit = [](int status) { return status == 200 ? 128u : 512u; };
  struct Case {
    const char* name;
    responseHead head;
    headVerdict::kind what;
    int status;
    std::size_t limit;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"final, its status's limit", headOf("HTTP/1.1 200 OK"), headVerdict::read, 200, 128, ""},
      {"another status, another limit", headOf("HTTP/1.1 503 Busy"), headVerdict::read, 503, 512,
       ""},
      {"interim", headOf("HTTP/1.1 100 Continue"), headVerdict::interim, 100, 0, ""},
      {"early hints", headOf("HTTP/1.1 103 Early Hints"), headVerdict::interim, 103, 0, ""},
      {"garbage status", headOf("HTTP/1.1 2OO OK"), headVerdict::refuse, 0, 0,
       "the server sent an invalid response"},
      {"no status line at all", headOf("hello"), headVerdict::refuse, 0, 0,
       "the server sent an invalid response"},
      {"two different lengths",
       headOf("HTTP/1.1 200 OK", {{"Content-Length", "5"}, {"content-length", "6"}}),
       headVerdict::refuse, 200, 0,
       "the server sent an invalid response: two different Content-Length values"},
      {"a list of different lengths", headOf("HTTP/1.1 200 OK", {{"Content-Length", "5, 6"}}),
       headVerdict::refuse, 200, 0,
       "the server sent an invalid response: two different Content-Length values"},
      {"the same length twice",
       headOf("HTTP/1.1 200 OK", {{"Content-Length", "5"}, {"Content-Length", " 5"}}),
       headVerdict::read, 200, 128, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    headJudgement j = judgeHead(c.head, limit);
    EXPECT_EQ(j.What, c.what);
    EXPECT_EQ(j.Status, c.status);
    EXPECT_EQ(j.Limit, c.limit);
    EXPECT_EQ(j.Refusal, c.refusal);
  }
  EXPECT_EQ(judgeHead(headOf("HTTP/2 200 "), nullptr).Limit, unlimitedBody);
}

TEST(JudgeBody, WhatBecameOfTheBody) {
  using enum bodyEnd;
  constexpr auto ended = failureKind::connectionEnded;
  struct Case {
    const char* name;
    bodyFacts facts;
    bodyEnd want;
  };
  const Case cases[] = {
      {"read to its end", {200, 5, 128, 5, bodyRest::none, std::nullopt}, complete},
      {"no length, to its end",
       {200, std::nullopt, 128, 40, bodyRest::none, std::nullopt},
       complete},
      // The transport stopped at the limit, or read it exactly and then met
      // the connection's end: the same outcome on every platform.
      {"more than the limit, the rest unread",
       {200, 900, 128, 128, bodyRest::unread, {}},
       cutAtLimit},
      {"exactly the limit, then closed before its length",
       {200, 900, 128, 128, bodyRest::lost, ended},
       cutAtLimit},
      {"exactly the limit, then its end",
       {200, 128, 128, 128, bodyRest::none, std::nullopt},
       cutAtLimit},
      {"closed before its length, unnoticed",
       {200, 10, 128, 4, bodyRest::none, std::nullopt},
       endedEarly},
      {"closed before its length", {200, 10, 128, 4, bodyRest::lost, ended}, endedEarly},
      {"closed, no length", {200, std::nullopt, 128, 4, bodyRest::lost, ended}, lost},
      {"timed out before its length",
       {200, 10, 128, 4, bodyRest::lost, failureKind::timedOut},
       lost},
      {"no body by its status", {204, 10, 128, 0, bodyRest::none, std::nullopt}, complete},
      {"not modified", {304, 10, 128, 0, bodyRest::none, std::nullopt}, complete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judgeBody(c.facts), c.want);
  }
}

TEST(MayResend, AGetOnceMoreAfterAKeptConnectionEnded) {
  using enum resendVerdict;
  constexpr auto reused = connectionUse::reused;
  constexpr auto ended = failureKind::connectionEnded;
  struct Case {
    const char* name;
    resendFacts facts;
    resendVerdict want;
  };
  const Case cases[] = {
      {"GET, kept connection ended", {"GET", true, reused, 1, false, ended}, again},
      {"GET, not sent whole", {"GET", false, reused, 1, false, ended}, again},
      {"GET, maybe kept (WinHTTP)", {"GET", true, connectionUse::unknown, 1, false, ended}, again},
      {"GET, HTTP/2 stream refused",
       {"GET", true, reused, 1, false, failureKind::protocolError},
       again},
      {"GET, a second time", {"GET", true, reused, 2, false, ended}, no},
      {"GET, new connection", {"GET", true, connectionUse::fresh, 1, false, ended}, no},
      {"GET, an answer had begun", {"GET", true, reused, 1, true, ended}, no},
      {"GET, timed out", {"GET", true, reused, 1, false, failureKind::timedOut}, no},
      {"POST, sent, kept connection ended", {"POST", true, reused, 1, false, ended}, refused},
      {"POST, not sent whole", {"POST", false, reused, 1, false, ended}, no},
      {"POST, new connection", {"POST", true, connectionUse::fresh, 1, false, ended}, no},
      {"POST, a second time", {"POST", true, reused, 2, false, ended}, no},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mayResend(c.facts), c.want);
  }
}

TEST(EffectiveKind, AnInvalidResponseMeansTheEndOnlyWhereTheLibrarySaysSo) {
  transportFailure invalid = httpcommon::failure(phase::receive, failureKind::invalidResponse);
  const failureKind onKept = httpcommon::thisTransport.EndLooksInvalid
                                 ? failureKind::connectionEnded
                                 : failureKind::invalidResponse;
  EXPECT_EQ(effectiveKind(invalid, connectionUse::unknown, false), onKept);
  EXPECT_EQ(effectiveKind(invalid, connectionUse::reused, false), onKept);
  EXPECT_EQ(effectiveKind(invalid, connectionUse::fresh, false), failureKind::invalidResponse);
  EXPECT_EQ(effectiveKind(invalid, connectionUse::reused, true), failureKind::invalidResponse);
}

TEST(FailureText, WhichBoundRanOutAndOurWords) {
  const requestBudget deadlineBound{milliseconds(9000), true};
  const requestBudget limitBound{milliseconds(5000), false};
  struct Case {
    const char* name;
    transportFailure failure;
    timing time;
    const char* want;
  };
  const Case cases[] = {
      {"connection not up within its bound",
       httpcommon::failure(phase::tls, failureKind::timedOut),
       {deadlineBound, milliseconds(4000)},
       "connection not established within 4 s"},
      {"a bound of its own in ms",
       httpcommon::failure(phase::proxy, failureKind::timedOut),
       {deadlineBound, milliseconds(1500)},
       "connection not established within 1500 ms"},
      {"answer late on a connection that came up",
       httpcommon::failure(phase::receive, failureKind::timedOut),
       {deadlineBound, milliseconds(4000)},
       "run deadline exceeded"},
      {"no connection bound of its own",
       httpcommon::failure(phase::connect, failureKind::timedOut),
       {deadlineBound, milliseconds(9000)},
       "run deadline exceeded"},
      {"the client's limit",
       httpcommon::failure(phase::receive, failureKind::timedOut),
       {limitBound, milliseconds(5000)},
       "timed out after 5000 ms"},
      {"the deadline passed meanwhile",
       httpcommon::failure(phase::receive, failureKind::timedOut),
       {limitBound, milliseconds(5000), true},
       "run deadline exceeded"},
      {"invalid response",
       httpcommon::failure(phase::receive, failureKind::invalidResponse, "x"),
       {limitBound, milliseconds(5000)},
       "the server sent an invalid response"},
      {"head too large",
       httpcommon::failure(phase::receive, failureKind::headerTooLarge, "x"),
       {limitBound, milliseconds(5000)},
       "the response headers are too large"},
      {"a setting's own words",
       httpcommon::failure(phase::proxy, failureKind::badSetting, "invalid proxy"),
       {limitBound, milliseconds(5000)},
       "invalid proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureText(c.failure, c.time, {}), c.want);
  }
}

TEST(FailureText, LibraryWordsHideSecretsAndStayOneLine) {
  if (!httpcommon::thisTransport.FixedWords)
    GTEST_SKIP() << "this library's words are the system's";
  const secret token{"tok-1234567890", "[token]"};
  const std::string proxy = "http://user:pass-1234567@proxy.example:3128";
  const std::vector<secret> secrets{token};
  const std::vector<std::string> proxies{proxy};
  transportFailure f =
      httpcommon::failure(phase::connect, failureKind::cannotConnect,
                          "Failed to connect to " + proxy + " with tok-1234567890\n\x1b[2J");
  EXPECT_EQ(failureText(f, {{milliseconds(5000), false}, milliseconds(5000)}, {secrets, proxies}),
            "Failed to connect to http://proxy.example:3128 with [token]\\n\\x1b[2J");
}

TEST(Texts, BodyAndRequestErrors) {
  EXPECT_EQ(requestError("GET https://a.example/", notSentAgain).Message,
            "GET https://a.example/: connection lost after the request was sent; not sent again");
  EXPECT_EQ(bodyError("GET https://a.example/", endedEarlyText(4, 10)).Message,
            "GET https://a.example/: reading response body: connection closed after 4 of 10 "
            "body bytes");
  EXPECT_EQ(tooLongText(1024 * 1024), "answer exceeds 1 MiB");
  EXPECT_EQ(answerTooLong({"GET", "https://a.example/z?q=1", {}, ""}, 64 * 1024).Message,
            "GET https://a.example/z?q=1: reading response body: answer exceeds 64 KiB");
}

}  // namespace
}  // namespace pelorn

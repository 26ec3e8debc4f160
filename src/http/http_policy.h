#pragma once
// The HTTP client's rules, as pure functions over the facts a transport
// reports (http_common.h): the checks before anything is sent, the time a
// request gets, which response head counts, what became of a body, whether
// a request goes out once more, and every text a failure is reported with.
// Nothing here does input or output, reads the environment or the clock.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"
#include "base/secrets.h"
#include "http/http.h"
#include "http/http_common.h"

namespace pelorn::httppolicy {

using httpcommon::bodyRest;
using httpcommon::connectionUse;
using httpcommon::failureKind;
using httpcommon::phase;
using httpcommon::responseHead;
using httpcommon::statusLine;
using httpcommon::transportFailure;

// "<METHOD> <URL>" (with SecretPath, the URL's scheme and host only), the
// prefix of every error about a request. Bytes that cannot appear in a
// valid URL are shown as %XX.
std::string requestLabel(const httpRequest& request);

// Refuses what must never be sent: a method other than GET or POST, a URL
// that is not absolute http(s) or has no usable host, a header name that is
// not a token, a header value with a control character. The message never
// holds a header value.
result<void> checkRequest(const httpRequest& request);

// The time a request may take: the client's limit, cut to what is left of
// the deadline. Empty when the deadline has passed or was released.
struct requestBudget {
  std::chrono::milliseconds Timeout;
  bool DeadlineBound;  // the deadline, not the client's limit, ends the request
};
std::optional<requestBudget> budgetFor(const runDeadline& deadline,
                                       std::chrono::milliseconds requestLimit,
                                       clock::time_point now);

// The status code of a line: exactly three digits, the first not 0. A code
// such as "2OO" or "099" is no response, whatever a lenient parser makes of it.
std::optional<int> statusCode(const statusLine& line);

// "<code> <phrase>": the phrase the peer sent over HTTP/1.x when it is
// usable, else the standard one, else the code alone.
std::string statusText(int status, const statusLine& line);

// What a response head is: an interim one (the final head follows on the
// same exchange), the final one (its status, and at most Limit body bytes
// to read), or no usable response (Refusal says why).
struct headJudgement {
  httpcommon::headVerdict::kind What = httpcommon::headVerdict::refuse;
  int Status = 0;
  std::size_t Limit = 0;
  std::string_view Refusal;
};
headJudgement judgeHead(const responseHead& head, const bodyLimit& limit);

// The body length a head declares, when it declares one.
std::optional<std::size_t> declaredLength(const responseHead& head);

// What became of a body.
enum class bodyEnd {
  complete,    // read to its end
  cutAtLimit,  // the limit was reached: whatever followed is unknown
  endedEarly,  // the connection ended before the declared length was read
  lost,        // reading it failed; the failure says how
};
struct bodyFacts {
  int Status = 0;
  std::optional<std::size_t> Declared;  // the head's Content-Length
  std::size_t Limit = 0;
  std::size_t Size = 0;  // the bytes read
  bodyRest Rest = bodyRest::none;
  std::optional<failureKind> Failure;  // what ended the reading, if anything did
};
bodyEnd judgeBody(const bodyFacts& f);

// Whether a request whose exchange failed goes out once more, on a new
// connection. A request goes out at most twice: once, and once more when a
// kept connection (or one that may have been) ended before any answer came,
// as a server may close it while the next request is on its way (HTTP/2:
// with a GOAWAY). Only a GET goes again; a POST that went out may have taken
// effect, and is refused.
inline constexpr int mostSends = 2;
enum class resendVerdict { no, again, refused };
struct resendFacts {
  std::string_view Method;
  bool Sent = false;  // the request went out whole
  connectionUse Connection = connectionUse::unknown;
  int Sends = 1;          // times it went out so far
  bool Answered = false;  // a response head, interim ones included, arrived
  failureKind Kind = failureKind::other;
};
resendVerdict mayResend(const resendFacts& f);

// The facts of a failure as the rules read them: a library that names the
// end of a kept connection an invalid response (WinHTTP) means that end when
// no answer came on a connection that may have been kept.
failureKind effectiveKind(const transportFailure& f, connectionUse connection, bool answered);

// What no message may show, for the texts below: the client's secrets and
// the proxy variables' values (their credentials).
struct secretsView {
  std::span<const secret> Secrets;
  std::span<const std::string> ProxyValues;
};

// The timing of one request, for the text of a timed-out failure.
struct timing {
  requestBudget Budget;
  std::chrono::milliseconds ConnectTimeout;  // the connection's part of the budget
  bool DeadlinePassed = false;               // by the time the failure was seen
};

// The text of a transport failure: ours where the kind says enough (and
// for a timeout, which bound ran out), else the library's own words, their
// secrets hidden and escaped.
std::string failureText(const transportFailure& f, const timing& t, const secretsView& hidden);
// The same while the client is made: no request, no time.
std::string setupFailureText(const transportFailure& f, const secretsView& hidden);

// "<label>: <why>" as every error about a request reads.
error requestError(std::string_view label, std::string_view why);
// "<label>: reading response body: <why>".
error bodyError(std::string_view label, std::string_view why);

// The texts of what the rules decide.
inline constexpr std::string_view deadlineExceeded = "run deadline exceeded";
inline constexpr std::string_view invalidResponse = "the server sent an invalid response";
inline constexpr std::string_view outOfMemory = "out of memory";
inline constexpr std::string_view notSentAgain =
    "connection lost after the request was sent; not sent again";
std::string endedEarlyText(std::size_t got, std::size_t declared);
std::string tooLongText(std::size_t limit);

}  // namespace pelorn::httppolicy

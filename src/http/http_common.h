#pragma once
// The seam between the shared part of `send` (http.cpp: request checks,
// time budget, status rules, failure texts) and each platform's transport
// (http_curl.cpp, http_winhttp.cpp), which only moves bytes: it sends one
// request and reads the response's head and body.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/error.h"
#include "http/http.h"

namespace pelorn::httpcommon {

inline constexpr std::string_view deadlineExceeded = "run deadline exceeded";

// "<METHOD> <URL>", the prefix of every error about a request. Bytes that
// cannot appear in a valid URL are shown as %XX.
std::string requestLabel(const httpRequest& request);

// Refuses what must never be sent: a method other than GET or POST, a URL
// that is not absolute http(s), a header name that is not a token, a header
// value with a control character. The message never holds a header value.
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

// The final response's status line in its three parts, as received.
struct statusLine {
  std::string Version;  // "HTTP/1.1", "HTTP/2"
  std::string Code;     // the status code as written
  std::string Phrase;   // the reason phrase; over HTTP/2 and later there is none
};

// Splits "HTTP/1.1 404 Not Found" (or libcurl's "HTTP/2 200 ") into its parts.
statusLine splitStatusLine(std::string_view line);

// The status code of a line: exactly three digits, the first not 0. A code
// such as "2OO" or "099" is no response, whatever a lenient parser makes of it.
std::optional<int> statusCode(const statusLine& line);

// "<code> <phrase>": the phrase the peer sent over HTTP/1.x when it is
// usable, else the standard one, else the code alone.
std::string statusText(int status, const statusLine& line);

// What a transport tells of an exchange that ended before the response was
// read to its end or to its limit.
enum class transportStop {
  timedOut,      // the request's time ran out
  notResent,     // the connection was lost after a POST went out whole
  closedEarly,   // the connection closed before the declared body length
  invalidResponse,  // no valid HTTP response, or one that OnHead refused
  outOfMemory,
  failed,        // anything else: Text says what, in the transport's words
};
struct transportFailure {
  transportStop Stop = transportStop::failed;
  std::string Text;            // for failed
  std::size_t Received = 0;    // for closedEarly: body bytes read
  std::size_t Declared = 0;    // for closedEarly: the Content-Length
};
inline transportFailure stopped(transportStop stop, std::string text = {}) {
  return {stop, std::move(text), 0, 0};
}

// One request for the transport.
struct exchange {
  const httpRequest& Request;
  std::chrono::milliseconds Timeout;  // for all of it, connecting included
  // Called once, with the final response's status line (interim 1xx
  // responses are skipped): the most body bytes to read, or nothing when
  // the response is refused and the exchange is to stop.
  std::function<std::optional<std::size_t>(const statusLine&)> OnHead;
};

struct exchangeResult {
  bool HeadAccepted = false;  // OnHead was called and accepted the response
  std::string Body;           // up to the limit OnHead gave
  std::optional<transportFailure> Failure;
};

// The platform's transport; it never throws.
exchangeResult perform(httpClientState& state, const exchange& x);

}  // namespace pelorn::httpcommon

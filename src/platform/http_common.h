#pragma once
// Parts of the HTTP client shared by every platform implementation: request
// checks, the time budget of a request and the status text.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/error.h"
#include "platform/http.h"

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

// "<code> <phrase>": the phrase the peer sent when it is usable, else the
// standard one, else the code alone.
std::string statusText(int status, std::string_view peerPhrase);

}  // namespace pelorn::httpcommon

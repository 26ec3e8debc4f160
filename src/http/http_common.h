#pragma once
// The seam between the shared part of `send` (http.cpp) and each platform's
// transport (http_curl.cpp, http_winhttp.cpp). http.cpp decides: which
// response head counts, how much of a body is read, when a request goes out
// once more, and every text a failure is reported with. A transport only
// moves bytes and reports what happened, in the facts below.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"
#include "http/http.h"

namespace pelorn::httpcommon {

// "<METHOD> <URL>", the prefix of every error about a request. Bytes that
// cannot appear in a valid URL are shown as %XX.
std::string requestLabel(const httpRequest& request);

// Where a request goes, from its URL: what a transport that opens its own
// connections needs.
struct target {
  bool Secure = false;
  std::string Host;  // as in the URL, an IPv6 literal in brackets
  int Port = 0;
  std::string Object;  // the path (at least "/") and the query, as given
};
result<target> targetOf(std::string_view url);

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

// A status line in its three parts, as received.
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

// "Name: value" of a header line, the value without the white space around it.
httpHeader splitField(std::string_view line);

// One response head as it arrived: its status line and header fields, in
// order, names as sent.
struct responseHead {
  statusLine Status;
  std::vector<httpHeader> Fields;
};

// What to do with a head a transport has read.
struct headVerdict {
  enum kind {
    interim,  // an interim response: the next head follows on the same exchange
    read,     // the final response: read at most Limit body bytes
    refuse,   // no usable response: stop the exchange
  };
  kind What = refuse;
  std::size_t Limit = 0;
};

// The part of an exchange that was under way when it failed.
enum class phase {
  setup,    // before anything went out: the library or a setting refused
  proxy,    // asking the proxy for a tunnel
  connect,  // name resolution and the TCP connection
  tls,      // the TLS handshake (through a tunnel, possibly)
  send,     // the request going out
  receive,  // waiting for or reading the response
};

// What a transport can tell of a failure, as far as its library says.
enum class failureKind {
  timedOut,  // the exchange's own time, or the connection's, ran out
  nameNotResolved,
  cannotConnect,
  connectionEnded,  // the peer closed or reset the connection
  protocolError,    // the peer broke the protocol's framing (an HTTP/2 error)
  invalidResponse,  // no valid HTTP response
  headerTooLarge,   // a header line or the head beyond what is taken
  tls,              // the handshake or the certificate check failed
  badSetting,       // a setting of the run cannot be used; Words says why
  cancelled,        // stopped by the library or by one of the exchange's calls
  outOfMemory,
  other,
};

// What the TLS layer found wrong with a peer, where the library says so.
namespace tlsProblem {
inline constexpr unsigned untrustedIssuer = 1u << 0;
inline constexpr unsigned nameMismatch = 1u << 1;
inline constexpr unsigned outOfDate = 1u << 2;
inline constexpr unsigned revoked = 1u << 3;
inline constexpr unsigned revocationUnchecked = 1u << 4;
inline constexpr unsigned notForServers = 1u << 5;
inline constexpr unsigned invalidCertificate = 1u << 6;
inline constexpr unsigned secureChannel = 1u << 7;
}  // namespace tlsProblem

struct transportFailure {
  phase Phase = phase::receive;
  failureKind Kind = failureKind::other;
  unsigned TLSProblems = 0;  // tlsProblem bits, for Kind tls
  // The connection had carried an earlier request: it was reused, or (where
  // the library does not say) may have been.
  bool Reused = false;
  std::string Words;  // the library's own text, as it gave it; may be empty
  long Code = 0;      // the library's error number
};

inline transportFailure failure(phase at, failureKind kind, std::string words = {}, long code = 0) {
  transportFailure f;
  f.Phase = at;
  f.Kind = kind;
  f.Words = std::move(words);
  f.Code = code;
  return f;
}

// One request for the transport.
struct exchange {
  const httpRequest& Request;
  std::chrono::milliseconds Timeout;  // for all of it, connecting included
  // For the connection to be up (name resolution, proxy tunnel, TCP
  // connection, TLS handshake): at most Timeout.
  std::chrono::milliseconds ConnectTimeout;
  bool FreshConnection = false;  // on a new connection, not a kept one
  std::size_t MaxHead = 0;       // bytes of response heads, all lines together
  // Called for each response head, interim ones included, in order.
  std::function<headVerdict(const responseHead&)> OnHead;
  // Asked when the library is about to send the request once more, on a
  // new connection, after a kept one ended before any answer.
  std::function<bool()> MaySendAgain;
};

struct exchangeResult {
  bool Sent = false;        // the request went out whole
  bool HeadRead = false;    // a final head was read and OnHead took it
  std::string Body;         // up to the limit OnHead gave
  bool CutAtLimit = false;  // the limit was reached; the rest is unread
  std::optional<transportFailure> Failure;
};

// The library under a transport, as its failures name it.
struct transportTraits {
  std::string_view Name;  // "libcurl", "WinHTTP"
  // Its own words are the same on every system (and so may be shown as
  // they are); otherwise they are in the system's language.
  bool FixedWords;
};
extern const transportTraits thisTransport;

// The platform's side of a client: the state every request of the run
// shares. A failure has phase setup.
std::expected<httpClientState*, transportFailure> openTransport();
void closeTransport(httpClientState* state);

// Performs one exchange; it never throws.
exchangeResult perform(httpClientState& state, const exchange& x);

}  // namespace pelorn::httpcommon

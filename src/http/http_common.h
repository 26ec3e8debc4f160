#pragma once
// The seam between `send` (http.cpp) and each platform's transport
// (http_curl.cpp, http_winhttp.cpp). The rules (http_policy.h) decide which
// response head counts, how much of a body is read, what became of it,
// when a request goes out once more, and every text a failure is reported
// with. A transport only moves bytes and reports what happened, in the
// facts below, with the same meaning on every platform.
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
#include "http/proxy.h"

namespace pelorn::httpcommon {

// Where a request goes, from its URL: what a transport that opens its own
// connections needs.
struct target {
  bool Secure = false;
  std::string Host;  // as in the URL, an IPv6 literal in brackets
  int Port = 0;
  std::string Object;  // the path (at least "/") and the query, as given
};
result<target> targetOf(std::string_view url);

// A status line in its three parts, as received.
struct statusLine {
  std::string Version;  // "HTTP/1.1", "HTTP/2"
  std::string Code;     // the status code as written
  std::string Phrase;   // the reason phrase; over HTTP/2 and later there is none
};

// Splits "HTTP/1.1 404 Not Found" (or libcurl's "HTTP/2 200 ") into its parts.
statusLine splitStatusLine(std::string_view line);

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
  std::string Words;         // the library's own text, as it gave it; may be empty
  long Code = 0;             // the library's error number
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
  // Asked when the library is about to send the request once more on its
  // own, on a new connection, after a kept one ended before any answer
  // (libcurl does); false stops the exchange there.
  std::function<bool()> MaySendAgain;
};

// What is left of a body after the transport stopped reading it.
enum class bodyRest {
  none,    // nothing: the transport saw the body's end
  unread,  // the limit was reached and reading stopped; what followed is unknown
  lost,    // reading failed before the limit; Failure says how
};

// The connection the exchange (its last attempt) went over.
enum class connectionUse {
  fresh,    // made for it
  reused,   // kept from an earlier request
  unknown,  // the library does not say, and a kept one may have been used
};

// What one exchange did, filled in by the transport.
struct exchangeRecord {
  int Sends = 0;      // times the request went out (libcurl may send it once more)
  bool Sent = false;  // the request went out whole, the last time
  connectionUse Connection = connectionUse::unknown;
  bool HeadRead = false;           // a final head was read and OnHead took it
  std::string Body;                // up to the limit OnHead gave
  bodyRest Rest = bodyRest::none;  // of the body, once HeadRead
  std::optional<transportFailure> Failure;
};

// The library under a transport, as its failures name it.
struct transportTraits {
  std::string_view Name;  // "libcurl", "WinHTTP"
  // Its own words are the same on every system (and so may be shown as
  // they are); otherwise they are in the system's language.
  bool FixedWords;
  // It names the end of a kept connection before any answer an invalid
  // response too.
  bool EndLooksInvalid;
};
extern const transportTraits thisTransport;

// The platform's side of a client: the state every request of the run
// shares, with the proxy settings read when the client was made. A failure
// has phase setup.
std::expected<httpClientState*, transportFailure> openTransport(const proxySettings& proxy);
void closeTransport(httpClientState* state);

// Performs one exchange; it never throws.
exchangeRecord perform(httpClientState& state, const exchange& x);

}  // namespace pelorn::httpcommon

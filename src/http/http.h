#pragma once
// The HTTPS client of a run. One client per run keeps its connections open
// between requests; requests are strictly sequential. The proxy variables
// are read once, when the client is made (none set, WinHTTP takes the
// system's proxy configuration); certificate verification and TLS settings
// are the platform client's defaults.
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"
#include "base/secrets.h"
#include "http/proxy.h"

namespace pelorn {

struct httpHeader {
  std::string Name;
  std::string Value;
};

struct httpRequest {
  std::string Method;  // "GET" or "POST"
  std::string URL;     // absolute, already encoded
  std::vector<httpHeader> Headers;
  std::string Body;  // sent only with POST; its length is sent with it
  // The most the connection may take to be up (name resolution, proxy
  // tunnel, TCP connection, TLS handshake); zero: the request's whole time.
  std::chrono::milliseconds ConnectLimit{0};
  // The most the whole request may take, when less than the client's
  // limit; zero: the client's limit.
  std::chrono::milliseconds TimeLimit{0};
  // The URL's path and query hold a secret (a monitoring service's key):
  // error texts name the request by its method, scheme and host only.
  bool SecretPath = false;
};

struct httpResponse {
  int Status = 0;
  std::string StatusText;  // "404 Not Found"
  std::string Body;        // at most the limit chosen for the status
  bool Truncated = false;  // Body reached that limit: more may have followed
  // Set when reading the body failed after the headers had arrived; Body then
  // holds the bytes read before the failure.
  std::optional<error> BodyError;
};

// Whether Body may end anywhere (cut at its limit, or its reading failed),
// so that a secret may begin in its last bytes.
inline bool bodyCut(const httpResponse& response) {
  return response.Truncated || response.BodyError.has_value();
}

// How many body bytes to read, chosen by the response's status code.
// Bytes past the limit are left unread.
using bodyLimit = std::function<std::size_t(int status)>;
inline constexpr std::size_t unlimitedBody = std::numeric_limits<std::size_t>::max();

struct httpClientState;
struct httpClient {
  std::unique_ptr<httpClientState, void (*)(httpClientState*)> State{nullptr, nullptr};
  std::chrono::milliseconds RequestLimit{};  // the most one request may take
  // The proxy variables, as read when the client was made.
  proxySettings Proxy;
  // What no text of a peer may show in a message: the secrets it was made
  // with (the API token), and the proxies' user names and passwords.
  std::vector<secret> Secrets;
};

// Initialises the platform's HTTP stack once and makes the run's client,
// whose requests each get at most requestLimit. The proxy variables are
// read here, once; nothing reads the environment after that.
result<httpClient> newHttpClient(std::chrono::milliseconds requestLimit,
                                 std::vector<secret> secrets = {});

// Sends one request, bound to the deadline and the client's request limit.
// A transport failure before any response is an error naming the method
// and URL; header values and proxy credentials never appear in an error
// text.
result<httpResponse> send(httpClient& client, const runDeadline& deadline,
                          const httpRequest& request, const bodyLimit& limit);

// A peer's text (an answer's body, a reason phrase, the HTTP stack's own
// words) as a message may show it: every form of the client's secrets and
// of the proxy credentials replaced by its label; cut (the text was cut
// at a limit, or its reading failed) also drops a tail that begins one.
// The result still needs escaping.
std::string withoutSecrets(const httpClient& client, std::string_view text, bool cut);

// The error for an answer longer than its reader takes: "<METHOD> <URL>:
// reading response body: answer exceeds <limit>".
error answerTooLong(const httpRequest& request, std::size_t limit);

// The standard reason phrase of a status code, or "" for an unknown code.
std::string_view standardReason(int status);

}  // namespace pelorn

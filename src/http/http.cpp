// The one place where the HTTP client decides: the checks before anything
// is sent, the time budget, which response head counts and how much of its
// body is read, when a request goes out once more, and every text a failed
// request is reported with. The platform's transport (perform) only moves
// the bytes and reports what happened.
#include "http/http_common.h"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/limits.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/utf8.h"
#include "http/proxy.h"
#include "platform/env.h"

namespace pelorn {

std::string_view standardReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace httpcommon {
namespace {

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

}  // namespace

std::string requestLabel(const httpRequest& request) {
  std::string label = request.Method + " ";
  for (unsigned char c : request.URL) {
    if (c <= 0x20 || c == 0x7F) {
      label += fmt::format("%{:02X}", c);
    } else {
      label += static_cast<char>(c);
    }
  }
  return label;
}

result<target> targetOf(std::string_view url) {
  result<urlParts> parts = parseURL(url);
  if (!parts) return std::unexpected(parts.error());
  target t;
  t.Secure = parts->Scheme == "https";
  std::string_view authority = parts->Authority;
  if (authority.find('@') != std::string_view::npos) {
    return err("credentials in the URL are not supported");
  }
  std::optional<hostPort> address = splitHostPort(authority);
  if (!address || address->Host.empty() ||
      (address->Host.starts_with('[') && !address->Host.ends_with(']'))) {
    return err("invalid host in URL");
  }
  t.Host = std::string(address->Host);
  t.Port = t.Secure ? 443 : 80;
  if (!address->Port.empty()) {
    std::optional<int> port = parsePort(address->Port);
    if (!port) return err("invalid port in URL");
    t.Port = *port;
  }
  t.Object = parts->Path.empty() ? "/" : parts->Path;
  if (!parts->RawQuery.empty()) t.Object += "?" + parts->RawQuery;
  return t;
}

result<void> checkRequest(const httpRequest& request) {
  auto fail = [&](std::string_view why) {
    return err(fmt::format("{}: {}", requestLabel(request), why));
  };
  if (request.Method != "GET" && request.Method != "POST") {
    return err(fmt::format("unsupported HTTP method {}", quote(request.Method)));
  }
  if (result<target> t = targetOf(request.URL); !t) return fail(t.error().Message);
  for (const httpHeader& h : request.Headers) {
    if (h.Name.empty() || !std::all_of(h.Name.begin(), h.Name.end(), isTokenChar)) {
      return fail(fmt::format("invalid header name {}", quote(h.Name)));
    }
    if (std::any_of(h.Value.begin(), h.Value.end(), [](unsigned char c) { return isControl(c); })) {
      return fail(fmt::format("invalid value for header {}", h.Name));
    }
  }
  return {};
}

std::optional<requestBudget> budgetFor(const runDeadline& deadline,
                                       std::chrono::milliseconds requestLimit,
                                       clock::time_point now) {
  if (deadline.Released || now >= deadline.Expires) return std::nullopt;
  // Rounded up: a timeout of zero would mean no limit at all.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.Expires - now);
  if (left <= requestLimit) return requestBudget{left, true};
  return requestBudget{requestLimit, false};
}

statusLine splitStatusLine(std::string_view line) {
  statusLine parts;
  std::size_t space = line.find(' ');
  parts.Version = std::string(line.substr(0, space));
  if (space == std::string_view::npos) return parts;
  std::string_view rest = line.substr(space + 1);
  std::size_t end = rest.find(' ');
  parts.Code = std::string(rest.substr(0, end));
  if (end != std::string_view::npos) parts.Phrase = std::string(rest.substr(end + 1));
  return parts;
}

std::optional<int> statusCode(const statusLine& line) {
  const std::string& c = line.Code;
  if (c.size() != 3 || c[0] < '1' || c[0] > '9') return std::nullopt;
  if (!std::all_of(c.begin(), c.end(), [](char d) { return d >= '0' && d <= '9'; })) {
    return std::nullopt;
  }
  return (c[0] - '0') * 100 + (c[1] - '0') * 10 + (c[2] - '0');
}

httpHeader splitField(std::string_view line) {
  std::size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  std::string_view value =
      colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return {std::string(name), std::string(value)};
}

namespace {

// A phrase is shown as the peer sent it only when it is UTF-8 made of tabs
// and printable characters; anything else (a terminal escape, a C1 control,
// a line or paragraph separator, a stray byte) could steer a terminal or
// break a log line, so the standard phrase stands in for it.
bool usablePhrase(std::string_view phrase) {
  if (phrase.empty()) return false;
  for (std::size_t i = 0; i < phrase.size();) {
    utf8Char c = decodeUTF8(phrase, i);
    if (!c.Valid || (c.Char != '\t' && !unicode::isPrintable(c.Char))) return false;
    i += c.Width;
  }
  return true;
}

}  // namespace

std::string statusText(int status, const statusLine& line) {
  std::string_view peerPhrase;
  if (line.Version.starts_with("HTTP/1.")) peerPhrase = line.Phrase;
  std::string_view phrase = usablePhrase(peerPhrase) ? peerPhrase : standardReason(status);
  if (phrase.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

namespace {

constexpr std::string_view deadlineExceeded = "run deadline exceeded";
constexpr std::string_view invalidResponse = "the server sent an invalid response";
constexpr std::string_view differingLengths =
    "the server sent an invalid response: two different Content-Length values";
constexpr std::string_view notSentAgain =
    "connection lost after the request was sent; not sent again";

// The values of the proxy variables, whose credentials no message may show.
std::vector<std::string> proxyValues() {
  std::vector<std::string> values;
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    std::string value = getEnv(name);
    if (!value.empty()) values.push_back(std::move(value));
  }
  return values;
}

// A library's own message as one of ours: no line break or full stop at
// the end, and a first word in lower case unless it is an acronym.
std::string tidyWords(std::string text) {
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string tlsText(unsigned problems) {
  struct problemText {
    unsigned Problem;
    std::string_view Text;
  };
  static constexpr problemText texts[] = {
      {tlsProblem::untrustedIssuer, "certificate not signed by a trusted authority"},
      {tlsProblem::nameMismatch, "certificate does not match the server name"},
      {tlsProblem::outOfDate, "certificate expired or not yet valid"},
      {tlsProblem::revoked, "certificate revoked"},
      {tlsProblem::revocationUnchecked, "certificate revocation could not be checked"},
      {tlsProblem::notForServers, "certificate not meant for a server"},
      {tlsProblem::invalidCertificate, "invalid certificate"},
      {tlsProblem::secureChannel, "secure channel error"},
  };
  std::string text = "TLS failure";
  bool first = true;
  for (const problemText& t : texts) {
    if (!(problems & t.Problem)) continue;
    text += first ? ": " : ", ";
    text += t.Text;
    first = false;
  }
  return text;
}

// Our words for a kind of failure, where a library's own may be in the
// system's language.
std::string_view kindText(failureKind kind) {
  switch (kind) {
    case failureKind::timedOut: return "the operation timed out";
    case failureKind::nameNotResolved: return "the server name could not be resolved";
    case failureKind::cannotConnect: return "could not connect to the server";
    case failureKind::connectionEnded: return "the connection was reset or closed";
    case failureKind::invalidResponse: return invalidResponse;
    case failureKind::headerTooLarge: return "the response headers are too large";
    case failureKind::cancelled: return "the operation was cancelled";
    case failureKind::outOfMemory: return "out of memory";
    case failureKind::tls:
    case failureKind::protocolError:
    case failureKind::badSetting:
    case failureKind::other: break;
  }
  return {};
}

// A library's own words as a message shows them: they may quote what a peer
// sent (a certificate's subject, a header), so no secret stays in them and,
// escaped, they stay one line and steer no terminal. Without a client (while
// it is made) only the proxies' credentials are known.
std::string libraryWords(const httpClient* client, std::string words) {
  std::string text = hideProxyCredentials(std::move(words), proxyValues());
  if (client) return escapeText(withoutSecrets(*client, text, false));
  return escapeText(hideSecrets(text, proxySecrets(proxyValues()), false));
}

// The text of a failure that is not about the request's time: ours where
// the kind says enough, else the library's own words.
std::string failureText(const transportFailure& f, const httpClient* client) {
  switch (f.Kind) {
    case failureKind::invalidResponse:
    case failureKind::headerTooLarge:
    case failureKind::outOfMemory: return std::string(kindText(f.Kind));
    case failureKind::badSetting: return f.Words;
    default: break;
  }
  if (!f.Words.empty() && thisTransport.FixedWords) return libraryWords(client, f.Words);
  if (f.Kind == failureKind::tls) return tlsText(f.TLSProblems);
  if (std::string_view ours = kindText(f.Kind); !ours.empty()) return std::string(ours);
  if (std::string words = tidyWords(f.Words); !words.empty()) {
    return libraryWords(client, fmt::format("{} (error {})", words, f.Code));
  }
  return fmt::format("{} error {}", thisTransport.Name, f.Code);
}

// What one request is, for the texts of its failures.
struct attempt {
  const httpRequest& Request;
  requestBudget Budget;
  std::chrono::milliseconds ConnectTimeout;  // the connection's part of the budget
  const runDeadline& Deadline;
  const httpClient& Client;
};

bool beforeConnected(phase p) {
  return p == phase::proxy || p == phase::connect || p == phase::tls;
}

std::string duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

std::string describe(const transportFailure& f, const attempt& a) {
  if (f.Kind == failureKind::timedOut) {
    // A connection bound shorter than the request's time is what ran out
    // when the connection was not up.
    if (a.ConnectTimeout < a.Budget.Timeout && beforeConnected(f.Phase)) {
      return fmt::format("connection not established within {}", duration(a.ConnectTimeout));
    }
    // Whichever ran out first names the failure; the deadline, when it
    // is what bounded the request, or when it has passed meanwhile.
    if (a.Budget.DeadlineBound || clock::now() >= a.Deadline.Expires) {
      return std::string(deadlineExceeded);
    }
    return fmt::format("timed out after {} ms", a.Budget.Timeout.count());
  }
  return failureText(f, &a.Client);
}

// The declared body length, when the head declares one.
std::optional<std::size_t> declaredLength(const responseHead& head) {
  for (const httpHeader& h : head.Fields) {
    if (!equalFold(h.Name, "Content-Length")) continue;
    std::optional<std::int64_t> n = parseInt64(trimSpace(h.Value));
    if (n && *n >= 0) return static_cast<std::size_t>(*n);
  }
  return std::nullopt;
}

// Two Content-Length values that differ (in two fields, or in one field's
// list) leave the body's end unknown: the response cannot be used.
bool conflictingLengths(const responseHead& head) {
  std::optional<std::string_view> seen;
  for (const httpHeader& h : head.Fields) {
    if (!equalFold(h.Name, "Content-Length")) continue;
    std::string_view rest = h.Value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view value = trimSpace(rest.substr(0, comma));
      if (seen && *seen != value) return true;
      seen = value;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return false;
}

// Whether a response of this status to this method has a body at all.
bool hasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// A GET that met the end of a kept connection before any answer came goes
// out once more, on a new connection: a server may close a kept connection
// (HTTP/2: with a GOAWAY) while the next request is on its way. A POST may
// have taken effect and never goes out twice.
bool sendAgain(const httpRequest& request, const exchangeResult& r, bool anyHead) {
  if (request.Method != "GET" || anyHead || r.HeadRead || !r.Failure) return false;
  const transportFailure& f = *r.Failure;
  return f.Reused &&
         (f.Kind == failureKind::connectionEnded || f.Kind == failureKind::protocolError);
}

// A POST whose kept connection ended after it went out whole, before any
// answer.
bool lostAfterSending(const httpRequest& request, const exchangeResult& r) {
  if (request.Method != "POST" || r.HeadRead || !r.Sent || !r.Failure) return false;
  const transportFailure& f = *r.Failure;
  return f.Reused && f.Phase == phase::receive && f.Kind == failureKind::connectionEnded;
}

}  // namespace
}  // namespace httpcommon

result<httpClient> newHttpClient(std::chrono::milliseconds requestLimit) {
  using namespace httpcommon;
  std::expected<httpClientState*, transportFailure> state = openTransport();
  if (!state) {
    const transportFailure& f = state.error();
    if (f.Kind == failureKind::badSetting) return err(f.Words);
    return err(fmt::format("initialising {}: {}", thisTransport.Name, failureText(f, nullptr)));
  }
  httpClient client;
  client.State = {*state, closeTransport};
  client.RequestLimit = requestLimit;
  return client;
}

std::string withoutSecrets(const httpClient& client, std::string_view text, bool cut) {
  // No secret that is hidden fits into a shorter text.
  if (!cut && text.size() < limits::shortestHiddenSecret) return std::string(text);
  std::vector<secret> secrets = proxySecrets(httpcommon::proxyValues());
  secrets.insert(secrets.end(), client.Secrets.begin(), client.Secrets.end());
  return hideSecrets(text, secrets, cut);
}

result<httpResponse> send(httpClient& client, const runDeadline& deadline,
                          const httpRequest& request, const bodyLimit& limit) {
  using namespace httpcommon;
  if (result<void> ok = checkRequest(request); !ok) return std::unexpected(ok.error());
  std::string label = requestLabel(request);
  auto fail = [&](std::string_view why) { return err(fmt::format("{}: {}", label, why)); };

  std::optional<requestBudget> budget = budgetFor(deadline, client.RequestLimit, clock::now());
  if (!budget) return fail(deadlineExceeded);
  std::chrono::milliseconds connectTimeout = budget->Timeout;
  if (request.ConnectLimit.count() > 0)
    connectTimeout = std::min(connectTimeout, request.ConnectLimit);
  const attempt a{request, *budget, connectTimeout, deadline, client};

  try {
    httpResponse response;
    std::optional<responseHead> finalHead;
    bool anyHead = false;
    std::optional<std::string_view> refused;  // why OnHead refused a head
    bool resendRefused = false;
    std::size_t chosenLimit = 0;
    auto onHead = [&](const responseHead& head) -> headVerdict {
      anyHead = true;
      std::optional<int> code = statusCode(head.Status);
      if (!code) {
        refused = invalidResponse;
        return {headVerdict::refuse, 0};
      }
      // Only the final response counts; an interim one is followed by it.
      if (*code < 200) return {headVerdict::interim, 0};
      if (conflictingLengths(head)) {
        refused = differingLengths;
        return {headVerdict::refuse, 0};
      }
      response.Status = *code;
      // A reason phrase can echo what was sent.
      statusLine shown = head.Status;
      shown.Phrase = withoutSecrets(client, shown.Phrase, false);
      response.StatusText = statusText(*code, shown);
      finalHead = head;
      chosenLimit = limit ? limit(*code) : unlimitedBody;
      return {headVerdict::read, chosenLimit};
    };
    auto maySendAgain = [&] {
      if (request.Method == "GET") return true;
      resendRefused = true;
      return false;
    };
    const clock::time_point start = clock::now();
    exchange x{request, budget->Timeout, connectTimeout, false, limits::responseHead,
               onHead,  maySendAgain};
    exchangeResult r = perform(*client.State, x);
    if (sendAgain(request, r, anyHead)) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(start + budget->Timeout - clock::now());
      if (left.count() > 0) {
        x.Timeout = left;
        x.ConnectTimeout = std::min(connectTimeout, left);
        x.FreshConnection = true;
        r = perform(*client.State, x);
      }
    }

    if (refused) return fail(*refused);
    if (!r.HeadRead) {
      if (resendRefused || lostAfterSending(request, r)) return fail(notSentAgain);
      transportFailure f =
          r.Failure.value_or(failure(phase::receive, failureKind::invalidResponse));
      return fail(describe(f, a));
    }
    response.Body = std::move(r.Body);
    response.Truncated = response.Body.size() >= chosenLimit;
    // A connection that ended before the declared length was read ended the
    // body early, whether or not the library noticed.
    std::optional<std::size_t> declared = declaredLength(*finalHead);
    bool endedEarly = !r.CutAtLimit && hasBody(response.Status) && declared &&
                      *declared > response.Body.size() &&
                      (!r.Failure || r.Failure->Kind == failureKind::connectionEnded);
    if (endedEarly) {
      response.BodyError = makeError(
          fmt::format("{}: reading response body: connection closed after {} of {} body bytes",
                      label, response.Body.size(), *declared));
    } else if (r.Failure) {
      response.BodyError =
          makeError(fmt::format("{}: reading response body: {}", label, describe(*r.Failure, a)));
    }
    return response;
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

}  // namespace pelorn

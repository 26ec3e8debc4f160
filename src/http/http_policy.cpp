// The HTTP client's rules: pure functions over the facts a transport
// reports. See http_policy.h.
#include "http/http_policy.h"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <string>

#include "base/text.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/utf8.h"
#include "http/proxy.h"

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

namespace httppolicy {
namespace {

namespace tlsProblem = httpcommon::tlsProblem;

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

}  // namespace

std::string requestLabel(const httpRequest& request) {
  std::string label = request.Method + " ";
  std::string hidden;
  if (request.SecretPath) {
    result<urlParts> parts = parseURL(request.URL);
    hidden = parts ? parts->Scheme + "://" + parts->Authority : "the URL";
  }
  for (unsigned char c : request.SecretPath ? std::string_view(hidden) : request.URL) {
    if (c <= 0x20 || c == 0x7F) {
      label += fmt::format("%{:02X}", c);
    } else {
      label += static_cast<char>(c);
    }
  }
  return label;
}

result<void> checkRequest(const httpRequest& request) {
  auto fail = [&](std::string_view why) {
    return err(fmt::format("{}: {}", requestLabel(request), why));
  };
  if (request.Method != "GET" && request.Method != "POST") {
    return err(fmt::format("unsupported HTTP method {}", quote(request.Method)));
  }
  if (result<httpcommon::target> t = httpcommon::targetOf(request.URL); !t)
    return fail(t.error().Message);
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

std::optional<int> statusCode(const statusLine& line) {
  const std::string& c = line.Code;
  if (c.size() != 3 || c[0] < '1' || c[0] > '9') return std::nullopt;
  if (!std::all_of(c.begin(), c.end(), [](char d) { return d >= '0' && d <= '9'; })) {
    return std::nullopt;
  }
  return (c[0] - '0') * 100 + (c[1] - '0') * 10 + (c[2] - '0');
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

constexpr std::string_view differingLengths =
    "the server sent an invalid response: two different Content-Length values";

}  // namespace

std::optional<std::size_t> declaredLength(const responseHead& head) {
  for (const httpHeader& h : head.Fields) {
    if (!equalFold(h.Name, "Content-Length")) continue;
    std::optional<std::int64_t> n = parseInt64(trimSpace(h.Value));
    if (n && *n >= 0) return static_cast<std::size_t>(*n);
  }
  return std::nullopt;
}

namespace {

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

}  // namespace

headJudgement judgeHead(const responseHead& head, const bodyLimit& limit) {
  std::optional<int> code = statusCode(head.Status);
  if (!code) return {httpcommon::headVerdict::refuse, 0, 0, invalidResponse};
  // Only the final response counts; an interim one is followed by it.
  if (*code < 200) return {httpcommon::headVerdict::interim, *code, 0, {}};
  if (conflictingLengths(head))
    return {httpcommon::headVerdict::refuse, *code, 0, differingLengths};
  return {httpcommon::headVerdict::read, *code, limit ? limit(*code) : unlimitedBody, {}};
}

bodyEnd judgeBody(const bodyFacts& f) {
  // At the limit, what came after (more bytes, the end, a failure) is no
  // concern of the body's, whether or not the transport saw it.
  if (f.Size >= f.Limit || f.Rest == bodyRest::unread) return bodyEnd::cutAtLimit;
  // A connection that ended before the declared length was read ended the
  // body early, whether or not the library noticed.
  const bool short_ = hasBody(f.Status) && f.Declared && *f.Declared > f.Size;
  if (f.Rest == bodyRest::none) return short_ ? bodyEnd::endedEarly : bodyEnd::complete;
  if (short_ && (!f.Failure || *f.Failure == failureKind::connectionEnded)) {
    return bodyEnd::endedEarly;
  }
  return bodyEnd::lost;
}

resendVerdict mayResend(const resendFacts& f) {
  if (f.Answered || f.Connection == connectionUse::fresh || f.Sends >= mostSends) {
    return resendVerdict::no;
  }
  if (f.Method == "GET") {
    return f.Kind == failureKind::connectionEnded || f.Kind == failureKind::protocolError
               ? resendVerdict::again
               : resendVerdict::no;
  }
  return f.Sent && f.Kind == failureKind::connectionEnded ? resendVerdict::refused
                                                          : resendVerdict::no;
}

failureKind effectiveKind(const transportFailure& f, connectionUse connection, bool answered) {
  if (f.Kind == failureKind::invalidResponse && httpcommon::thisTransport.EndLooksInvalid &&
      connection != connectionUse::fresh && !answered && f.Phase == phase::receive) {
    return failureKind::connectionEnded;
  }
  return f.Kind;
}

namespace {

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
    case failureKind::outOfMemory: return outOfMemory;
    case failureKind::tls:
    case failureKind::protocolError:
    case failureKind::badSetting:
    case failureKind::other: break;
  }
  return {};
}

// A library's own words as a message shows them: they may quote what a peer
// sent (a certificate's subject, a header), so no secret stays in them and,
// escaped, they stay one line and steer no terminal.
std::string libraryWords(const secretsView& hidden, std::string words) {
  std::string text = hideProxyCredentials(std::move(words), hidden.ProxyValues);
  return escapeText(hideSecrets(text, hidden.Secrets, false));
}

// The text of a failure that is not about the request's time: ours where
// the kind says enough, else the library's own words.
std::string wordsText(const transportFailure& f, const secretsView& hidden) {
  switch (f.Kind) {
    case failureKind::invalidResponse:
    case failureKind::headerTooLarge:
    case failureKind::outOfMemory: return std::string(kindText(f.Kind));
    case failureKind::badSetting: return f.Words;
    default: break;
  }
  if (!f.Words.empty() && httpcommon::thisTransport.FixedWords)
    return libraryWords(hidden, f.Words);
  if (f.Kind == failureKind::tls) return tlsText(f.TLSProblems);
  if (std::string_view ours = kindText(f.Kind); !ours.empty()) return std::string(ours);
  if (std::string words = tidyWords(f.Words); !words.empty()) {
    return libraryWords(hidden, fmt::format("{} (error {})", words, f.Code));
  }
  return fmt::format("{} error {}", httpcommon::thisTransport.Name, f.Code);
}

bool beforeConnected(phase p) {
  return p == phase::proxy || p == phase::connect || p == phase::tls;
}

std::string duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

std::string failureText(const transportFailure& f, const timing& t, const secretsView& hidden) {
  if (f.Kind == failureKind::timedOut) {
    // A connection bound shorter than the request's time is what ran out
    // when the connection was not up.
    if (t.ConnectTimeout < t.Budget.Timeout && beforeConnected(f.Phase)) {
      return fmt::format("connection not established within {}", duration(t.ConnectTimeout));
    }
    // Whichever ran out first names the failure; the deadline, when it
    // is what bounded the request, or when it has passed meanwhile.
    if (t.Budget.DeadlineBound || t.DeadlinePassed) return std::string(deadlineExceeded);
    return fmt::format("timed out after {} ms", t.Budget.Timeout.count());
  }
  return wordsText(f, hidden);
}

std::string setupFailureText(const transportFailure& f, const secretsView& hidden) {
  if (f.Kind == failureKind::badSetting) return f.Words;
  return fmt::format("initialising {}: {}", httpcommon::thisTransport.Name, wordsText(f, hidden));
}

error requestError(std::string_view label, std::string_view why) {
  return makeError(fmt::format("{}: {}", label, why));
}

error bodyError(std::string_view label, std::string_view why) {
  return makeError(fmt::format("{}: reading response body: {}", label, why));
}

std::string endedEarlyText(std::size_t got, std::size_t declared) {
  return fmt::format("connection closed after {} of {} body bytes", got, declared);
}

std::string tooLongText(std::size_t limit) {
  return fmt::format("answer exceeds {}", sizeText(limit));
}

}  // namespace httppolicy
}  // namespace pelorn

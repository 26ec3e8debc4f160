// The shared part of every request: the checks before anything is sent,
// the time budget, the status rules and every text a failed request is
// reported with. The platform's transport (perform) only moves the bytes.
#include "http/http_common.h"

#include <algorithm>
#include <fmt/format.h>
#include <new>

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

result<void> checkRequest(const httpRequest& request) {
  auto fail = [&](std::string_view why) {
    return err(fmt::format("{}: {}", requestLabel(request), why));
  };
  if (request.Method != "GET" && request.Method != "POST") {
    return err(fmt::format("unsupported HTTP method {}", quote(request.Method)));
  }
  if (result<urlParts> u = parseURL(request.URL); !u) return fail(u.error().Message);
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

// The values of the proxy variables, whose credentials no message may show.
std::vector<std::string> proxyValues() {
  std::vector<std::string> values;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                           "ALL_PROXY"}) {
    std::string value = getEnv(name);
    if (!value.empty()) values.push_back(std::move(value));
  }
  return values;
}

std::string describe(const httpClient& client, const transportFailure& f,
                     const requestBudget& budget, const runDeadline& deadline) {
  switch (f.Stop) {
    case transportStop::timedOut:
      // Whichever ran out first names the failure; the deadline, when it
      // is what bounded the request, or when it has passed meanwhile.
      if (budget.DeadlineBound || clock::now() >= deadline.Expires) {
        return std::string(deadlineExceeded);
      }
      return fmt::format("timed out after {} ms", budget.Timeout.count());
    case transportStop::notResent:
      // It may have taken effect, so it is not sent a second time.
      return "connection lost after the request was sent; not sent again";
    case transportStop::closedEarly:
      return fmt::format("connection closed after {} of {} body bytes", f.Received, f.Declared);
    case transportStop::invalidResponse:
      return "the server sent an invalid response";
    case transportStop::outOfMemory:
      return "out of memory";
    case transportStop::failed:
      break;
  }
  // The stack's own words may quote what a peer sent (a certificate's
  // subject, a header): escaped, they stay one line and steer no terminal.
  return escapeText(withoutSecrets(client, hideProxyCredentials(f.Text, proxyValues()), false));
}

}  // namespace
}  // namespace httpcommon

std::string withoutSecrets(const httpClient& client, std::string_view text, bool cut) {
  // No secret that is hidden fits into a shorter text.
  if (!cut && text.size() < shortestHiddenSecret) return std::string(text);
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

  try {
    httpResponse response;
    bool refused = false;
    std::size_t chosenLimit = 0;
    exchange x{request, budget->Timeout, [&](const statusLine& line) -> std::optional<std::size_t> {
                 std::optional<int> code = statusCode(line);
                 if (!code) {
                   refused = true;
                   return std::nullopt;
                 }
                 response.Status = *code;
                 statusLine shown = line;
                 shown.Phrase = withoutSecrets(client, line.Phrase, false);
                 response.StatusText = statusText(*code, shown);
                 chosenLimit = limit ? limit(*code) : unlimitedBody;
                 return chosenLimit;
               }};
    exchangeResult r = perform(*client.State, x);
    if (refused) return fail(describe(client, stopped(transportStop::invalidResponse), *budget, deadline));
    if (!r.HeadAccepted) {
      transportFailure f = r.Failure.value_or(stopped(transportStop::invalidResponse));
      return fail(describe(client, f, *budget, deadline));
    }
    response.Body = std::move(r.Body);
    response.Truncated = response.Body.size() >= chosenLimit;
    if (r.Failure) {
      response.BodyError = makeError(fmt::format("{}: reading response body: {}", label,
                                                 describe(client, *r.Failure, *budget, deadline)));
    }
    return response;
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

}  // namespace pelorn

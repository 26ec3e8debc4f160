/*
 * Holds the request rules and status wording that need no network access. A sender calls
 * checkRequest before anything else, takes its timeout from budgetFor, and hands the status and
 * the peer's phrase to statusText once a response has arrived. requestLabel supplies the prefix
 * both for the refusals made here and for the sender's own errors. Nothing is kept between calls:
 * the current time is passed in, so the same arguments give the same budget.
 */
#include "platform/http_common.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"

namespace pelorn {

// A code outside the table gives an empty view, which statusText takes as the sign to print the
// number alone. The views point at string literals, so they never dangle.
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

// Explicit ranges keep the locale out of the decision. The unsigned parameter makes bytes from
// 0x80 up compare as large values, so they match no range and are refused.
bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Tab passes because it may stand inside a header value. Carriage return and line feed do not, so
// a value cannot begin a second header line.
bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

}  // namespace

std::string requestLabel(const httpRequest& request) {
  std::string label = request.Method + " ";
  for (unsigned char c : request.URL) {
    // Space is escaped along with the controls: a line feed in the URL shows as %0A, which keeps
    // the label on one line.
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
    // Built without requestLabel, which copies the method as it is; quote makes odd bytes in it
    // readable.
    return err(fmt::format("unsupported HTTP method {}", quote(request.Method)));
  }
  // Parsed only to validate; the parts are dropped and the request keeps its URL text unchanged.
  if (result<urlParts> u = parseURL(request.URL); !u) return fail(u.error().Message);
  for (const httpHeader& h : request.Headers) {
    // The empty test is needed because all_of is true for an empty range.
    if (h.Name.empty() || !std::all_of(h.Name.begin(), h.Name.end(), isTokenChar)) {
      return fail(fmt::format("invalid header name {}", quote(h.Name)));
    }
    if (std::any_of(h.Value.begin(), h.Value.end(), [](unsigned char c) { return isControl(c); })) {
      // The name has passed the token test by now, so it can be shown without quoting.
      return fail(fmt::format("invalid value for header {}", h.Name));
    }
  }
  return {};
}

std::optional<requestBudget> budgetFor(const runDeadline& deadline,
                                       std::chrono::milliseconds requestLimit,
                                       clock::time_point now) {
  // A deadline equal to now counts as passed, so the time left below is always positive.
  if (deadline.Released || now >= deadline.Expires) return std::nullopt;
  // Rounded up: a timeout of zero would mean no limit at all.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.Expires - now);
  // A tie goes to the deadline, so the caller reports a timeout as the deadline's. With 1.2 ms
  // left and a limit of 30000 ms the result is 2 ms, deadline bound.
  if (left <= requestLimit) return requestBudget{left, true};
  return requestBudget{requestLimit, false};
}

std::string statusText(int status, std::string_view peerPhrase) {
  // A phrase may hold tabs, spaces, visible characters and bytes above 0x7F;
  // anything else (a terminal escape, say) is not shown to the user.
  bool usable = !peerPhrase.empty() &&
                std::none_of(peerPhrase.begin(), peerPhrase.end(),
                             [](unsigned char c) { return isControl(c); });
  // With no usable peer phrase, 404 becomes "404 Not Found", while 599, which the table lacks,
  // becomes "599".
  std::string_view phrase = usable ? peerPhrase : standardReason(status);
  if (phrase.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

}  // namespace httpcommon
}  // namespace pelorn

// The HTTP client: one request at a time over the platform's transport,
// which moves the bytes and reports the facts; what they mean, and what is
// done about them, the rules say (http_policy.h).
#include "http/http.h"

#include <algorithm>
#include <fmt/format.h>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/limits.h"
#include "base/url.h"
#include "http/http_common.h"
#include "http/http_policy.h"
#include "http/proxy.h"
#include "platform/env.h"

namespace pelorn {
namespace httpcommon {

// Errors are bare texts here, without the request's label. An empty path becomes "/", and a
// non-empty query is appended to Object after "?".
result<target> targetOf(std::string_view url) {
  result<urlParts> parts = parseURL(url);
  if (!parts) return std::unexpected(parts.error());
  target t;
  t.Secure = parts->Scheme == "https";
  std::string_view authority = parts->Authority;
  // Checked before the split, so that user information never ends up as part of Host.
  if (authority.find('@') != std::string_view::npos) {
    return err("credentials in the URL are not supported");
  }
  std::optional<hostPort> address = splitHostPort(authority);
  // A host that opens a bracket must also close it, so "[::1" is refused while "[::1]" passes and
  // keeps its brackets.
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

// Splits at the first two spaces only and checks nothing: "HTTP/1.1 404 Not Found" gives
// "HTTP/1.1", "404" and "Not Found". Parts that are absent stay empty.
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

// Only the first colon splits, so a value may hold more of them. A line without a colon becomes a
// name with an empty value; blanks are trimmed from the value, not from the name.
httpHeader splitField(std::string_view line) {
  std::size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  std::string_view value =
      colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return {std::string(name), std::string(value)};
}

}  // namespace httpcommon

namespace {

using namespace httpcommon;
using namespace httppolicy;

// What no message of this client may show.
struct hiddenText {
  std::vector<std::string> ProxyValues;
  secretsView View;
};

hiddenText hiddenOf(const httpClient& client) {
  hiddenText h{proxyValues(client.Proxy), {}};
  h.View = {client.Secrets, h.ProxyValues};
  return h;
}

}  // namespace

// The order matters: the proxy settings yield the values to hide, and these must be known before
// the transport opens, because the text of a failed setup is already filtered with them.
result<httpClient> newHttpClient(std::chrono::milliseconds requestLimit,
                                 std::vector<secret> secrets) {
  httpClient client;
  client.Proxy = readProxySettings([](const char* name) { return getEnv(name); });
  std::vector<std::string> values = proxyValues(client.Proxy);
  client.Secrets = proxySecrets(values);
  client.Secrets.insert(client.Secrets.end(), secrets.begin(), secrets.end());
  std::expected<httpClientState*, transportFailure> state = openTransport(client.Proxy);
  if (!state) return err(setupFailureText(state.error(), {client.Secrets, values}));
  client.State = {*state, closeTransport};
  client.RequestLimit = requestLimit;
  return client;
}

// With cut set, the text may end in the middle of a secret, so even a very short text has to go
// through hideSecrets.
std::string withoutSecrets(const httpClient& client, std::string_view text, bool cut) {
  // No secret that is hidden fits into a shorter text.
  if (!cut && text.size() < limits::shortestHiddenSecret) return std::string(text);
  return hideSecrets(text, client.Secrets, cut);
}

error answerTooLong(const httpRequest& request, std::size_t limit) {
  return bodyError(requestLabel(request), tooLongText(limit));
}

namespace {

// One request under way: what its exchanges need, and what they found.
struct call {
  // Client, Request and Limit are kept as references, so a call must not outlive the arguments of
  // the send that made it.
  call(httpClient& client, const httpRequest& request, const bodyLimit& limit, std::string label,
       timing time)
      : Client(client), Request(request), Limit(limit), Label(std::move(label)), Time(time) {}
  httpClient& Client;
  const httpRequest& Request;
  const bodyLimit& Limit;
  std::string Label;
  timing Time;
  // Of the exchanges so far.
  int Sends = 0;
  bool Answered = false;  // a head, an interim one included, arrived
  // Set when libcurl asked to repeat the request and the rules refused; it ends the loop in
  // exchangeAll and, if no head was read, makes send report notSentAgain.
  bool ResendRefused = false;
  httpResponse Response;
  std::optional<responseHead> FinalHead;
  std::size_t ChosenLimit = 0;
  std::string_view Refusal;  // why a head was refused
};

headVerdict onHead(call& c, const responseHead& head) {
  // Set before the head is judged, so that interim and refused heads count as an answer too when a
  // resend is considered.
  c.Answered = true;
  headJudgement j = judgeHead(head, c.Limit);
  if (j.What == headVerdict::refuse) {
    c.Refusal = j.Refusal;
    return {headVerdict::refuse, 0};
  }
  if (j.What == headVerdict::interim) return {headVerdict::interim, 0};
  c.Response.Status = j.Status;
  // A reason phrase can echo what was sent.
  statusLine shown = head.Status;
  // Only the copy to be shown is filtered; FinalHead keeps the head as received, for responseOf to
  // take the declared length from.
  shown.Phrase = withoutSecrets(c.Client, shown.Phrase, false);
  c.Response.StatusText = statusText(j.Status, shown);
  c.FinalHead = head;
  c.ChosenLimit = j.Limit;
  return {headVerdict::read, j.Limit};
}

// Sends comes from the call, not from the record, so the record's sends must be added to the call
// first, as exchangeAll does.
resendFacts resendFactsOf(const call& c, const exchangeRecord& r) {
  resendFacts f;
  f.Method = c.Request.Method;
  f.Sent = r.Sent;
  f.Connection = r.Connection;
  f.Sends = c.Sends;
  f.Answered = c.Answered || r.HeadRead;
  // Needs f.Answered, which is therefore set above.
  if (r.Failure) f.Kind = effectiveKind(*r.Failure, r.Connection, f.Answered);
  return f;
}

// libcurl asks before it sends the request once more on its own: it does so
// only after a kept connection ended before any answer, the request sent.
bool maySendAgain(call& c) {
  // The exchange is still running and its sends are not yet in c.Sends, hence the one added:
  // during the first exchange the rules see 1, not 0.
  resendFacts f{c.Request.Method, true,       connectionUse::reused,
                c.Sends + 1,      c.Answered, failureKind::connectionEnded};
  resendVerdict v = mayResend(f);
  c.ResendRefused = v == resendVerdict::refused;
  return v == resendVerdict::again;
}

// The exchanges of one request: once, and once more when the rules say so,
// within the time the first one had.
exchangeRecord exchangeAll(call& c) {
  const clock::time_point start = clock::now();
  const requestBudget& budget = c.Time.Budget;
  exchange x{c.Request,
             budget.Timeout,
             c.Time.ConnectTimeout,
             false,
             limits::responseHead,
             [&c](const responseHead& head) { return onHead(c, head); },
             [&c] { return maySendAgain(c); }};
  while (true) {
    exchangeRecord r = perform(*c.Client.State, x);
    // An exchange that reports no send still counts as one, so the number the rules see grows with
    // every round.
    c.Sends += std::max(r.Sends, 1);
    if (c.ResendRefused || mayResend(resendFactsOf(c, r)) != resendVerdict::again) return r;
    // The repeat gets only what is left: of 30 s, after a first exchange of 12 s, 18 s. Rounding
    // up keeps a remainder of 0.4 ms as 1 ms instead of 0, which would end the loop.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(start + budget.Timeout - clock::now());
    if (left.count() <= 0) return r;
    x.Timeout = left;
    x.ConnectTimeout = std::min(c.Time.ConnectTimeout, left);
    x.FreshConnection = true;
  }
}

std::string textOf(const call& c, const transportFailure& f, const runDeadline& deadline) {
  // A copy, because whether the deadline has passed is decided at the moment the text is made.
  timing t = c.Time;
  t.DeadlinePassed = clock::now() >= deadline.Expires;
  hiddenText hidden = hiddenOf(c.Client);
  return failureText(f, t, hidden.View);
}

// The response from an exchange that read a final head.
httpResponse responseOf(call& c, exchangeRecord& r, const runDeadline& deadline) {
  // Empties c.Response and r.Body, so this can run only once per call. The body is moved in before
  // the facts are gathered, as they take its size from the response.
  httpResponse response = std::move(c.Response);
  response.Body = std::move(r.Body);
  bodyFacts facts{response.Status, declaredLength(*c.FinalHead),
                  c.ChosenLimit,   response.Body.size(),
                  r.Rest,          std::nullopt};
  if (r.Failure) facts.Failure = r.Failure->Kind;
  switch (judgeBody(facts)) {
    case bodyEnd::complete: break;
    // Not an error at this level: the caller decides, as lookupZone does when it turns Truncated
    // into an error.
    case bodyEnd::cutAtLimit: response.Truncated = true; break;
    case bodyEnd::endedEarly:
      response.BodyError =
          bodyError(c.Label, endedEarlyText(response.Body.size(), *facts.Declared));
      break;
    case bodyEnd::lost:
      // A body that failed after its head still yields a response, so the caller keeps the status;
      // without a recorded failure the text is invalidResponse.
      response.BodyError =
          bodyError(c.Label, r.Failure ? textOf(c, *r.Failure, deadline) : invalidResponse);
      break;
  }
  return response;
}

}  // namespace

result<httpResponse> send(httpClient& client, const runDeadline& deadline,
                          const httpRequest& request, const bodyLimit& limit) {
  if (result<void> ok = checkRequest(request); !ok) return std::unexpected(ok.error());
  const std::string label = requestLabel(request);
  std::chrono::milliseconds requestLimit = client.RequestLimit;
  // A request can shorten the client's limit but not extend it: with 30 s on the client, 10 s
  // gives 10 s and 60 s gives 30 s. Zero means no limit of its own.
  if (request.TimeLimit.count() > 0) requestLimit = std::min(requestLimit, request.TimeLimit);
  std::optional<requestBudget> budget = budgetFor(deadline, requestLimit, clock::now());
  if (!budget) return std::unexpected(requestError(label, deadlineExceeded));
  std::chrono::milliseconds connectTimeout = budget->Timeout;
  if (request.ConnectLimit.count() > 0) {
    connectTimeout = std::min(connectTimeout, request.ConnectLimit);
  }
  try {
    call c(client, request, limit, label, {*budget, connectTimeout, false});
    exchangeRecord r = exchangeAll(c);
    // A refused head is reported first, whatever else the exchange recorded.
    if (!c.Refusal.empty()) return std::unexpected(requestError(label, c.Refusal));
    if (r.HeadRead) return responseOf(c, r, deadline);
    // exchangeAll returns alike for a refused repeat and for one not called for, so the rules are
    // asked again to tell them apart.
    if (c.ResendRefused || mayResend(resendFactsOf(c, r)) == resendVerdict::refused) {
      return std::unexpected(requestError(label, notSentAgain));
    }
    // Neither a head nor a failure was recorded, so this is reported as an invalid response while
    // receiving.
    transportFailure f = r.Failure.value_or(failure(phase::receive, failureKind::invalidResponse));
    return std::unexpected(requestError(label, textOf(c, f, deadline)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(requestError(label, outOfMemory));
  }
}

}  // namespace pelorn

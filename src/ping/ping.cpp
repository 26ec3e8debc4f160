#include "ping/ping.h"

#include "base/deadline.h"
#include "base/limits.h"
#include "base/url.h"
#include "logging/transcript.h"
#include "platform/watchdog.h"

namespace pelorn {

std::vector<secret> pingSecrets(const std::string& url) {
  std::vector<secret> secrets;
  result<urlParts> parts = parseURL(url);
  if (!parts) return secrets;
  const std::string keys = parts->Path + "/" + parts->RawQuery;
  std::size_t from = 0;
  while (from < keys.size()) {
    std::size_t end = keys.find_first_of("/&=", from);
    if (end == std::string::npos) end = keys.size();
    if (end > from) secrets.push_back({keys.substr(from, end - from), "[ping key]"});
    from = end + 1;
  }
  return secrets;
}

void sendPing(httpClient& client, const std::string& url, const logger& log) {
  armWatchdog(limits::ping + limits::hardEndGrace);
  // The URL was checked with the configuration; its host alone is shown.
  result<urlParts> parts = parseURL(url);
  const std::string shown = parts ? parts->Scheme + "://" + parts->Authority : "the ping URL";
  httpRequest request{"POST", url, {{"Content-Type", "text/plain; charset=utf-8"}}, transcript()};
  request.TimeLimit = limits::ping;
  request.SecretPath = true;
  // The ping's own time limit ends it: a deadline of a whole run never
  // comes first.
  const runDeadline deadline = newDeadline(limits::run);
  result<httpResponse> r = send(client, deadline, request, [](int) { return std::size_t{0}; });
  if (!r) {
    log.Warnf("ping failed: {}", r.error());
  } else if (r->Status < 200 || r->Status > 299) {
    log.Warnf("ping failed: {} answered {}", shown, r->StatusText);
  }
}

}  // namespace pelorn

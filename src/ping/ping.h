#pragma once
// The ping that tells a monitoring service how a run ended: healthchecks
// style services (a URL for success, one for failure) and push monitors.
#include <string>
#include <vector>

#include "http/http.h"
#include "logging/logger.h"

namespace pelorn {

// What of the URL no peer's text may show, for the client's secrets: each
// part of its path and query, the check's key among them (the short ones,
// "fail" or "push", withoutSecrets leaves).
std::vector<secret> pingSecrets(const std::string& url);

// POSTs the run's transcript (logging/transcript.h) to url once, as
// text/plain, within limits::ping from now, connection and answer; the hard
// end moves with it. A ping that fails is one warning line, naming the
// URL's host but never its path or query, which hold the check's key.
void sendPing(httpClient& client, const std::string& url, const logger& log);

}  // namespace pelorn

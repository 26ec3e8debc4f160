#include "discovery/discovery.h"

#include "base/ip.h"
#include "base/limits.h"
#include "base/text.h"
#include "base/url.h"

namespace pelorn {
result<std::string> discoverIP(const runDeadline& deadline, httpClient& client,
                               std::string_view endpointURL, ipFamily family) {
  result<urlParts> url = parseURL(endpointURL);
  if (!url) return std::unexpected(url.error());
  result<queryParams> query = parseQuery(url->RawQuery);
  if (!query) return std::unexpected(query.error());
  setQuery(*query, "format", "text");
  url->RawQuery = encodeQuery(std::move(*query));

  // No header of our own: the echo gets no credential.
  // The connection must be up within its own bound: a family whose packets
  // vanish must not take the other family's time.
  const httpRequest request{"GET", formatURL(*url), {}, {}, limits::echoConnect};
  result<httpResponse> response = send(client, deadline, request, [](int status) {
    return status == 200 ? limits::echoAnswer : limits::echoErrorBody;
  });
  if (!response) return std::unexpected(response.error());

  if (response->Status != 200) {
    // Whatever part of the body could be read is still reported, escaped so
    // that it stays one line and cannot steer a terminal.
    const bool cut = response->Truncated || response->BodyError;
    return err(fmt::format("unexpected status {}: {}", response->StatusText,
                           escapeText(withoutSecrets(client, response->Body, cut))));
  }
  if (response->BodyError) return std::unexpected(*response->BodyError);

  const std::string_view text = trimSpace(response->Body);
  if (text.empty()) return err("empty response");
  const bool valid = family == ipFamilyV4 ? isPublicIPv4(text) : isPublicIPv6(text);
  if (!valid) {
    const std::string shown = withoutSecrets(client, text, response->Truncated);
    return err(fmt::format("invalid IP response: {}", quoted{shown}));
  }
  return std::string(text);
}

}  // namespace pelorn

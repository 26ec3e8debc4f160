#include "dnsapi/api.h"

#include <optional>

#include "base/limits.h"
#include "base/text.h"
#include "base/url.h"
#include "dnsapi/json.h"

namespace pelorn {
namespace {

const int rrsetNotFoundTag = 0;

httpRequest apiRequest(std::string method, std::string url, const config& cfg) {
  return httpRequest{
      std::move(method), std::move(url), {{"Authorization", "Bearer " + cfg.Token}}, {}};
}

httpRequest apiPost(std::string url, const config& cfg, std::string body) {
  httpRequest request = apiRequest("POST", std::move(url), cfg);
  request.Headers.push_back({"Content-Type", "application/json"});
  request.Body = std::move(body);
  return request;
}

// Reads a JSON answer of the accepted status up to one byte past the decoded
// limit, so that a longer one is cut there; others up to the error limit.
bodyLimit acceptedDecoded(int accepted) {
  return [accepted](int status) {
    return status == accepted ? limits::decodedBody + 1 : limits::apiErrorBody;
  };
}

// Why the body of an accepted answer cannot be decoded, if it cannot: it
// could not be read, or it is longer than the decoded limit.
std::optional<error> unreadableBody(const httpRequest& request, const httpResponse& response) {
  if (response.BodyError) return response.BodyError;
  if (response.Truncated) return answerTooLong(request, limits::decodedBody);
  return std::nullopt;
}

// Answers that no operation interprets are still drained, so that the
// connection stays usable for the next request.
bodyLimit drainSuccess() {
  return [](int status) {
    return status >= 200 && status <= 299 ? limits::drainedBody : limits::apiErrorBody;
  };
}

std::string rrsetsURL(const zone& z) { return fmt::format("{}/zones/{}/rrsets", apiBaseURL, z.ID); }

std::string actionURL(const zone& z, std::string_view name, std::string_view type,
                      std::string_view action) {
  return fmt::format("{}/{}/{}/actions/{}", rrsetsURL(z), escapePathSegment(name),
                     escapePathSegment(type), action);
}

// The trimmed first bytes of an error answer, up to its limit, or why they could not be read.
std::string readErrorBody(const httpClient& client, const httpResponse& response) {
  if (response.BodyError) {
    return fmt::format("unable to read error body: {}", *response.BodyError);
  }
  std::string_view body = response.Body;
  const bool cut = response.Truncated || body.size() > limits::apiErrorBody;
  if (body.size() > limits::apiErrorBody) body = body.substr(0, limits::apiErrorBody);
  // Cut as received, the secrets a peer echoed hidden, trimmed, then
  // escaped: a character cut in two at the limit shows as its bytes.
  return escapeText(trimSpace(withoutSecrets(client, body, cut)));
}

std::unexpected<error> statusError(const httpClient& client, std::string_view words,
                                   const httpResponse& response) {
  return err(fmt::format("{} failed with {}: {}", words, response.StatusText,
                         readErrorBody(client, response)));
}

// A write answered with a status in [low, high] succeeded; its body is not read.
result<void> postExpecting(const runDeadline& deadline, httpClient& client,
                           const httpRequest& request, int low, int high, std::string_view words) {
  result<httpResponse> response = send(client, deadline, request, drainSuccess());
  if (!response) return std::unexpected(response.error());
  if (response->Status < low || response->Status > high)
    return statusError(client, words, *response);
  return {};
}

}  // namespace

const error errRRSetNotFound{"rrset not found", &rrsetNotFoundTag};

result<zone> lookupZone(const runDeadline& deadline, httpClient& client, const config& cfg,
                        const dnsName& domain) {
  const std::string name = normalizeDomain(domain.ASCII);
  const std::string url = fmt::format("{}/zones?{}", apiBaseURL, encodeQuery({{"name", name}}));
  const httpRequest request = apiRequest("GET", url, cfg);
  result<httpResponse> response = send(client, deadline, request, acceptedDecoded(200));
  if (!response) return std::unexpected(response.error());
  if (response->Status != 200) return statusError(client, "zones query", *response);
  if (auto e = unreadableBody(request, *response)) return std::unexpected(std::move(*e));

  result<zonesResponse> decoded = decodeZonesResponse(response->Body);
  if (!decoded) return std::unexpected(decoded.error());
  for (const zone& z : decoded->Zones) {
    if (equalFold(z.Name, name)) return z;
  }
  return err(fmt::format("zone {} not found", quoted{domain.Given}));
}

result<rrset> getRRSet(const runDeadline& deadline, httpClient& client, const config& cfg,
                       const zone& z, std::string_view name, std::string_view type) {
  const std::string url =
      fmt::format("{}?{}", rrsetsURL(z),
                  encodeQuery({{"name", std::string(name)}, {"type", std::string(type)}}));
  const httpRequest request = apiRequest("GET", url, cfg);
  result<httpResponse> response = send(client, deadline, request, acceptedDecoded(200));
  if (!response) return std::unexpected(response.error());
  if (response->Status != 200) return statusError(client, "rrset lookup", *response);
  if (auto e = unreadableBody(request, *response)) return std::unexpected(std::move(*e));

  result<rrsetsResponse> decoded = decodeRRSetsResponse(response->Body);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->RRSets.empty()) return std::unexpected(errRRSetNotFound);
  // The first record set as received; the API filtered by name and type.
  return std::move(decoded->RRSets.front());
}

result<void> createRRSet(const runDeadline& deadline, httpClient& client, const config& cfg,
                         const zone& z, std::string_view name, std::string_view type,
                         std::string_view value, std::int64_t ttl) {
  const httpRequest request = apiPost(rrsetsURL(z), cfg, encodeCreateBody(name, type, ttl, value));
  // Only 201 means created.
  return postExpecting(deadline, client, request, 201, 201, "create rrset");
}

result<void> setRRSetRecords(const runDeadline& deadline, httpClient& client, const config& cfg,
                             const zone& z, std::string_view name, std::string_view type,
                             std::string_view value) {
  const httpRequest request =
      apiPost(actionURL(z, name, type, "set_records"), cfg, encodeSetRecordsBody(value));
  return postExpecting(deadline, client, request, 200, 299, "set rrset records");
}

result<void> changeRRSetTTL(const runDeadline& deadline, httpClient& client, const config& cfg,
                            const zone& z, std::string_view name, std::string_view type,
                            std::int64_t ttl) {
  const httpRequest request =
      apiPost(actionURL(z, name, type, "change_ttl"), cfg, encodeChangeTTLBody(ttl));
  return postExpecting(deadline, client, request, 200, 299, "change rrset ttl");
}

}  // namespace pelorn

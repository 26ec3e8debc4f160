/*
 * Finds the address to publish for one family and returns it as text, or an error. discoverAddress
 * chooses by the configured source: an echo service through discoverIP or discoverFromURL, which
 * share askEcho, or an interface of this host. An IPv6 result then goes through withInterfaceID
 * when an interface ID is configured. The caller's deadline and client are handed down to each
 * echo request.
 */
#include "discovery/discovery.h"

#include "base/ip.h"
#include "base/limits.h"
#include "base/text.h"
#include "base/url.h"

namespace pelorn {
namespace {

// One echo request at url as it is; the answer validated.
result<std::string> askEcho(const runDeadline& deadline, httpClient& client, std::string url,
                            ipFamily family) {
  // No header of our own: the echo gets no credential.
  // The connection must be up within its own bound: a family whose packets
  // vanish must not take the other family's time.
  const httpRequest request{"GET", std::move(url), {}, {}, limits::echoConnect};
  result<httpResponse> response = send(client, deadline, request, [](int status) {
    return status == 200 ? limits::echoAnswer : limits::echoErrorBody;
  });
  if (!response) return std::unexpected(response.error());

  if (response->Status != 200) {
    // Whatever part of the body could be read is still reported, escaped so
    // that it stays one line and cannot steer a terminal.
    return err(fmt::format("unexpected status {}: {}", response->StatusText,
                           escapeText(withoutSecrets(client, response->Body, bodyCut(*response)))));
  }
  if (response->BodyError) return std::unexpected(*response->BodyError);

  const std::string_view text = trimSpace(response->Body);
  if (text.empty()) return err("empty response");
  const bool valid = family == ipFamilyV4 ? isPublicIPv4(text) : isPublicIPv6(text);
  if (!valid) {
    const std::string shown = withoutSecrets(client, text, response->Truncated);
    return err(fmt::format("invalid IP response: {}", quoted{shown}));
  }
  // text is a view into the response body, which ends with this call, so the result is a copy.
  return std::string(text);
}

}  // namespace

result<std::string> discoverIP(const runDeadline& deadline, httpClient& client,
                               std::string_view endpointURL, ipFamily family) {
  result<urlParts> url = parseURL(endpointURL);
  if (!url) return std::unexpected(url.error());
  result<queryParams> query = parseQuery(url->RawQuery);
  if (!query) return std::unexpected(query.error());
  // An existing format is replaced and the keys come out sorted: "b=1&format=json&a=2" becomes
  // "a=2&b=1&format=text".
  setQuery(*query, "format", "text");
  url->RawQuery = encodeQuery(std::move(*query));
  return askEcho(deadline, client, formatURL(*url), family);
}

result<std::string> discoverFromURL(const runDeadline& deadline, httpClient& client,
                                    std::string_view url, ipFamily family) {
  // The query is not parsed and encoded again as in discoverIP, since that could reorder its keys
  // or respell its escapes.
  return askEcho(deadline, client, std::string(url), family);
}

result<std::string> withInterfaceID(std::string_view address, const interfaceID& id) {
  const std::optional<ipv6Bytes> source = ipv6Value(address);
  if (!source) return err(fmt::format("invalid IPv6 address {}", quoted{address}));
  ipv6Bytes out = id.Bits;
  // Copies the source's leading bits over the zero prefix of id.Bits. With a length of 60, bytes 0
  // to 6 are taken whole, and bits 56 to 59 add the upper half of byte 7 (masks 0x80 to 0x10).
  for (int bit = 0; bit < id.PrefixLength; ++bit) {
    const auto at = static_cast<std::size_t>(bit / 8);
    const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    out[at] = static_cast<std::uint8_t>(out[at] | ((*source)[at] & mask));
  }
  std::string text = formatIPv6(out);
  // The result is checked, not just the source, because a short prefix leaves leading bits to the
  // ID: "::1/1" turns a source starting with 2001: into ::1, the loopback address.
  if (!isPublicIPv6(text)) {
    return err(
        fmt::format("{} with IPV6_INTERFACE_ID gives {}, not a public address", address, text));
  }
  return text;
}

result<std::string> discoverAddress(const runDeadline& deadline, httpClient& client,
                                    const addressSources& sources, ipFamily family) {
  const addressSource& source = family == ipFamilyV4 ? sources.IPv4 : sources.IPv6;
  result<std::string> found;
  switch (source.Kind) {
    case sourceKind::off: return err("the source is off");
    case sourceKind::echo:
      found =
          discoverIP(deadline, client, family == ipFamilyV4 ? ipv4EchoURL : ipv6EchoURL, family);
      break;
    case sourceKind::interfaceName: found = discoverFromInterface(source.Value, family); break;
    case sourceKind::url: found = discoverFromURL(deadline, client, source.Value, family); break;
  }
  // The ID applies to an IPv6 address from an echo, a URL or an interface alike. Errors and IPv4
  // results pass through unchanged.
  if (!found || family != ipFamilyV6 || !sources.IPv6InterfaceID) return found;
  return withInterfaceID(*found, *sources.IPv6InterfaceID);
}

}  // namespace pelorn

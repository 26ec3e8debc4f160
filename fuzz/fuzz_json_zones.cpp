// Zones answers come from the network: any byte string must decode to a
// value or an error, without a crash or an escaping exception.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "dnsapi/json.h"

namespace {

bool same(const pelorn::zonesResponse& a, const pelorn::zonesResponse& b) {
  if (a.Zones.size() != b.Zones.size()) return false;
  for (std::size_t i = 0; i < a.Zones.size(); ++i) {
    const pelorn::zone& x = a.Zones[i];
    const pelorn::zone& y = b.Zones[i];
    if (x.ID != y.ID || x.Name != y.Name || x.TTL != y.TTL) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto got = pelorn::decodeZonesResponse(body);
  if (!got) {
    FUZZ_CHECK(!got.error().Message.empty());
    return 0;
  }
  // The JSON reader checks strings, so a decoded name is always UTF-8.
  for (const pelorn::zone& z : got->Zones) FUZZ_CHECK(pelorn::fuzz::validUTF8(z.Name));
  // A decoded answer was a whole value; what follows it is never read.
  const auto again = pelorn::decodeZonesResponse(std::string(body) + " ]x");
  FUZZ_CHECK(again.has_value() && same(*got, *again));
  return 0;
}

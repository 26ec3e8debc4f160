// Record-set answers come from the network: any byte string must decode to
// a value or an error, without a crash or an escaping exception.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "dnsapi/json.h"

namespace {

bool same(const pelorn::rrsetsResponse& a, const pelorn::rrsetsResponse& b) {
  if (a.RRSets.size() != b.RRSets.size()) return false;
  for (std::size_t i = 0; i < a.RRSets.size(); ++i) {
    const pelorn::rrset& x = a.RRSets[i];
    const pelorn::rrset& y = b.RRSets[i];
    if (x.ID != y.ID || x.Name != y.Name || x.Type != y.Type || x.TTL != y.TTL ||
        x.Records.size() != y.Records.size())
      return false;
    for (std::size_t k = 0; k < x.Records.size(); ++k) {
      if (x.Records[k].Value != y.Records[k].Value) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto got = pelorn::decodeRRSetsResponse(body);
  if (!got) {
    FUZZ_CHECK(!got.error().Message.empty());
    return 0;
  }
  // The JSON reader checks strings, so every decoded text is UTF-8.
  for (const pelorn::rrset& s : got->RRSets) {
    FUZZ_CHECK(pelorn::fuzz::validUTF8(s.ID) && pelorn::fuzz::validUTF8(s.Name) &&
               pelorn::fuzz::validUTF8(s.Type));
    for (const pelorn::rrsetRecord& r : s.Records) FUZZ_CHECK(pelorn::fuzz::validUTF8(r.Value));
  }
  // A decoded answer was a whole value; what follows it is never read.
  const auto again = pelorn::decodeRRSetsResponse(std::string(body) + " ]x");
  FUZZ_CHECK(again.has_value() && same(*got, *again));
  return 0;
}

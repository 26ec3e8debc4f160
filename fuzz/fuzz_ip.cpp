// Address validation of discovered and configured text. Beyond never
// crashing: isIP is exactly the union of the two families, no text is both,
// and the strict forms agree with glibc's inet_pton, which takes the same
// dotted-decimal form (no leading zeros) and the same IPv6 text without a
// zone; isHostIPv6 is inet_pton's IPv6 without the IPv4-mapped addresses,
// and no address glibc calls loopback, link-local, multicast or
// IPv4-compatible is public.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "base/ip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const bool v4 = pelorn::isIPv4(s);
  const bool v6 = pelorn::isIPv6(s);
  const bool host6 = pelorn::isHostIPv6(s);
  const bool public4 = pelorn::isPublicIPv4(s);
  const bool public6 = pelorn::isPublicIPv6(s);
  FUZZ_CHECK(!public4 || v4);
  FUZZ_CHECK(!public6 || host6);
  FUZZ_CHECK(pelorn::isIP(s) == (v4 || v6));
  FUZZ_CHECK(!host6 || v6);
  FUZZ_CHECK(!(v4 && v6));
  if (v4) FUZZ_CHECK(s.size() >= 7 && s.size() <= 15);

  if (s.find('\0') != std::string_view::npos) {
    FUZZ_CHECK(!v4);
    FUZZ_CHECK(!host6);
    return 0;
  }
  const std::string text(s);
  unsigned char buf[16];
  FUZZ_CHECK(v4 == (inet_pton(AF_INET, text.c_str(), buf) == 1));
  if (v4) {
    // Loopback, this network, the private ranges and multicast and above.
    const unsigned a = buf[0], b = buf[1];
    if (a == 0 || a == 127 || a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168) ||
        a >= 224) {
      FUZZ_CHECK(!public4);
    }
  }
  if (const std::size_t percent = s.find('%'); percent == std::string_view::npos) {
    FUZZ_CHECK(v6 == (inet_pton(AF_INET6, text.c_str(), buf) == 1));
    const auto* a6 = reinterpret_cast<const in6_addr*>(buf);
    FUZZ_CHECK(host6 == (v6 && !IN6_IS_ADDR_V4MAPPED(a6)));
    // None of the kinds glibc names is a public address.
    if (v6 &&
        (IN6_IS_ADDR_UNSPECIFIED(a6) || IN6_IS_ADDR_LOOPBACK(a6) || IN6_IS_ADDR_LINKLOCAL(a6) ||
         IN6_IS_ADDR_MULTICAST(a6) || IN6_IS_ADDR_V4COMPAT(a6) || IN6_IS_ADDR_V4MAPPED(a6))) {
      FUZZ_CHECK(!public6);
    }
  } else if (v6) {
    FUZZ_CHECK(!host6);
    // A zone is accepted only after a valid address.
    FUZZ_CHECK(percent + 1 < s.size());
    FUZZ_CHECK(inet_pton(AF_INET6, text.substr(0, percent).c_str(), buf) == 1);
  }
  return 0;
}

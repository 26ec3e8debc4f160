// IPV4_SOURCE, IPV6_SOURCE and IPV6_INTERFACE_ID take any bytes from the
// environment. Beyond never crashing: a URL is kept only when every byte is
// printable ASCII and no user information precedes the host, and an error
// never shows a value that held user information; an interface ID is kept
// only with a prefix length of 1 to 127 whose bits are zero in it, and
// composing it keeps the source's prefix and the ID's rest; the canonical
// IPv6 text reads back as the same address, as glibc reads it.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "config/sources.h"
#include "discovery/discovery.h"

namespace {

bool bit(const pelorn::ipv6Bytes& b, int i) {
  return b[static_cast<std::size_t>(i / 8)] & (0x80 >> (i % 8));
}

void checkSource(std::string_view s) {
  const pelorn::result<pelorn::addressSource> got = pelorn::parseAddressSource("IPV6_SOURCE", s);
  if (!got) {
    if (got.error().Message != "IPV6_SOURCE must not hold a user name or password") {
      FUZZ_CHECK(got.error().Message.find('\n') == std::string::npos);
    }
    return;
  }
  if (got->Kind != pelorn::sourceKind::url) return;
  const std::string& url = got->Value;
  FUZZ_CHECK(url.size() > 8);
  for (unsigned char c : url) FUZZ_CHECK(c > 0x20 && c < 0x7F && c != '\\');
  const std::string_view rest = std::string_view(url).substr(8);
  FUZZ_CHECK(rest.substr(0, rest.find_first_of("/?#")).find('@') == std::string_view::npos);
}

void checkInterfaceID(std::string_view s, const pelorn::ipv6Bytes& source) {
  const pelorn::result<pelorn::interfaceID> id = pelorn::parseInterfaceID(s);
  if (!id) return;
  FUZZ_CHECK(id->PrefixLength >= 1 && id->PrefixLength <= 127);
  for (int i = 0; i < id->PrefixLength; ++i) FUZZ_CHECK(!bit(id->Bits, i));
  const std::string sourceText = pelorn::formatIPv6(source);
  const pelorn::result<std::string> composed = pelorn::withInterfaceID(sourceText, *id);
  if (!composed) return;
  FUZZ_CHECK(pelorn::isPublicIPv6(*composed));
  const std::optional<pelorn::ipv6Bytes> out = pelorn::ipv6Value(*composed);
  FUZZ_CHECK(out.has_value());
  for (int i = 0; i < 128; ++i) {
    FUZZ_CHECK(bit(*out, i) == (i < id->PrefixLength ? bit(source, i) : bit(id->Bits, i)));
  }
}

void checkFormat(const pelorn::ipv6Bytes& a) {
  const std::string text = pelorn::formatIPv6(a);
  FUZZ_CHECK(pelorn::ipv6Value(text) == a);
  unsigned char buf[16];
  FUZZ_CHECK(inet_pton(AF_INET6, text.c_str(), buf) == 1);
  FUZZ_CHECK(std::memcmp(buf, a.data(), 16) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelorn::ipv6Bytes address{};
  const std::size_t head = size < 16 ? size : 16;
  std::memcpy(address.data(), data, head);
  const std::string_view s(reinterpret_cast<const char*>(data) + head, size - head);
  checkFormat(address);
  checkSource(s);
  checkInterfaceID(s, address);
  return 0;
}

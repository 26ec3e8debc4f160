// String literals in request bodies carry configured and discovered text.
// The literal must always be valid JSON holding valid UTF-8, safe to embed
// in HTML (no raw < > &, no raw U+2028/U+2029), free of raw control bytes,
// and for valid UTF-8 input must read back to exactly the input.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "dnsapi/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const std::string lit = pelorn::encodeJSONString(s);
  FUZZ_CHECK(lit.size() >= 2 && lit.front() == '"' && lit.back() == '"');
  for (const char ch : lit) {
    FUZZ_CHECK(static_cast<unsigned char>(ch) >= 0x20);
    FUZZ_CHECK(ch != '<' && ch != '>' && ch != '&');
  }
  FUZZ_CHECK(lit.find("\u2028") == std::string::npos && lit.find("\u2029") == std::string::npos);
  FUZZ_CHECK(pelorn::fuzz::validUTF8(lit));

  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(lit);
  } catch (const std::exception& e) {
    pelorn::fuzz::fail(e.what(), __FILE__, __LINE__);
  }
  FUZZ_CHECK(parsed.is_string());
  const auto& back = parsed.get_ref<const std::string&>();
  if (pelorn::fuzz::validUTF8(s)) {
    FUZZ_CHECK(back == s);
  } else {
    FUZZ_CHECK(back.find("\xEF\xBF\xBD") != std::string::npos);  // U+FFFD stands in
  }
  // The same literal inside a request body stays one valid document.
  const std::string body = pelorn::encodeSetRecordsBody(s);
  try {
    const auto doc = nlohmann::json::parse(body);
    FUZZ_CHECK(doc.at("records").at(0).at("value") == parsed);
  } catch (const std::exception& e) {
    pelorn::fuzz::fail(e.what(), __FILE__, __LINE__);
  }
  return 0;
}

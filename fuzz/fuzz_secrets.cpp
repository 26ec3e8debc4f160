// Hiding secrets in a peer's text. Beyond never crashing: no secret is
// left whole in what is shown, and a text cut at a limit never ends with
// the start of one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "base/secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<pelorn::secret> secrets = {{"tok/en+7f3a\"9c51&d0", "[token]"},
                                                      {"pw%s3cret\\x", "[proxy password]"}};
  if (size == 0) return 0;
  const bool cut = data[0] & 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string shown = pelorn::hideSecrets(text, secrets, cut);
  for (const pelorn::secret& s : secrets) {
    FUZZ_CHECK(shown.find(s.Value) == std::string::npos);
    if (!cut) continue;
    for (std::size_t n = 1; n < s.Value.size() && n <= shown.size(); ++n) {
      FUZZ_CHECK(std::string_view(shown).substr(shown.size() - n) !=
                 std::string_view(s.Value).substr(0, n));
    }
  }
  return 0;
}

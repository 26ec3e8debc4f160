// Hiding secrets in a peer's text. Beyond never crashing: no secret is
// left whole in what is shown, and a text cut at a limit inside a secret
// does not show its start.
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
    // A start of a secret that runs up to the cut is not shown. Where no
    // label stands in, what is shown is the text's start, so it has to end
    // before that secret's start.
    if (shown.find('[') != std::string::npos || text.find('[') != std::string_view::npos) continue;
    FUZZ_CHECK(text.starts_with(shown));
    for (std::size_t n = 1; n < s.Value.size() && n <= text.size(); ++n) {
      if (text.ends_with(std::string_view(s.Value).substr(0, n))) {
        FUZZ_CHECK(shown.size() <= text.size() - n);
      }
    }
  }
  return 0;
}

#pragma once
// Secrets a peer may echo back (the API token, a proxy's user name and
// password), and their removal from any text a message shows: a proxy or
// firewall that answers with the request it refused puts the
// Authorization header into its error body.
#include <span>
#include <string>
#include <string_view>

#include "base/limits.h"

namespace pelorn {

struct secret {
  std::string Value;
  std::string Label;  // what stands in for it: "[token]"
};

// The text with every occurrence of every secret of at least
// limits::shortestHiddenSecret bytes replaced by its label, in whichever form a
// peer echoes it: each byte as sent, JSON-escaped (\" \\ \/ \uXXXX, the
// short escapes of control bytes) or percent-encoded (%XX, + for a space),
// hex digits in either case, forms mixed. cut: the text was cut at a
// limit, so a tail that is the start of a secret is dropped too, and no
// part of one is left at the end.
std::string hideSecrets(std::string_view text, std::span<const secret> secrets, bool cut);

}  // namespace pelorn

#pragma once
// The two standard streams. Each call is one unbuffered write, so lines of
// both streams keep their order when they go to the same file.
#include <string_view>

namespace pelorn {

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

}  // namespace pelorn

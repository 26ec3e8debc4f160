#include "platform/console.h"

#include <cerrno>
#include <unistd.h>

namespace pelorn {
namespace {

void writeAll(int fd, std::string_view text) {
  // The outcome is deliberately not examined beyond retrying short writes.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void writeStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void writeStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace pelorn

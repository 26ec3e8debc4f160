#include "platform/streams.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace pelorn {

void guardStandardStreams() {
  // In order: open gives the lowest free number, so a closed 0 is filled
  // before 1 and 2 are looked at.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  // A log reader that went away costs the lines it would have read, not the
  // rest of the run.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace pelorn

#include "platform/file.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "platform/env.h"

namespace pelorn {
namespace {

std::unexpected<error> because(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR: return err("no such file");
    case EACCES:
    case EPERM: return err("permission denied");
    default: return err(std::generic_category().message(code));
  }
}

std::unexpected<error> tooLarge(std::size_t limit) {
  if (limit % 1024 == 0) return err(fmt::format("larger than {} KiB", limit / 1024));
  return err(fmt::format("larger than {} bytes", limit));
}

// A regular file of at most limit bytes, or why not.
result<void> checkFile(const struct stat& st, std::size_t limit) {
  if (!S_ISREG(st.st_mode)) return err("not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > limit) return tooLarge(limit);
  return {};
}

}  // namespace

result<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  // stat opens nothing, so a FIFO cannot hold the run here; what is read is
  // checked again on the descriptor it is read from.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return because(errno);
  if (result<void> ok = checkFile(st, limit); !ok) return std::unexpected(ok.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return because(errno);
  struct closer {
    int Fd;
    ~closer() { ::close(Fd); }
  } closeAtEnd{fd};
  if (::fstat(fd, &st) != 0) return because(errno);
  if (result<void> ok = checkFile(st, limit); !ok) return std::unexpected(ok.error());
  // One byte more than the limit tells a file that grew since.
  std::string content(limit + 1, '\0');
  std::size_t have = 0;
  while (have < content.size()) {
    ssize_t n = ::read(fd, content.data() + have, content.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return because(errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > limit) return tooLarge(limit);
  content.resize(have);
  return content;
}

std::string credentialPath(const char* name) {
  const std::string dir = getEnv("CREDENTIALS_DIRECTORY");
  if (dir.empty()) return std::string();
  std::string path = dir + "/" + name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::string();
  return path;
}

}  // namespace pelorn

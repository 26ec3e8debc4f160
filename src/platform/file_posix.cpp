/*
 * Reads a size-limited regular file whole and words what went wrong. readSmallFile calls
 * readRegularFile, which checks the path, opens it, puts the descriptor through the same checkStat
 * and reads to the end. Failures travel up as a fileFault and become text only in readSmallFile.
 * credentialPath just builds and probes a path.
 */
#include "platform/file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "base/text.h"
#include "platform/env.h"

namespace pelorn {
namespace {

std::unexpected<fileFault> fault(fileFault::kind kind, int code = 0) {
  return std::unexpected(fileFault{kind, code});
}

// A regular file of at most limit bytes, or why not.
std::expected<void, fileFault> checkStat(const struct stat& st, std::size_t limit) {
  // The type is tested first, because st_size is a content length only for a regular file.
  if (!S_ISREG(st.st_mode)) return fault(fileFault::kind::notRegular);
  if (static_cast<unsigned long long>(st.st_size) > limit) return fault(fileFault::kind::tooLarge);
  return {};
}

}  // namespace

std::expected<void, fileFault> checkRegularFile(const std::string& path, std::size_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fault(fileFault::kind::system, errno);
  return checkStat(st, limit);
}

std::expected<std::string, fileFault> readRegularFile(const std::string& path, std::size_t limit) {
  // stat opens nothing, so a FIFO cannot hold the run here; what is read is
  // checked again on the descriptor it is read from.
  if (auto ok = checkRegularFile(path, limit); !ok) return std::unexpected(ok.error());
  // If the path became a FIFO after the check, O_NONBLOCK makes this open return at once, and the
  // checkStat below refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fault(fileFault::kind::system, errno);
  struct closer {
    int Fd;
    ~closer() { ::close(Fd); }
  } closeAtEnd{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fault(fileFault::kind::system, errno);
  if (auto ok = checkStat(st, limit); !ok) return std::unexpected(ok.error());
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t have = 0;
  while (true) {
    // An empty file gets its first buffer here, since a read of zero bytes would look like the
    // end. With limit 4096, a 100-byte file fills its buffer, which grows to min(4296, 4097) =
    // 4097; the next read returns 0.
    if (have == content.size()) {
      // A file that grew since: read on, one byte past the limit at most.
      if (content.size() > limit) return fault(fileFault::kind::tooLarge);
      content.resize(std::min(content.size() * 2 + 4096, limit + 1));
    }
    ssize_t n = ::read(fd, content.data() + have, content.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fault(fileFault::kind::system, errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // have is at most limit here: a buffer filled to limit + 1 has already returned tooLarge.
  content.resize(have);
  return content;
}

result<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  std::expected<std::string, fileFault> content = readRegularFile(path, limit);
  if (content) return std::move(*content);
  switch (content.error().Kind) {
    case fileFault::kind::notRegular: return err("not a regular file");
    case fileFault::kind::tooLarge: return err("larger than " + sizeText(limit));
    case fileFault::kind::system: break;
  }
  switch (const int code = content.error().Code) {
    case ENOENT:
    case ENOTDIR: return err("no such file");
    case EACCES:
    case EPERM: return err("permission denied");
    default: return err(std::generic_category().message(code));
  }
}

std::string credentialPath(const char* name) {
  const std::string dir = getEnv("CREDENTIALS_DIRECTORY");
  if (dir.empty()) return std::string();
  std::string path = dir + "/" + name;
  struct stat st {};
  // lstat does not follow a link, so a dangling one still yields its path.
  if (::lstat(path.c_str(), &st) != 0) return std::string();
  return path;
}

}  // namespace pelorn

#pragma once
// Small files named by the environment (a token file, a systemd
// credential), read without blocking on what is no file.
#include <cstddef>
#include <expected>
#include <string>

#include "base/error.h"

namespace pelorn {

// The whole content of path: a regular file of at most limit bytes,
// checked before it is opened (a FIFO or a device is refused, never opened)
// and again on the one descriptor it is read from, opened without blocking.
// The error is why not, in words that fit after "reading <path>: ": "no such
// file", "permission denied", "not a regular file", "larger than 4 KiB", or
// the system's own.
result<std::string> readSmallFile(const std::string& path, std::size_t limit);

// What kept a file from being read whole by readRegularFile, for the
// caller to word.
struct fileFault {
  enum class kind { system, notRegular, tooLarge };
  kind Kind = kind::system;
  int Code = 0;  // system: the errno
};

// POSIX (the token file, and OpenSSL's CA files on Linux): the whole
// content of path, a regular file of at most limit bytes, checked with stat
// before it is opened (a FIFO or a device is never opened) and again on the
// one descriptor it is read from, opened without blocking. The buffer
// follows the file's size, so a large limit costs nothing for a small file.
std::expected<std::string, fileFault> readRegularFile(const std::string& path, std::size_t limit);

// POSIX: the check readRegularFile makes before it opens path, alone.
std::expected<void, fileFault> checkRegularFile(const std::string& path, std::size_t limit);

// Where the service manager put the credential of this name: the file
// $CREDENTIALS_DIRECTORY/<name> when it exists (systemd, Linux); else empty.
std::string credentialPath(const char* name);

}  // namespace pelorn

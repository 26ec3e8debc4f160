/*
 * Asks the kernel directly and turns a failed call into false or an empty name.
 */
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstring>
#include <string>

#include "platform/host.h"

namespace pelorn {

bool pathExists(const char* path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link whose target is gone still counts.
  return ::lstat(path, &st) == 0;
}

std::string kernelHostName() {
  struct utsname u;
  if (::uname(&u) != 0) return std::string();
  return std::string(u.nodename, ::strnlen(u.nodename, sizeof u.nodename));
}

}  // namespace pelorn

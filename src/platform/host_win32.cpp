// Windows has no container runtime that hands HOSTNAME a generated name:
// the variable is the user's own there, and nothing is looked up.
#include <string>

#include "platform/host.h"

namespace pelorn {

bool pathExists(const char*) { return false; }

std::string kernelHostName() { return std::string(); }

}  // namespace pelorn

#pragma once
// Facts about the machine the program runs on, read at most once a run.
#include <string>

namespace pelorn {

// True when something (a file of any kind) exists at path.
bool pathExists(const char* path);
// The kernel's name for this host, as a container runtime sets it; empty
// where there is no such name.
std::string kernelHostName();

}  // namespace pelorn

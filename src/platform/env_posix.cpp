/*
 * Reads variables through getenv, turning its null into empty text.
 */
#include "platform/env.h"

#include <cstdlib>

namespace pelorn {

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace pelorn

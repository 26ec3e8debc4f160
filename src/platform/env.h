#pragma once
// The process environment, read as UTF-8 text.
#include <string>
#include <string_view>

namespace pelorn {

// The variable's value; an unset variable reads as the empty text.
std::string getEnv(const char* name);

}  // namespace pelorn

// The environment on Windows is UTF-16; values are read in that form and
// turned into UTF-8, so they do not depend on the ANSI code page.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <string>

#include "base/utf16.h"
#include "platform/env.h"

namespace pelorn {

std::string getEnv(const char* name) {
  std::u16string name16 = utf8ToUtf16(name);
  const auto* wideName = reinterpret_cast<const wchar_t*>(name16.c_str());
  std::wstring value(64, L'\0');
  for (;;) {
    // Returns the length without the terminator on success, the buffer size
    // needed (with it) when the buffer is too small, 0 when unset or empty.
    DWORD n = GetEnvironmentVariableW(wideName, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return std::string();
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);
  }
  return utf16ToUtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(value.data()), value.size()));
}

}  // namespace pelorn

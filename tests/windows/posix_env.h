#pragma once
// setenv and unsetenv for the unit tests of the Windows build, which set
// the process environment the POSIX way. Values are UTF-8 and stored as
// UTF-16, where getEnv reads them. <windows.h> is kept out: its macros
// (near, far, ...) would clash with names in the tests.
#include <string>

#include "base/utf16.h"

extern "C" {
__declspec(dllimport) int __stdcall SetEnvironmentVariableW(const wchar_t* name,
                                                            const wchar_t* value);
__declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableW(const wchar_t* name,
                                                                      wchar_t* buffer,
                                                                      unsigned long size);
}

inline int setenv(const char* name, const char* value, int overwrite) {
  std::u16string n = pelorn::utf8ToUtf16(name), v = pelorn::utf8ToUtf16(value);
  const auto* wideName = reinterpret_cast<const wchar_t*>(n.c_str());
  if (!overwrite && GetEnvironmentVariableW(wideName, nullptr, 0) != 0) return 0;
  return SetEnvironmentVariableW(wideName, reinterpret_cast<const wchar_t*>(v.c_str())) ? 0 : -1;
}

inline int unsetenv(const char* name) {
  std::u16string n = pelorn::utf8ToUtf16(name);
  return SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(n.c_str()), nullptr) ? 0 : -1;
}

// Stands in for pelorn.exe in the task runner's tests: prints its current
// directory and its environment, one NAME=value line each, in UTF-8, on
// standard output, then one line on standard error, and ends with the
// status PRINT_ENV_STATUS names (0 without it).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void put(HANDLE stream, const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n,
                      nullptr, nullptr);
  DWORD written = 0;
  WriteFile(stream, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

int wmain() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  wchar_t dir[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, dir);
  put(out, std::wstring(L"cwd=") + dir + L"\n");
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) put(out, std::wstring(p) + L"\n");
  FreeEnvironmentStringsW(block);
  put(GetStdHandle(STD_ERROR_HANDLE), L"on standard error\n");
  const wchar_t* status = _wgetenv(L"PRINT_ENV_STATUS");
  return status ? _wtoi(status) : 0;
}

// Files on Windows are named in UTF-16; the path is turned into that form,
// so it does not depend on the ANSI code page. systemd credentials do not
// exist here.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf16.h"
#include "platform/file.h"

namespace pelorn {
namespace {

std::unexpected<error> because(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH: return err("no such file");
    case ERROR_ACCESS_DENIED: return err("permission denied");
    case ERROR_SHARING_VIOLATION: return err("the file is in use by another program");
    default: return err(fmt::format("Windows error {}", code));
  }
}

std::unexpected<error> tooLarge(std::size_t limit) { return err("larger than " + sizeText(limit)); }

}  // namespace

result<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  std::u16string path16 = utf8ToUtf16(path);
  const auto* wide = reinterpret_cast<const wchar_t*>(path16.c_str());
  // The attributes are read without opening anything: a directory or a
  // device is refused before it could be opened.
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (!GetFileAttributesExW(wide, GetFileExInfoStandard, &attributes)) {
    return because(GetLastError());
  }
  if (attributes.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    return err("not a regular file");
  }
  HANDLE file =
      CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return because(GetLastError());
  struct closer {
    HANDLE Handle;
    ~closer() { CloseHandle(Handle); }
  } closeAtEnd{file};
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return err("not a regular file");
  }
  const unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > limit) return tooLarge(limit);
  // One byte more than the limit tells a file that grew since.
  std::string content(limit + 1, '\0');
  std::size_t have = 0;
  while (have < content.size()) {
    DWORD n = 0;
    if (!ReadFile(file, content.data() + have, static_cast<DWORD>(content.size() - have), &n,
                  nullptr)) {
      return because(GetLastError());
    }
    if (n == 0) break;
    have += n;
  }
  if (have > limit) return tooLarge(limit);
  content.resize(have);
  return content;
}

std::string credentialPath(const char*) { return std::string(); }

}  // namespace pelorn

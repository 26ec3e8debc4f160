// Prints what Windows reads from an executable's resources: the version
// strings through the version API, the fixed version numbers, and the
// application manifest. Used by scripts/test-windows on pelorn.exe.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

// Exits with 2 on a wrong argument count and 1 when the version block can't be read; a missing
// string or manifest just goes unprinted and the result is still 0.
int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pelorn_version_info FILE\n");
    return 2;
  }
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
  if (size == 0) {
    std::fprintf(stderr, "no version information (error %lu)\n", GetLastError());
    return 1;
  }
  std::vector<unsigned char> info(size);
  if (!GetFileVersionInfoW(argv[1], 0, size, info.data())) return 1;

  // VerQueryValueW hands back pointers into info rather than copies, so the buffer must stay alive
  // and unresized while they are used.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) && fixed) {
    std::printf("FixedFileVersion=%lu.%lu.%lu.%lu\n", HIWORD(fixed->dwFileVersionMS),
                LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                LOWORD(fixed->dwFileVersionLS));
  }
  for (const wchar_t* name : {L"ProductName", L"ProductVersion", L"FileVersion", L"FileDescription",
                              L"OriginalFilename"}) {
    // Only the 040904B0 string table is searched, so a string stored solely under another language
    // and code page is skipped.
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    wchar_t* value = nullptr;
    if (VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &len) && value) {
      std::printf("%ls=%ls\n", name, value);
    }
  }

  // Mapping as a data file gives access to the resources without running the executable's code.
  HMODULE module = LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
  HRSRC manifest =
      module ? FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) : nullptr;
  if (manifest) {
    const DWORD bytes = SizeofResource(module, manifest);
    const void* data = LockResource(LoadResource(module, manifest));
    // Resource data carries a size, not a terminating null, so the exact byte count is written.
    if (data) std::fwrite(data, 1, bytes, stdout);
    std::printf("\n");
  }
  return 0;
}

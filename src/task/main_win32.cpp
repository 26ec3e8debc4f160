// pelorn-task.exe: what the Task Scheduler task runs. A program of the GUI
// subsystem, so that no console window ever opens: it reads pelorn.env from
// its own folder into its environment, runs pelorn.exe from there without a
// window, with both output streams appended to pelorn.log between a dated
// line and one with the exit status, and ends with pelorn.exe's status.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/limits.h"
#include "base/utf16.h"
#include "task/envfile.h"
#include "task/runlog.h"

namespace pelorn {
namespace {

std::wstring wide(std::string_view text) {
  const std::u16string s = utf8ToUtf16(text);
  return std::wstring(s.begin(), s.end());
}

// A Windows error in a few words: the common ones named, the rest numbered.
std::string describe(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "not found";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_SHARING_VIOLATION: return "in use by another program";
    default: return "Windows error " + std::to_string(code);
  }
}

// The folder of this program, with its trailing backslash.
std::wstring ownFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::wstring();
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return std::wstring();
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

// Now, in local time with the offset the zone has now.
std::string now() {
  FILETIME utc;
  GetSystemTimeAsFileTime(&utc);
  FILETIME localFile;
  SYSTEMTIME local;
  if (!FileTimeToLocalFileTime(&utc, &localFile) || !FileTimeToSystemTime(&localFile, &local)) {
    localFile = utc;
    FileTimeToSystemTime(&utc, &local);
  }
  auto ticks = [](const FILETIME& t) {
    return static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
  };
  // File times count 100 ns.
  const auto offset = static_cast<int>((ticks(localFile) - ticks(utc)) / 600'000'000);
  return formatRunDate(
      {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond}, offset);
}

// A log over its bound becomes pelorn.log.1, replacing the older one. When
// that fails (another program holds the old one), the log grows until a
// later run succeeds.
void rotateLog(const std::wstring& log) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(log.c_str(), GetFileExInfoStandard, &data)) return;
  const std::uint64_t size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  if (logNeedsRotation(size)) {
    MoveFileExW(log.c_str(), (log + L".1").c_str(), MOVEFILE_REPLACE_EXISTING);
  }
}

// The log, for appending only, inheritable: pelorn.exe writes to it too.
// Others may read, write, rename or delete it meanwhile.
HANDLE openLog(const std::wstring& log) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(log.c_str(), FILE_APPEND_DATA,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

void write(HANDLE file, std::string_view text) {
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// pelorn.env's bytes, read to at most one buffer past its bound: a file
// that grows while it is read is still refused, and never read whole.
result<std::string> readEnvFile(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return err("pelorn.env cannot be read (" + describe(GetLastError()) + ")");
  }
  std::string text;
  const bool disk = GetFileType(file) == FILE_TYPE_DISK;
  DWORD failure = ERROR_SUCCESS;
  char buffer[4096];
  while (disk && text.size() <= limits::envFile) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      failure = GetLastError();
      break;
    }
    if (n == 0) break;
    text.append(buffer, n);
  }
  CloseHandle(file);
  if (!disk) return err("pelorn.env is not a file");
  if (failure != ERROR_SUCCESS) return err("pelorn.env cannot be read (" + describe(failure) + ")");
  return text;
}

// The settings into this process's environment, which pelorn.exe inherits.
result<void> applySettings(const std::vector<envSetting>& settings) {
  for (const envSetting& s : settings) {
    const std::wstring name = wide(s.Name);
    const std::wstring value = wide(s.Value);
    if (!SetEnvironmentVariableW(name.c_str(), s.Value.empty() ? nullptr : value.c_str()) &&
        !(s.Value.empty() && GetLastError() == ERROR_ENVVAR_NOT_FOUND)) {
      return err(s.Name + " from pelorn.env cannot be set (" + describe(GetLastError()) + ")");
    }
  }
  return {};
}

result<void> loadSettings(const std::wstring& folder) {
  result<std::string> text = readEnvFile(folder + L"pelorn.env");
  if (!text) return std::unexpected(text.error());
  result<std::vector<envSetting>> settings = parseEnvFile(*text);
  if (!settings) return std::unexpected(settings.error());
  return applySettings(*settings);
}

// pelorn.exe of folder, suspended, to run in folder without a window, both
// its output streams into log.
result<PROCESS_INFORMATION> startPelorn(const std::wstring& folder, HANDLE log) {
  const std::wstring program = folder + L"pelorn.exe";
  std::wstring commandLine = L"\"" + program + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = log;
  startup.hStdError = log;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, folder.c_str(), &startup,
                      &process)) {
    return err("pelorn.exe cannot be started (" + describe(GetLastError()) + ")");
  }
  return process;
}

// Lets pelorn.exe run and gives its exit status. One that does not end in
// time is stopped, with a line saying so, and its status is 1.
DWORD finishPelorn(const PROCESS_INFORMATION& process, HANDLE log) {
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  DWORD status = 1;
  const auto wait = static_cast<DWORD>(limits::taskRun.count());
  if (WaitForSingleObject(process.hProcess, wait) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    write(log,
          "pelorn.exe did not end within " + std::to_string(wait / 1000) + " s and was stopped\n");
  } else if (!GetExitCodeProcess(process.hProcess, &status)) {
    status = 1;
  }
  CloseHandle(process.hProcess);
  return status;
}

// One run. What keeps pelorn.exe from starting is one dated line; without
// its log a run could not tell what happened, so it does not start.
DWORD runTask() {
  const std::wstring folder = ownFolder();
  if (folder.empty()) return 1;
  const std::wstring logPath = folder + L"pelorn.log";
  rotateLog(logPath);
  HANDLE log = openLog(logPath);
  if (log == INVALID_HANDLE_VALUE) return 1;
  const std::string date = now();
  result<void> loaded = loadSettings(folder);
  result<PROCESS_INFORMATION> started =
      loaded ? startPelorn(folder, log) : std::unexpected(loaded.error());
  DWORD status = 1;
  if (!started) {
    write(log, runFailedLine(date, started.error().Message));
  } else {
    write(log, runStartLine(date));
    status = finishPelorn(*started, log);
    write(log, runEndLine(status));
  }
  CloseHandle(log);
  return status;
}

}  // namespace
}  // namespace pelorn

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return static_cast<int>(pelorn::runTask());
}

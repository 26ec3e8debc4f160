// The standard streams on Windows. A console gets the text as UTF-16, so
// non-ASCII characters show whatever the console's code page; a file or a
// pipe gets the UTF-8 bytes unchanged.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <string>

#include "base/limits.h"
#include "base/utf16.h"
#include "platform/console.h"

namespace pelorn {
namespace {

constexpr std::size_t maxConsoleChunk = limits::consoleWrite;

void writeTo(DWORD which, std::string_view text) {
  // Results are deliberately not examined beyond retrying short writes.
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    std::u16string wide = utf8ToUtf16(text);
    std::u16string_view rest = wide;
    while (!rest.empty()) {
      DWORD written = 0;
      std::size_t n = std::min(rest.size(), maxConsoleChunk);
      // A surrogate pair is never split between two writes.
      if (n < rest.size() && rest[n - 1] >= 0xD800 && rest[n - 1] <= 0xDBFF) --n;
      if (!WriteConsoleW(h, rest.data(), static_cast<DWORD>(n), &written, nullptr) || written == 0)
        return;
      rest.remove_prefix(written);
    }
    return;
  }
  while (!text.empty()) {
    DWORD written = 0;
    auto n = static_cast<DWORD>(std::min<std::size_t>(text.size(), MAXDWORD));
    if (!WriteFile(h, text.data(), n, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

}  // namespace

void findJournalStreams() {}
bool isJournalStream(consoleStream) { return false; }

void writeStdout(std::string_view text) { writeTo(STD_OUTPUT_HANDLE, text); }
void writeStderr(std::string_view text) { writeTo(STD_ERROR_HANDLE, text); }

}  // namespace pelorn

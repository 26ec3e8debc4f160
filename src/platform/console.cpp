/*
 * Routes text to one of the two standard streams and parses the value of JOURNAL_STREAM, without
 * any system call of its own.
 */
#include "platform/console.h"

#include <charconv>

namespace pelorn {
namespace {

// A decimal number that is the whole of text, or nothing.
std::optional<std::uint64_t> wholeNumber(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Fails on overflow past 64 bits and on trailing characters, as in "12x".
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

void writeConsole(consoleStream to, std::string_view text) {
  if (to == consoleStderr) {
    writeStderr(text);
  } else {
    writeStdout(text);
  }
}

std::optional<journalStreamId> parseJournalStream(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> device = wholeNumber(text.substr(0, colon));
  // Splitting at the first colon gives 8 and 12345 for "8:12345"; "8:1:2" fails, because "1:2" is
  // not a whole number.
  const std::optional<std::uint64_t> inode = wholeNumber(text.substr(colon + 1));
  if (!device || !inode) return std::nullopt;
  return journalStreamId{*device, *inode};
}

}  // namespace pelorn

/*
 * Writes to the POSIX descriptors and remembers which of them lead to the journal.
 * findJournalStreams must run before isJournalStream is asked, since until then both flags read
 * false.
 */
#include "platform/console.h"

#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

#include "platform/env.h"

namespace pelorn {
namespace {

void writeAll(int fd, std::string_view text) {
  // The outcome is deliberately not examined beyond retrying short writes.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A short write leaves the rest for the next round.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Set once by findJournalStreams, before the first line is written.
bool journalStreams[2] = {false, false};

// A stream that is closed or otherwise fails fstat counts as not the journal.
bool isStream(int fd, const journalStreamId& id) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == id.Device &&
         static_cast<std::uint64_t>(st.st_ino) == id.Inode;
}

}  // namespace

void findJournalStreams() {
  // An unset variable reads as empty text, which has no colon, so both flags stay false.
  const std::optional<journalStreamId> id = parseJournalStream(getEnv("JOURNAL_STREAM"));
  if (!id) return;
  journalStreams[consoleStdout] = isStream(STDOUT_FILENO, *id);
  journalStreams[consoleStderr] = isStream(STDERR_FILENO, *id);
}

bool isJournalStream(consoleStream s) { return journalStreams[s]; }

void writeStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void writeStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace pelorn

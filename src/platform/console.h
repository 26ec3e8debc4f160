#pragma once
// The two standard streams. Each call is one unbuffered write, so lines of
// both streams keep their order when they go to the same file.
#include <cstdint>
#include <optional>
#include <string_view>

namespace pelorn {

enum consoleStream : int {
  consoleStdout = 0,
  consoleStderr = 1,
};

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);
void writeConsole(consoleStream to, std::string_view text);

// Notes which of the two streams lead to the systemd journal: those whose
// device and inode are the pair in JOURNAL_STREAM. One fstat per stream, and
// none without the variable; called once at start, before anything is
// written. Does nothing on Windows, where no stream is the journal.
void findJournalStreams();
// Whether findJournalStreams found the stream connected to the journal.
bool isJournalStream(consoleStream s);

// The stream systemd names in JOURNAL_STREAM.
struct journalStreamId {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
};
// Reads "DEVICE:INODE", both decimal without sign or space; nothing else.
std::optional<journalStreamId> parseJournalStream(std::string_view text);

}  // namespace pelorn

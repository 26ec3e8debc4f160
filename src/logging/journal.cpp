#include "logging/journal.h"

#include "logging/transcript.h"

namespace pelorn {

void appendWithPriority(fmt::memory_buffer& out, linePriority priority, std::string_view text) {
  const char prefix[] = {'<', static_cast<char>('0' + priority), '>'};
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t n = end == std::string_view::npos ? text.size() : end + 1;
    out.append(prefix, prefix + sizeof prefix);
    out.append(text.data(), text.data() + n);
    text.remove_prefix(n);
  }
}

void writeLines(consoleStream to, linePriority priority, std::string_view text) {
  addToTranscript(text);
  if (!isJournalStream(to)) {
    writeConsole(to, text);
    return;
  }
  // A short line is prefixed without taking memory from the heap, so that
  // running out of it can still be reported.
  fmt::memory_buffer out;
  appendWithPriority(out, priority, text);
  writeConsole(to, std::string_view(out.data(), out.size()));
}

}  // namespace pelorn

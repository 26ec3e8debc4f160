#pragma once
// Lines for a stream that may lead to the systemd journal, which takes a
// syslog priority "<N>" at the start of a line as that line's priority.
#include <string_view>

#include <fmt/format.h>

#include "platform/console.h"

namespace pelorn {

enum linePriority : int {
  linePriorityError = 3,
  linePriorityWarning = 4,
  linePriorityInfo = 6,
  linePriorityDebug = 7,
};

// Appends text with "<N>" before each of its lines, a last one without a
// line break included.
void appendWithPriority(fmt::memory_buffer& out, linePriority priority, std::string_view text);

// Writes text in one write: with the priority before each line on a stream
// that leads to the journal, unchanged to the byte anywhere else; the text
// is added to the run's transcript (logging/transcript.h).
void writeLines(consoleStream to, linePriority priority, std::string_view text);

}  // namespace pelorn

/*
 * Assembles a log line in a single string, then picks stream and priority by level and passes it
 * to writeLines. Filtering by threshold happens earlier, in logf.
 */
#include "logging/logger.h"

#include <string>

#include "logging/journal.h"

namespace pelorn {

void logger::writeLine(logLevel lineLevel, std::string_view prefix, std::string_view msg) {
  std::string line;
  // The 4 covers the added characters: "[", "] " and the line break.
  line.reserve(prefix.size() + msg.size() + 4);
  line += '[';
  line += prefix;
  line += "] ";
  line += msg;
  line += '\n';
  // The level, not the caller's prefix, gives the line's priority.
  switch (lineLevel) {
    case logLevelWarn: writeLines(consoleStderr, linePriorityWarning, line); break;
    case logLevelInfo: writeLines(consoleStdout, linePriorityInfo, line); break;
    default: writeLines(consoleStdout, linePriorityDebug, line); break;
  }
}

std::shared_ptr<const logger> newLogger(logLevel level) {
  return std::make_shared<const logger>(logger{level});
}

}  // namespace pelorn

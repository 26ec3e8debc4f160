#include "logging/logger.h"

#include <string>

#include "platform/console.h"

namespace pelorn {

void logger::writeLine(logLevel lineLevel, std::string_view prefix, std::string_view msg) {
  std::string line;
  line.reserve(prefix.size() + msg.size() + 4);
  line += '[';
  line += prefix;
  line += "] ";
  line += msg;
  line += '\n';
  if (lineLevel == logLevelWarn) {
    writeStderr(line);
  } else {
    writeStdout(line);
  }
}

std::shared_ptr<const logger> newLogger(logLevel level) {
  return std::make_shared<const logger>(logger{level});
}

}  // namespace pelorn

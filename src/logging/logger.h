#pragma once
// The console logger: one line per event, "[PREFIX] message". DEBUG and INFO
// lines go to standard output, WARN lines to standard error. A line below
// the threshold costs no formatting. On a stream that leads to the systemd
// journal each line starts with its level's syslog priority (logging/journal.h).
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace pelorn {

enum logLevel : int {
  logLevelDebug = 0,
  logLevelInfo = 1,
  logLevelWarn = 2,
};

struct logger {
  logLevel level = logLevelWarn;  // fixed when the logger is made

  template <class... Args>
  void logf(logLevel lineLevel, std::string_view prefix, fmt::format_string<Args...> format,
            Args&&... args) const {
    if (lineLevel < level) return;
    writeLine(lineLevel, prefix, fmt::vformat(format, fmt::make_format_args(args...)));
  }
  template <class... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) const {
    logf(logLevelDebug, "DEBUG", format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) const {
    logf(logLevelInfo, "INFO", format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) const {
    logf(logLevelWarn, "WARN", format, std::forward<Args>(args)...);
  }

  // Writes "[prefix] msg\n" in one write to the stream of the line's level.
  // A level other than the three named ones goes to standard output with the
  // debug priority.
  static void writeLine(logLevel lineLevel, std::string_view prefix, std::string_view msg);
};

std::shared_ptr<const logger> newLogger(logLevel level);

}  // namespace pelorn

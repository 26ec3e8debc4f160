/*
 * Builds the log's marker lines as plain strings and compares its size with the bound; nothing
 * here touches a file.
 */
#include "task/runlog.h"

#include <cstdio>
#include <cstdlib>

#include "base/limits.h"

namespace pelorn {

std::string formatRunDate(const civilTime& local, int offsetMinutes) {
  // The sign is written apart from the digits: -210 gives '-', then 210 / 60 = 03 and 210 % 60 =
  // 30.
  const int offset = std::abs(offsetMinutes);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", local.Year,
                local.Month, local.Day, local.Hour, local.Minute, local.Second,
                offsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return text;
}

std::string runStartLine(std::string_view date) { return "--- " + std::string(date) + "\n"; }

std::string runEndLine(std::uint32_t status) {
  return "--- exit status " + std::to_string(status) + "\n";
}

std::string runFailedLine(std::string_view date, std::string_view why) {
  return "--- " + std::string(date) + " " + std::string(why) + ", exit status 1\n";
}

// A log of exactly the bound stays.
bool logNeedsRotation(std::uint64_t size) { return size > limits::runLog; }

}  // namespace pelorn

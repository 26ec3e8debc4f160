#pragma once
// The lines the Windows task's runner writes to pelorn.log around a run of
// pelorn.exe, and when it starts a new log.
#include <cstdint>
#include <string>
#include <string_view>

namespace pelorn {

// A date and time of day as a calendar shows it, in no particular zone.
struct civilTime {
  int Year;
  int Month;   // 1-12
  int Day;     // 1-31
  int Hour;    // 0-23
  int Minute;  // 0-59
  int Second;  // 0-59
};

// ISO 8601 with the zone's offset, in minutes east of UTC:
// 2027-01-02T15:04:05+01:00, 2027-01-02T10:34:05-03:30 (+00:00 for UTC).
std::string formatRunDate(const civilTime& local, int offsetMinutes);

// The line before a run: "--- " and the date.
std::string runStartLine(std::string_view date);

// The line after a run: "--- exit status N".
std::string runEndLine(std::uint32_t status);

// The one line of a run that could not start pelorn.exe: the date, why,
// and the status 1 the runner ends with.
std::string runFailedLine(std::string_view date, std::string_view why);

// True when a log of this size is moved to pelorn.log.1 before a run.
bool logNeedsRotation(std::uint64_t size);

}  // namespace pelorn

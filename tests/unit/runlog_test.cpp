#include <gtest/gtest.h>

#include <string>

#include "task/runlog.h"

namespace pelorn {
namespace {

TEST(FormatRunDate, IsISO8601WithTheZonesOffset) {
  struct Case {
    const char* name;
    civilTime local;
    int offset;
    const char* want;
  };
  const Case cases[] = {
      {"east of UTC", {2027, 1, 2, 15, 4, 5}, 60, "2027-01-02T15:04:05+01:00"},
      {"UTC", {2027, 12, 31, 23, 59, 59}, 0, "2027-12-31T23:59:59+00:00"},
      {"west, with half an hour", {2026, 7, 4, 0, 0, 0}, -210, "2026-07-04T00:00:00-03:30"},
      {"west, whole hours", {2026, 3, 8, 9, 30, 0}, -300, "2026-03-08T09:30:00-05:00"},
      {"a quarter of an hour east", {2026, 10, 1, 8, 5, 9}, 345, "2026-10-01T08:05:09+05:45"},
      {"far east", {2026, 1, 1, 0, 0, 0}, 14 * 60, "2026-01-01T00:00:00+14:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatRunDate(c.local, c.offset), c.want);
  }
}

TEST(RunLogLines, FrameARunAndFailOnOneLine) {
  EXPECT_EQ(runStartLine("2027-01-02T15:04:05+01:00"), "--- 2027-01-02T15:04:05+01:00\n");
  EXPECT_EQ(runEndLine(0), "--- exit status 0\n");
  // A process ended by an exception shows its NTSTATUS, unsigned.
  EXPECT_EQ(runEndLine(0xC0000005u), "--- exit status 3221225477\n");
  EXPECT_EQ(runFailedLine("2027-01-02T15:04:05+01:00", "pelorn.env cannot be read (not found)"),
            "--- 2027-01-02T15:04:05+01:00 pelorn.env cannot be read (not found), exit status 1\n");
}

TEST(LogNeedsRotation, OnlyOverOneMebibyte) {
  EXPECT_FALSE(logNeedsRotation(0));
  EXPECT_FALSE(logNeedsRotation(1024 * 1024));
  EXPECT_TRUE(logNeedsRotation(1024 * 1024 + 1));
}

}  // namespace
}  // namespace pelorn

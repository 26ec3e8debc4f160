/*
 * Checks two parts of logging to the systemd journal: reading the stream's device and inode
 * numbers from text, and putting a priority mark in front of each line of output.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "logging/journal.h"
#include "platform/console.h"

namespace pelorn {
namespace {

TEST(JournalStream, ParsesOnlyDeviceColonInode) {
  struct Case {
    const char* name;
    const char* in;
    std::optional<journalStreamId> want;
  };
  // Both numbers are unsigned 64-bit and purely decimal. 18446744073709551615 is the largest that
  // fits; one more must be refused and not wrap round to 0.
  const Case cases[] = {
      {"as systemd writes it", "8:12345", journalStreamId{8, 12345}},
      {"largest values", "18446744073709551615:18446744073709551615",
       journalStreamId{UINT64_MAX, UINT64_MAX}},
      {"zeros", "0:0", journalStreamId{0, 0}},
      {"unset", "", std::nullopt},
      {"no colon", "812345", std::nullopt},
      {"no device", ":12345", std::nullopt},
      {"no inode", "8:", std::nullopt},
      {"third field", "8:1:2", std::nullopt},
      {"sign", "+8:12345", std::nullopt},
      {"negative inode", "8:-1", std::nullopt},
      {"space", "8: 12345", std::nullopt},
      {"trailing space", "8:12345 ", std::nullopt},
      {"hexadecimal", "0x8:12345", std::nullopt},
      {"overflow", "8:18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<journalStreamId> got = parseJournalStream(c.in);
    // Both sides must agree on having a value, because the block below reads both.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->Device, c.want->Device);
      EXPECT_EQ(got->Inode, c.want->Inode);
    }
  }
}

TEST(JournalStream, EveryLineGetsThePriority) {
  struct Case {
    const char* name;
    linePriority priority;
    std::string_view in;
    std::string_view want;
  };
  // A mark is written where a line starts, not after each line break. So "a\n\n" gets two marks,
  // with none after the last break, and empty input stays empty. A last line without a break does
  // not gain one.
  const Case cases[] = {
      {"one line", linePriorityWarning, "[WARN] x\n", "<4>[WARN] x\n"},
      {"a line break inside", linePriorityError, "a\nb\n", "<3>a\n<3>b\n"},
      {"empty lines", linePriorityInfo, "a\n\n", "<6>a\n<6>\n"},
      {"last line unended", linePriorityDebug, "a\nb", "<7>a\n<7>b"},
      {"nothing", linePriorityInfo, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fmt::memory_buffer out;
    appendWithPriority(out, c.priority, c.in);
    EXPECT_EQ(fmt::to_string(out), c.want);
  }
}

}  // namespace
}  // namespace pelorn

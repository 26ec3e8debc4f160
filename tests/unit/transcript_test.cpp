#include <gtest/gtest.h>

#include <string>

#include "logging/transcript.h"

namespace pelorn {
namespace {

TEST(Transcript, KeepsNothingUntilAsked) {
  addToTranscript("[INFO] before\n");
  keepTranscript(1024);
  EXPECT_EQ(transcript(), "");
  addToTranscript("[INFO] one\n");
  addToTranscript("[WARN] two\n");
  addToTranscript("fatal line\n");
  EXPECT_EQ(transcript(), "[INFO] one\n[WARN] two\nfatal line\n");
}

// Past the limit the earliest whole lines go and the last stays; the text,
// note included, never exceeds the limit.
TEST(Transcript, DropsTheEarliestLinesPastTheLimit) {
  keepTranscript(256);
  for (int i = 0; i < 40; ++i) addToTranscript("[DEBUG] line " + std::to_string(i) + "\n");
  addToTranscript("the fatal line\n");
  const std::string got = transcript();
  EXPECT_LE(got.size(), 256u);
  ASSERT_TRUE(got.ends_with("[DEBUG] line 39\nthe fatal line\n")) << got;
  const std::size_t firstEnd = got.find('\n');
  const std::string note = got.substr(0, firstEnd + 1);
  EXPECT_TRUE(note.starts_with("(") && note.ends_with(" bytes of earlier lines left out)\n"))
      << note;
  // What follows the note starts at a line of its own.
  EXPECT_TRUE(got.substr(firstEnd + 1).starts_with("[DEBUG] line ")) << got;
  const std::size_t dropped = std::stoul(got.substr(1));
  std::size_t all = 15;
  for (int i = 0; i < 40; ++i) all += 14 + std::to_string(i).size();
  EXPECT_EQ(dropped + (got.size() - note.size()), all);
}

// A line longer than the room loses its start, never in a character.
TEST(Transcript, CutsAnOverlongLineAtACharacter) {
  keepTranscript(200);
  std::string line;
  for (int i = 0; i < 100; ++i) line += "\xC3\xBC";  // "ü"
  line += "x\n";
  addToTranscript(line);
  std::string got = transcript();
  EXPECT_LE(got.size(), 200u);
  got = got.substr(got.find('\n') + 1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(static_cast<unsigned char>(got[0]), 0xC3) << got;
  EXPECT_TRUE(got.ends_with("\xC3\xBCx\n"));
  addToTranscript(std::string(500, 'a') + "\n");
  got = transcript();
  EXPECT_LE(got.size(), 200u);
  EXPECT_TRUE(got.ends_with("aaaa\n"));
}

}  // namespace
}  // namespace pelorn

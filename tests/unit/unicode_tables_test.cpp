#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The committed tables must be exactly what the script makes of the
// installed Unicode data, so neither can drift from the other unnoticed.
TEST(UnicodeTables, MatchGeneratorOutput) {
  if (!std::filesystem::exists("/usr/share/unicode/UnicodeData.txt")) {
    GTEST_SKIP() << "Unicode data files are not installed";
  }
  const std::filesystem::path source = PELORN_SOURCE_DIR;
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() /
      ("pelorn-unicode-tables-" + std::to_string(std::random_device{}()) + ".cpp");
  const std::string command = "python3 '" + (source / "scripts" / "gen-unicode-tables").string() +
                              "' -o '" + out.string() + "'";
  const int rc = std::system(command.c_str());
  const std::string generated = readFile(out);
  std::filesystem::remove(out);
  ASSERT_EQ(rc, 0) << command;
  EXPECT_EQ(generated, readFile(source / "src" / "base" / "unicode_tables.cpp"))
      << "run scripts/gen-unicode-tables and commit the result";
}

}  // namespace

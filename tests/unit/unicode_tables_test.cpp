#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>

namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::filesystem::path scratchFile(const char* stem) {
  return std::filesystem::temp_directory_path() /
         (stem + std::to_string(std::random_device{}()) + ".txt");
}

// Runs the generator with the given arguments and its output sent to a
// scratch file; returns the exit status and what it wrote.
std::pair<int, std::string> runGenerator(const std::string& args,
                                         const std::filesystem::path& out) {
  const std::filesystem::path source = PELORN_SOURCE_DIR;
  const std::string command =
      "python3 '" + (source / "scripts" / "gen-unicode-tables").string() + "' " + args;
  const int rc = std::system(command.c_str());
  std::string text = readFile(out);
  std::filesystem::remove(out);
  return {rc, text};
}

// The version the committed tables record in their "// Unicode version:" line.
std::string committedVersion(const std::string& tables) {
  const std::string tag = "\n// Unicode version: ";
  const std::size_t at = tables.find(tag);
  if (at == std::string::npos) return "";
  const std::size_t from = at + tag.size();
  return tables.substr(from, tables.find('\n', from) - from);
}

// The committed tables must be exactly what the script makes of the
// installed Unicode data, so neither can drift from the other unnoticed.
// Data of another Unicode version (a newer Debian release) rightly gives
// other tables: then there is nothing to compare.
TEST(UnicodeTables, MatchGeneratorOutput) {
  if (!std::filesystem::exists("/usr/share/unicode/UnicodeData.txt")) {
    GTEST_SKIP() << "Unicode data files are not installed";
  }
  const std::filesystem::path source = PELORN_SOURCE_DIR;
  const std::string committed = readFile(source / "src" / "base" / "unicode_tables.cpp");
  const std::string built = committedVersion(committed);
  ASSERT_FALSE(built.empty()) << "unicode_tables.cpp records no Unicode version";

  const std::filesystem::path versionFile = scratchFile("pelorn-unicode-version-");
  const auto [versionRc, versionText] =
      runGenerator("--print-version > '" + versionFile.string() + "'", versionFile);
  ASSERT_EQ(versionRc, 0);
  const std::string installed = versionText.substr(0, versionText.find('\n'));
  if (installed != built) {
    GTEST_SKIP() << "the installed Unicode data is version " << installed
                 << ", the tables were generated from version " << built;
  }

  const std::filesystem::path out = scratchFile("pelorn-unicode-tables-");
  const auto [rc, generated] = runGenerator("-o '" + out.string() + "'", out);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(generated, committed) << "run scripts/gen-unicode-tables and commit the result";
}

}  // namespace

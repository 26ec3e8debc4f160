/*
 * Builds a small tree of files and directories under a temporary root and checks which bundle file
 * and which certificate directory findCALocations picks from it. The tree is laid out once; each
 * table row then passes its own candidates, and both fields of the result are compared, an empty
 * string standing for nothing found.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "http/ca_lookup.h"

namespace pelorn {
namespace {

namespace fs = std::filesystem;

// A scratch directory removed at the end of the test.
struct scratch {
  fs::path Root =
      fs::temp_directory_path() /
      ("pelorn-ca-lookup-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
       "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  scratch() {
    // The root's name depends on just the seed and the test name, so an earlier run that was cut
    // short can have left files at the same path.
    fs::remove_all(Root);
    fs::create_directories(Root);
  }
  ~scratch() {
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the whole test program.
    std::error_code ec;
    fs::remove_all(Root, ec);
  }
  std::string file(const std::string& name) {
    fs::path p = Root / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x\n";
    return p.string();
  }
  std::string dir(const std::string& name) {
    fs::create_directories(Root / name);
    return (Root / name).string();
  }
};

TEST(CALookup, FirstBundleThatIsAFileAndADirectoryWithHashLinks) {
  scratch s;
  const std::string missing = (s.Root / "missing.crt").string();
  const std::string notAFile = s.dir("dir.crt");
  const std::string first = s.file("a/bundle.crt");
  const std::string second = s.file("b/bundle.crt");
  const std::string linked = s.dir("linked");
  s.file("linked/5ad8a5d6.0");
  const std::string unlinked = s.dir("unlinked");
  // Each name misses the form of 5ad8a5d6.0 in one way: no hash at all, a wrong ending, capitals,
  // seven digits, a letter after the dot.
  for (const char* name : {"README", "5ad8a5d6.pem", "5AD8A5D6.0", "5ad8a5d.0", "5ad8a5d6.x"}) {
    s.file(std::string("unlinked/") + name);
  }

  struct Case {
    const char* name;
    std::vector<std::string> bundles;
    std::string dir;
    caLocations want;
  };
  const Case cases[] = {
      {"the first that exists", {missing, notAFile, first, second}, linked, {first, linked}},
      {"none exists", {missing, notAFile}, linked, {"", linked}},
      {"a directory without hash links", {second}, unlinked, {second, ""}},
      {"a directory that is not there", {first}, (s.Root / "none").string(), {first, ""}},
      {"no directory", {first}, "", {first, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> bundles(c.bundles.begin(), c.bundles.end());
    caLocations got = findCALocations(bundles, c.dir);
    EXPECT_EQ(got.Bundle, c.want.Bundle);
    EXPECT_EQ(got.Dir, c.want.Dir);
  }
}

}  // namespace
}  // namespace pelorn

/*
 * Probes the filesystem for a certificate bundle and a hash-link directory, each independently of
 * the other; a path that cannot be examined counts as absent, not as an error.
 */
#include "http/ca_lookup.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace pelorn {

bool holdsHashLinks(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string_view n = name;
    // Ten characters is the shortest match, as in "0a1b2c3d.0"; the check also keeps an empty
    // suffix from passing all_of below.
    if (n.size() < 10 || n[8] != '.') continue;
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::string_view h = n.substr(0, 8), suffix = n.substr(9);
    if (std::all_of(h.begin(), h.end(), hex) && std::all_of(suffix.begin(), suffix.end(), digit)) {
      return true;
    }
  }
  return false;
}

caLocations findCALocations(std::span<const std::string_view> bundles, std::string_view dir) {
  caLocations found;
  for (std::string_view bundle : bundles) {
    std::error_code ec;
    // Symlinks are followed, so a link to a regular file counts too.
    if (std::filesystem::is_regular_file(bundle, ec)) {
      found.Bundle = std::string(bundle);
      break;
    }
  }
  if (!dir.empty() && holdsHashLinks(std::string(dir))) found.Dir = std::string(dir);
  return found;
}

}  // namespace pelorn

/*
 * Turns settings text into name and value pairs in one forward pass. parseEnvFile cuts a line at a
 * time off the front of its view, skipped drops the lines without a setting, and parseSetting
 * checks the others and copies out both halves. The first bad line ends the pass, so a caller gets
 * the whole list or one error.
 */
#include "task/envfile.h"

#include <cstddef>

#include "base/limits.h"
#include "base/utf8.h"

namespace pelorn {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

bool isControl(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would pass as below 0x20, refusing
  // all non-ASCII text.
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

std::string_view withoutBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool skipped(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  return i == line.size() || line[i] == '#';
}

// One line that is not skipped, without its line end.
result<envSetting> parseSetting(std::string_view line, std::size_t number) {
  const std::string where = "pelorn.env line " + std::to_string(number);
  std::size_t n = 0;
  if (!line.empty() && isNameStart(line[0])) {
    while (n < line.size() && isNameChar(line[n])) ++n;
  }
  // Refuses "=x" (no name), "NAME" (no sign) and "NAME =x" (the name stops at the blank).
  if (n == 0 || n == line.size() || line[n] != '=') return err(where + " is not NAME=value");
  // Only the first = splits: "A=b=c" gives "b=c", and "A=" an empty value.
  const std::string_view value = withoutBlanks(line.substr(n + 1));
  for (char c : value) {
    if (isControl(c)) return err(where + " holds a control character");
  }
  if (!isValidUTF8(value)) return err(where + " is not UTF-8");
  // The Linux readers of this file take quotes away and this one would not:
  // the same line would mean two values.
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
    return err(where + " has a quoted value: write it without quotes");
  }
  return envSetting{std::string(line.substr(0, n)), std::string(value)};
}

}  // namespace

result<std::vector<envSetting>> parseEnvFile(std::string_view text) {
  if (text.size() > limits::envFile) {
    return err("pelorn.env is larger than " + std::to_string(limits::envFile / 1024) + " KiB");
  }
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  std::vector<envSetting> settings;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // On a last line without a line end, end + 1 would wrap to 0 and the loop would never finish.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Counted before the skip, so that errors give the line's place in the file.
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (skipped(line)) continue;
    result<envSetting> setting = parseSetting(line, number);
    if (!setting) return std::unexpected(setting.error());
    settings.push_back(std::move(*setting));
  }
  return settings;
}

}  // namespace pelorn

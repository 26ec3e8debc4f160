#pragma once
// pelorn.env as the Windows task's runner reads it: the NAME=value lines of
// the Linux settings file, read by a small set of rules so that every line
// means one thing and a mistyped one stops the run instead of being skipped.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorn {

// One NAME=value line. An empty Value takes NAME away from what pelorn.exe
// sees, as cmd's `set "NAME="` does.
struct envSetting {
  std::string Name;
  std::string Value;
};

// Reads the text of pelorn.env (at most limits::envFile bytes, UTF-8, an
// optional byte order mark, LF or CRLF line ends). Empty lines, lines of
// blanks and lines whose first non-blank character is # are skipped. Every
// other line is NAME=value: the name at the line's start (letters, digits,
// _, not a digit first), then =, then the value: the rest of the line
// without the blanks around it, as written otherwise (no quotes taken away,
// nothing expanded). A quoted value, a control character or bytes that are
// not UTF-8 are refused. Errors name the line, never its text, which may
// hold the token. The settings come in the file's order; a later one wins.
result<std::vector<envSetting>> parseEnvFile(std::string_view text);

}  // namespace pelorn

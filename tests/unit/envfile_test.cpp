#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/limits.h"
#include "task/envfile.h"

namespace pelorn {
namespace {

std::vector<std::string> settingsOf(std::string_view text) {
  result<std::vector<envSetting>> settings = parseEnvFile(text);
  if (!settings) return {"error: " + settings.error().Message};
  std::vector<std::string> out;
  for (const envSetting& s : *settings) out.push_back(s.Name + "=" + s.Value);
  return out;
}

using lines = std::vector<std::string>;

TEST(ParseEnvFile, ReadsTheLinesOfTheSettingsTemplate) {
  // The form of packaging/pelorn.env, filled in, as Notepad saves it.
  const std::string text =
      "\xef\xbb\xbf# Settings of pelorn\r\n"
      "#\r\n"
      "\r\n"
      "# API token\r\n"
      "HETZNER_TOKEN=abc123\r\n"
      "HOSTNAME=@\r\n"
      "DOMAIN=b\xc3\xbc"
      "cher.example\r\n"
      "TTL=300\r\n"
      "   \t\r\n"
      "  # an indented comment\r\n"
      "#LOG_LEVEL=info\r\n"
      "HETZNER_TOKEN_FILE=C:\\Users\\me\\AppData\\Local\\pelorn\\token";
  EXPECT_EQ(settingsOf(text),
            (lines{"HETZNER_TOKEN=abc123", "HOSTNAME=@",
                   "DOMAIN=b\xc3\xbc"
                   "cher.example",
                   "TTL=300", "HETZNER_TOKEN_FILE=C:\\Users\\me\\AppData\\Local\\pelorn\\token"}));
}

TEST(ParseEnvFile, TakesTheValueAsWritten) {
  struct Case {
    const char* name;
    std::string in;
    lines want;
  };
  const Case cases[] = {
      {"empty value", "HETZNER_TOKEN=\n", {"HETZNER_TOKEN="}},
      {"blanks around the value removed", "TTL= \t300 \t\n", {"TTL=300"}},
      {"inner blanks and = kept", "A=x = y==\n", {"A=x = y=="}},
      {"nothing expanded", "A=%PATH%$HOME!x!^&|<>\n", {"A=%PATH%$HOME!x!^&|<>"}},
      {"a quote inside kept", "A=it's\n", {"A=it's"}},
      {"a # after the start is part of the value",
       "TTL=300 # five minutes\n",
       {"TTL=300 # five minutes"}},
      {"a later line wins, both kept in order", "A=1\nA=2\n", {"A=1", "A=2"}},
      {"names of letters, digits and _", "_a1=x\nLog_Level9=y\n", {"_a1=x", "Log_Level9=y"}},
      {"no line end at the end", "A=1", {"A=1"}},
      {"an empty file", "", {}},
      {"only a byte order mark", "\xef\xbb\xbf", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settingsOf(c.in), c.want);
  }
}

TEST(ParseEnvFile, RefusesALineItCannotReadOneWay) {
  // The message names the line, never its text: it may hold the token.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a token on a line of its own", "# x\nHETZNER_TOKEN=\nsecret-token\n",
       "pelorn.env line 3 is not NAME=value"},
      {"blanks before the name", " TTL=300", "pelorn.env line 1 is not NAME=value"},
      {"blanks around =", "TTL = 300", "pelorn.env line 1 is not NAME=value"},
      {"export in front", "export TTL=300", "pelorn.env line 1 is not NAME=value"},
      {"a digit first", "1A=x", "pelorn.env line 1 is not NAME=value"},
      {"a name that is not ASCII", "T\xc3\xa4=x", "pelorn.env line 1 is not NAME=value"},
      {"no name", "=x", "pelorn.env line 1 is not NAME=value"},
      {"a byte order mark after the start",
       "A=1\n\xef\xbb\xbf"
       "B=2",
       "pelorn.env line 2 is not NAME=value"},
      {"double quotes", "HETZNER_TOKEN= \"abc\"",
       "pelorn.env line 1 has a quoted value: write it without quotes"},
      {"single quotes", "HOSTNAME='home'",
       "pelorn.env line 1 has a quoted value: write it without quotes"},
      {"a NUL byte", std::string("A=a\0b", 5), "pelorn.env line 1 holds a control character"},
      {"a carriage return inside", "A=a\rb\r\n", "pelorn.env line 1 holds a control character"},
      {"an escape sequence", "A=\x1b[2J", "pelorn.env line 1 holds a control character"},
      {"DEL", "A=\x7f", "pelorn.env line 1 holds a control character"},
      {"bytes that are not UTF-8", "A=ok\nB=\xff\xfe", "pelorn.env line 2 is not UTF-8"},
      {"a surrogate in UTF-8", "A=\xed\xa0\x80", "pelorn.env line 1 is not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settingsOf(c.in), lines{"error: " + c.want});
  }
}

TEST(ParseEnvFile, RefusesAFileOverItsBound) {
  std::string text = "A=" + std::string(limits::envFile - 3, 'x') + "\n";
  EXPECT_EQ(settingsOf(text).size(), 1u);
  text += "#";
  EXPECT_EQ(settingsOf(text), lines{"error: pelorn.env is larger than 64 KiB"});
}

}  // namespace
}  // namespace pelorn

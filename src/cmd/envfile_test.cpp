/*
 * Tests the parser on well-formed and malformed text, and the loader against the real process
 * environment. The first test compares the whole map, so a surplus variable fails as much as a
 * wrong value. The loader test prepares three variables, one set, one set to empty and one unset,
 * to show which of them the file may fill.
 */
#include "src/cmd/envfile.h"
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace vexo::cmd {
namespace {

using Vars = std::map<std::string, std::string>;

TEST(EnvFile, ParsesTheUsualForms) {
  const char* text =
      "# a comment\n"
      "\n"
      "PLAIN=value\n"
      "  INDENTED = spaced value  \n"
      "export EXPORTED=1\n"
      "DOUBLE=\"a \\\"quoted\\\" line\\nnext\"\n"
      "SINGLE='kept \\n as is'\n"
      "INLINE=value # comment\n"
      "HASH=a#b\n"
      "QUOTED_HASH=\"x # y\"  # trailing comment\n"
      "EMPTY=\n"
      "COLON: yes\n"
      "MULTI=\"one\ntwo\"\n"
      "dotted.key-name=ok\r\n"
      "LAST=no newline";
  auto vars = ParseEnvFile(text);
  ASSERT_TRUE(vars);
  // SINGLE keeps its backslash and n as two characters, while DOUBLE turns them into a newline.
  // The carriage return after ok is trimmed as white space.
  EXPECT_EQ(*vars, (Vars{{"PLAIN", "value"},
                         {"INDENTED", "spaced value"},
                         {"EXPORTED", "1"},
                         {"DOUBLE", "a \"quoted\" line\nnext"},
                         {"SINGLE", "kept \\n as is"},
                         {"INLINE", "value"},
                         {"HASH", "a#b"},
                         {"QUOTED_HASH", "x # y"},
                         {"EMPTY", ""},
                         {"COLON", "yes"},
                         {"MULTI", "one\ntwo"},
                         {"dotted.key-name", "ok"},
                         {"LAST", "no newline"}}));
}

// Several texts start with a good line, so returning the variables read before the error would be
// noticed.
TEST(EnvFile, MalformedFilesSetNothing) {
  for (const char* text : {
           "GOOD=1\njust words\n",
           "GOOD=1\nOPEN=\"never closed\n",
           "GOOD=1\nQ=\"closed\" trailing\n",
           "=no key\n",
           "BAD KEY=1\n",
           "GOOD=1\n\x01\x02=x\n",
       }) {
    EXPECT_FALSE(ParseEnvFile(text)) << text;
  }
  // Empty text is valid: the result holds an empty map, unlike the nullopt for malformed text.
  auto empty = ParseEnvFile("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(EnvFile, LoadAddsOnlyMissingVariables) {
  support::TempDir tmp("vexo-envfile");
  const std::string path = tmp / "app.env";
  std::ofstream(path) << "VEXO_T_SET=from-file\nVEXO_T_EMPTY=from-file\nVEXO_T_NEW=from-file\n";

  ::setenv("VEXO_T_SET", "from-env", 1);
  ::setenv("VEXO_T_EMPTY", "", 1);
  ::unsetenv("VEXO_T_NEW");
  LoadEnvFile(path);
  EXPECT_STREQ(std::getenv("VEXO_T_SET"), "from-env");
  EXPECT_STREQ(std::getenv("VEXO_T_EMPTY"), "");  // set, even if empty
  EXPECT_STREQ(std::getenv("VEXO_T_NEW"), "from-file");

  // A missing file changes nothing and does not fail.
  ::unsetenv("VEXO_T_NEW");
  LoadEnvFile(tmp / "missing.env");
  EXPECT_EQ(std::getenv("VEXO_T_NEW"), nullptr);

  // The environment outlives this test, so its variables are removed again.
  for (const char* k : {"VEXO_T_SET", "VEXO_T_EMPTY", "VEXO_T_NEW"}) ::unsetenv(k);
}

}  // namespace
}  // namespace vexo::cmd

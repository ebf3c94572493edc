/*
 * Checks is_safe_relative_path against a table of accepted and refused paths. Windows rules count
 * as well: device names are refused in any letter case, with an extension or as a directory, while
 * COM0, com10 and console pass.
 */
#include <gtest/gtest.h>

#include "ai-core/safe_path.hpp"

namespace {

TEST(SafeRelativePath, Table) {
  // The explicit length 3 keeps the NUL inside the string, which a plain literal would cut to "a".
  // The bytes C2 85 are the UTF-8 form of a control character. Length 511 passes and 512 does not.
  const std::pair<std::string, bool> cases[] = {
      {"model.gguf", true},       {"a/b/c.bin", true},       {"..", false},         {"a/../b", false},
      {"a//b", false},            {"./a", false},            {"a/.", false},        {"a.", false},
      {"a ", false},              {"con", false},            {"Lpt1.txt", false},   {"aux/x", false},
      {"COM9", false},            {"COM0", true},            {"console", true},     {"a\\b", false},
      {"c:x", false},             {"a|b", false},            {"a?b", false},        {"a*b", false},
      {"a\"b", false},            {"a<b", false},            {"", false},           {std::string("a\0b", 3), false},
      {"a\x1f", false},           {"a\x7f", false},          {"a\xC2\x85z", false}, {"caf\xC3\xA9", true},
      {"/abs", false},            {"trailing/", false},      {std::string(511, 'a'), true},
      {std::string(512, 'a'), false},
      {"a/aux.tar.gz", false},    {"...", false},            {"LpT9", false},       {"con.txt", false},
      {"com10", true},            {"a..b", true},            {"a/b.txt", true},
      {"\xCE\xB5\xCE\xBB/\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB", true}};
  for (const auto& [path, safe] : cases) EXPECT_EQ(tavrin::is_safe_relative_path(path), safe) << path;
}

}  // namespace

#include <gtest/gtest.h>

#include "ai-core/safe_path.hpp"

namespace {

TEST(SafeRelativePath, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"model.gguf", true},       {"a/b/c.bin", true},       {"..", false},         {"a/../b", false},
      {"a//b", false},            {"./a", false},            {"a/.", false},        {"a.", false},
      {"a ", false},              {"con", false},            {"Lpt1.txt", false},   {"aux/x", false},
      {"COM9", false},            {"COM0", true},            {"console", true},     {"a\\b", false},
      {"c:x", false},             {"a|b", false},            {"a?b", false},        {"a*b", false},
      {"a\"b", false},            {"a<b", false},            {"", false},           {std::string("a\0b", 3), false},
      {"a\x1f", false},           {"a\x7f", false},          {"a\xC2\x85z", false}, {"caf\xC3\xA9", true},
      {"/abs", false},            {"trailing/", false},      {std::string(511, 'a'), true},
      {std::string(512, 'a'), false}};
  for (const auto& [path, safe] : cases) EXPECT_EQ(tavrin::is_safe_relative_path(path), safe) << path;
}

}  // namespace

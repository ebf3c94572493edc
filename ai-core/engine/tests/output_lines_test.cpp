/*
 * Checks how a byte stream arriving in arbitrary pieces is split into lines. lines_of feeds the
 * pieces in order and then calls finish, which hands over whatever follows the last break, even
 * when that is empty; a stream ending in a break therefore yields a final empty line.
 */
#include "ai-core/engine/output_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

// The lines of a stream that arrives in the given pieces, the final one included.
std::vector<std::string> lines_of(const std::vector<std::string>& pieces) {
  OutputLines splitter;
  std::vector<std::string> lines;
  auto keep = [&](std::string_view line) { lines.emplace_back(line); };
  for (const auto& piece : pieces) splitter.feed(piece, keep);
  splitter.finish(keep);
  return lines;
}

// A carriage return and a line feed are each a break of their own, so "one\r\n" gives "one" and an
// empty line. What exceeds the limit is dropped up to the next break.
TEST(OutputLines, Table) {
  const std::string long_line(100'000, 'a');
  const std::string kept(OutputLines::line_limit, 'a');
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  } cases[] = {
      {"over-long line cut, next line whole", {long_line + "\nnext line"}, {kept, "next line"}},
      {"over-long line over many pieces",
       {long_line.substr(0, 40'000), long_line.substr(40'000, 40'000), long_line.substr(80'000) + "\nb\n"},
       {kept, "b", ""}},
      {"exactly the limit is kept whole", {kept + "\n"}, {kept, ""}},
      {"carriage return and line feed", {"one\r\ntwo\r\n"}, {"one", "", "two", "", ""}},
      {"lone carriage returns", {"a\rb\rc"}, {"a", "b", "c"}},
      {"no final line break", {"first\nlast"}, {"first", "last"}},
      {"a line split across pieces", {"ab", "c\nd", "e"}, {"abc", "de"}},
      {"a break at a piece's end", {"x\r", "\ny"}, {"x", "", "y"}},
      {"empty stream", {}, {""}},
      {"invalid UTF-8", {"ok \xFF\xC3 end\n"}, {"ok \xEF\xBF\xBD\xEF\xBF\xBD end", ""}},
      {"valid UTF-8 unchanged", {"caf\xC3\xA9\n"}, {"caf\xC3\xA9", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.pieces), c.lines) << c.name;
}

// A character cut by the byte limit is not kept half.
TEST(OutputLines, CutInsideACharacterBecomesReplacement) {
  // The first byte of the character is the last one within the limit. Its three-byte replacement
  // makes the kept line two bytes longer than line_limit.
  const std::string line = std::string(OutputLines::line_limit - 1, 'a') + "\xC3\xA9" + "\n";
  const auto lines = lines_of({line});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(OutputLines::line_limit - 1, 'a') + "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tavrin

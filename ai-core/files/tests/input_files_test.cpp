/*
 * Takes input_file parts from JSON text through reading and wrapping, and compares the wrapped
 * text, the stored id or the error. An InputFileBudget goes into both steps and carries what a
 * request has used so far. The form cases each start with a new budget; the budget test keeps one
 * across many parts.
 */
#include "ai-core/files/input_files.hpp"

#include <gtest/gtest.h>

#include "ai-core/tokens.hpp"

namespace tavrin {
namespace {

// The parse result is dereferenced unchecked, so each text given here must be valid JSON, even
// where the part it describes is wrong.
json::Value part_of(std::string_view text) { return *json::parse_value(text); }

// The wrapped text of an inline part, or the error's code and status.
std::string resolved(InputFileBudget& budget, std::string_view text) {
  const json::Value part = part_of(text);  // a stored part points into it
  auto read = read_input_file_part(budget, part);
  if (!read) return read.error().code + " " + std::to_string(read.error().status);
  // A stored id is passed on as the JSON value it came as, without a check of its type: the text
  // prints with its quotes and the number 7 without.
  if (std::holds_alternative<StoredInputFile>(*read)) return "stored " + json::write_compact(*std::get<StoredInputFile>(*read).file_id);
  const auto& file = std::get<InlineInputFile>(*read);
  auto wrapped = wrap_input_file(budget, file.filename, file.bytes);
  if (!wrapped) return wrapped.error().code + " " + std::to_string(wrapped.error().status);
  return json::write_compact(*wrapped);
}

TEST(InputFiles, PartsInTheirForms) {
  const std::string hello = base64_encode("hello");
  // A null member counts as absent, for file_data and filename alike. Base64 is strict: "aGk=" is
  // "hi", "aGk" lacks its padding, and "aGl=" is refused because "l" (37, binary 100101) leaves
  // set bits behind the last whole byte. The quote in q"b.md is escaped once inside the wrapped
  // text and once more by the JSON writer, hence the three backslashes.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"type":"input_file","filename":"a.txt","file_data":")" + hello + R"("})",
       R"({"type":"text","text":"[Attached file \"a.txt\"]\nhello\n[End attached file]"})"},
      {R"({"filename":"q\"b.md","file_data":"data:text/markdown;charset=utf-8;base64,)" + hello + R"("})",
       R"({"type":"text","text":"[Attached file \"q\\\"b.md\"]\nhello\n[End attached file]"})"},
      {R"({"filename":"bom.txt","file_data":")" + base64_encode("\xEF\xBB\xBFx") + R"("})",
       R"({"type":"text","text":"[Attached file \"bom.txt\"]\nx\n[End attached file]"})"},
      {R"({"filename":"empty.txt","file_data":""})",
       R"({"type":"text","text":"[Attached file \"empty.txt\"]\n\n[End attached file]"})"},
      {"[1]", "INVALID_INPUT_FILE 400"},
      {R"({"filename":"a.txt","file_data":"aGk=","detail":"x"})", "UNSUPPORTED_FILE_PARAMETER 400"},
      {R"({"filename":"a.txt"})", "INVALID_INPUT_FILE 400"},
      {R"({"filename":"a.txt","file_data":"aGk=","file_id":"file-1"})", "INVALID_INPUT_FILE 400"},
      {R"({"file_data":null,"file_id":"file-1"})", R"(stored "file-1")"},
      {R"({"file_id":7})", "stored 7"},
      {R"({"file_id":"file-1","filename":"a.txt"})", "INVALID_INPUT_FILE 400"},
      {R"({"file_id":"file-1","filename":null})", R"(stored "file-1")"},
      {R"({"file_data":"aGk="})", "INVALID_FILENAME 400"},
      {R"({"filename":7,"file_data":"aGk="})", "INVALID_FILENAME 400"},
      {R"({"filename":"a.exe","file_data":"aGk="})", "UNSUPPORTED_FILE_TYPE 400"},
      {R"({"filename":"a.txt","file_data":7})", "INVALID_FILE_DATA 400"},
      {R"({"filename":"a.txt","file_data":"aGk"})", "INVALID_FILE_DATA 400"},
      {R"({"filename":"a.txt","file_data":"aG\nk="})", "INVALID_FILE_DATA 400"},
      {R"({"filename":"a.txt","file_data":"aGl="})", "INVALID_FILE_DATA 400"},
      {R"({"filename":"a.txt","file_data":"data:text/plain;base64"})", "INVALID_FILE_DATA 400"},
      {R"({"filename":"a.txt","file_data":"data:text/plain,aGk="})", "INVALID_FILE_DATA 400"},
      {R"({"filename":"a.txt","file_data":"data:text/plain;BASE64,aGk="})", "INVALID_FILE_DATA 400"},
      {R"({"filename":"a.txt","file_data":"data:;base64,aGk="})", "UNSUPPORTED_FILE_TYPE 400"},
      {R"({"filename":"a.txt","file_data":"data:base64,aGk="})", "INVALID_FILE_DATA 400"},
      {R"({"filename":"a.json","file_data":"data:text/csv;base64,aGk="})", "UNSUPPORTED_FILE_TYPE 400"},
      {R"({"filename":"a.txt","file_data":"data:text/plain;charset=latin1;base64,aGk="})", "UNSUPPORTED_FILE_ENCODING 400"},
      {R"({"filename":"a.txt","file_data":")" + base64_encode(std::string("a\0b", 3)) + R"("})", "INVALID_FILE_ENCODING 400"},
      {R"({"filename":"a.txt","file_data":")" + std::string(input_file_base64_limit + 4, 'A') + R"("})", "FILE_SIZE_LIMIT 413"},
      {R"({"filename":"a.txt","file_data":")" + base64_encode(std::string(4'194'305, 'a')) + R"("})", "FILE_SIZE_LIMIT 413"},
  };
  // The last case needs a check after decoding: 4194304 and 4194305 bytes both take 1398102
  // groups, 5592408 characters, so the encoded length cannot tell them apart.
  for (const auto& [part, expected] : cases) {
    InputFileBudget budget;
    // Only the start of the part is printed, as the size cases run to millions of characters.
    EXPECT_EQ(resolved(budget, part), expected) << part.substr(0, 120);
  }
}

TEST(InputFiles, OneBudgetPerRequest) {
  const std::string two_mib = base64_encode(std::string(2'097'152, 'a'));
  const std::string part = R"({"filename":"a.txt","file_data":")" + two_mib + R"("})";
  InputFileBudget budget;
  // Eight parts of 2097152 bytes come to 16777216, the byte limit to the last one, and must still
  // pass. Only the start of the answer is compared, enough to tell INPUT_FILE_LIMIT from a wrapped
  // part, which starts with a brace.
  for (int i = 0; i < 8; ++i) EXPECT_NE(resolved(budget, part).substr(0, 8), "INPUT_FI") << i;
  EXPECT_EQ(budget.bytes, input_file_bytes_limit);
  // A ninth part fails whatever it holds, before its form is looked at.
  EXPECT_EQ(resolved(budget, "{}"), "INPUT_FILE_LIMIT 400");

  InputFileBudget over;
  // The answers are dropped; these calls only use up the budget. Seven parts leave room for
  // 2097152 bytes, so the eighth, one byte longer, fails on bytes while the count would still
  // allow it.
  for (int i = 0; i < 7; ++i) resolved(over, part);
  const std::string one_more = R"({"filename":"a.txt","file_data":")" + base64_encode(std::string(2'097'153, 'a')) + R"("})";
  EXPECT_EQ(resolved(over, one_more), "INPUT_FILE_LIMIT 400");

  // An unknown key is reported before the count.
  InputFileBudget full{8, 0};
  // The same part would also fail on the count, so the answer shows which check comes first.
  EXPECT_EQ(resolved(full, R"({"x":1})"), "UNSUPPORTED_FILE_PARAMETER 400");
}

TEST(InputFiles, SplitDataUrl) {
  // The split is at the first comma; later ones stay in the data. An empty front half is still a
  // split, and only a text without a comma gives nothing.
  EXPECT_EQ(split_data_url("text/plain;base64,a,b"), (std::pair<std::string_view, std::string_view>{"text/plain;base64", "a,b"}));
  EXPECT_EQ(split_data_url(",x"), (std::pair<std::string_view, std::string_view>{"", "x"}));
  EXPECT_FALSE(split_data_url("no comma"));
}

}  // namespace
}  // namespace tavrin

/*
 * Pins the table of accepted file types and the three checks that go with it: a filename to its
 * MIME type, a declared type against a filename, and raw bytes to text. Results are flattened to
 * one string by the outcome overloads, so a case table can hold successes and failures side by
 * side: the value or "ok", else the error code and status.
 */
#include <gtest/gtest.h>

#include <set>

#include "ai-core/files/file_types.hpp"

using namespace tavrin;

TEST(FileTypes, PolicyEntriesInTableOrder) {
  const auto entries = file_type_entries_value(input_file_types());
  // An ASSERT, since the fixed positions read below, up to 7, need all eight entries to be there.
  ASSERT_EQ(entries.size(), 8u);
  std::vector<std::string> categories;
  for (const auto& entry : entries) categories.emplace_back(entry.at("category").as_string());
  EXPECT_EQ(categories, (std::vector<std::string>{"text", "markdown", "csv", "tsv", "json", "xml", "html", "code"}));
  EXPECT_EQ(json::write_compact(entries.at(0)), R"({"category":"text","extensions":["txt","text"],"mime_type":"text/plain"})");
  EXPECT_EQ(json::write_compact(entries.at(3)),
            R"({"category":"tsv","extensions":["tsv"],"mime_type":"text/tab-separated-values"})");
  EXPECT_EQ(json::write_compact(entries.at(6)), R"({"category":"html","extensions":["html","htm"],"mime_type":"text/html"})");
  EXPECT_EQ(json::write_compact(entries.at(7)),
            R"({"category":"code","extensions":["c","h","cc","hh","cpp","hpp","cxx","cs","css","go","java","js","jsx",)"
            R"("mjs","ts","tsx","py","rs","rb","php","sql","sh","ps1","swift","kt","kts","lua","r","yaml","yml","toml"],)"
            R"("mime_type":"text/plain"})");
}

// The set spans all rows, so an extension listed under two categories fails at the second insert,
// just as one listed twice in a row does. Digits are allowed for names such as "ps1"; an
// upper-case letter, a dot or an empty word fails.
TEST(FileTypes, ExtensionsAreUniqueLowerCaseWords) {
  std::set<std::string> seen;
  for (const auto& row : input_file_types()) {
    for (const auto& extension : row.extensions) {
      SCOPED_TRACE(extension);
      EXPECT_TRUE(seen.insert(extension).second);
      EXPECT_FALSE(extension.empty());
      for (char c : extension) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    }
  }
}

namespace {

// Copies the view into a string of its own, so the text can be compared after the Result is gone.
// A failure reads like "INVALID_FILENAME 400".
std::string outcome(const Result<std::string_view>& result) {
  return result ? std::string(*result) : result.error().code + " " + std::to_string(result.error().status);
}

std::string outcome(const Result<void>& result) {
  return result ? "ok" : result.error().code + " " + std::to_string(result.error().status);
}

}  // namespace

TEST(FileTypes, ClassifyFilename) {
  // The length bound is on the whole name: 251 + 4 = 255 bytes pass and 256 do not. The last dot
  // decides the type, whatever the case of the letters, so "data.txt.exe" is refused although it
  // holds ".txt". No dot and nothing after the dot are both an unsupported type, not a bad name.
  const std::vector<std::pair<std::string, std::string>> cases{
      {std::string(251, 'a') + ".txt", "text/plain"},
      {std::string(252, 'a') + ".txt", "INVALID_FILENAME 400"},
      {"", "INVALID_FILENAME 400"},
      {"a\tb.txt", "INVALID_FILENAME 400"},
      {"dir/a.txt", "INVALID_FILENAME 400"},
      {"c:a.txt", "INVALID_FILENAME 400"},
      {"a\\b.txt", "INVALID_FILENAME 400"},
      {"a\x7F.txt", "INVALID_FILENAME 400"},
      {"a\xC2\x85.txt", "INVALID_FILENAME 400"},  // U+0085, a C1 control
      {"a\xFF.txt", "INVALID_FILENAME 400"},
      {"r\xC3\xA9sum\xC3\xA9 (1).md", "text/markdown"},
      {"README", "UNSUPPORTED_FILE_TYPE 400"},
      {"notes.", "UNSUPPORTED_FILE_TYPE 400"},
      {"NOTES.MD", "text/markdown"},
      {".txt", "text/plain"},
      {"archive.tar.json", "application/json"},
      {"data.txt.exe", "UNSUPPORTED_FILE_TYPE 400"},
      {"main.RS", "text/plain"},
      {"table.tsv", "text/tab-separated-values"},
      {"page.htm", "text/html"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(outcome(classify_filename(name)), expected) << name;
}

TEST(FileTypes, CheckUploadType) {
  struct Case {
    std::string name;
    std::string declared;
    std::string expected;
  };
  // The declared type need not name the same language: "text/x-python" passes for a .rs file, and
  // "text/plain" or "application/octet-stream" pass for JSON. A charset other than UTF-8, another
  // parameter or a bare ";" is an encoding error, while an empty type is a type error even with a
  // good charset after it.
  const std::vector<Case> cases{
      {"lib.rs", "text/x-python", "ok"},
      {"notes.txt", "text/yaml", "ok"},
      {"data.json", "text/csv", "UNSUPPORTED_FILE_TYPE 400"},
      {"data.json", "application/octet-stream", "ok"},
      {"data.json", "text/plain", "ok"},
      {"data.json", "text/x-python", "UNSUPPORTED_FILE_TYPE 400"},
      {"data.json", " Application/JSON ", "ok"},
      {"table.tsv", "text/tsv", "ok"},
      {"doc.xml", "text/xml", "ok"},
      {"page.html", "text/xml", "UNSUPPORTED_FILE_TYPE 400"},
      {"readme.md", "text/markdown; charset=UTF-8", "ok"},
      {"readme.md", "text/markdown;charset=\"utf-8\"", "ok"},
      {"readme.md", "text/markdown; charset=utf-8; charset=utf-8", "ok"},
      {"readme.md", "text/markdown; charset=latin-1", "UNSUPPORTED_FILE_ENCODING 400"},
      {"readme.md", "text/markdown;", "UNSUPPORTED_FILE_ENCODING 400"},
      {"readme.md", "text/markdown; format=flowed", "UNSUPPORTED_FILE_ENCODING 400"},
      {"readme.md", "", "UNSUPPORTED_FILE_TYPE 400"},
      {"readme.md", "; charset=utf-8", "UNSUPPORTED_FILE_TYPE 400"},
      {"readme", "text/plain", "UNSUPPORTED_FILE_TYPE 400"},
      {"a/b.md", "text/plain", "INVALID_FILENAME 400"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_upload_type(c.name, c.declared)), c.expected) << c.name << " " << c.declared;
}

TEST(FileTypes, DecodeTextContent) {
  // One leading byte order mark is dropped and a second stays as text. The explicit length 3 keeps
  // the zero byte in the string; without it the literal would end at "a".
  const std::vector<std::pair<std::string, std::string>> cases{
      {"\xEF\xBB\xBFhello", "hello"},
      {"\xEF\xBB\xBF", ""},
      {"", ""},
      {"\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {std::string("a\0b", 3), "INVALID_FILE_ENCODING 400"},
      {"caf\xC3", "INVALID_FILE_ENCODING 400"},
      {"\xED\xA0\x80", "INVALID_FILE_ENCODING 400"},  // an encoded surrogate
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(outcome(decode_text_content(bytes)), expected);
  EXPECT_TRUE(decode_text_content(std::string(file_byte_limit, 'a')));
  // One byte past the limit answers 413 where bad bytes answer 400. The argument is a temporary
  // and the result only a view, so outcome has to make its string within this same expression.
  EXPECT_EQ(outcome(decode_text_content(std::string(file_byte_limit + 1, 'a'))), "FILE_SIZE_LIMIT 413");
}

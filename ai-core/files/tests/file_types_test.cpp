#include <gtest/gtest.h>

#include <set>

#include "ai-core/files/file_types.hpp"

using namespace tavrin;

TEST(FileTypes, PolicyEntriesInTableOrder) {
  const auto entries = file_type_entries_value(input_file_types());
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

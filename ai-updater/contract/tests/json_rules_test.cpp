/*
 * Pins down how JSON is read from a file under a byte limit and how it is written back compactly.
 * Documents pass through a temporary file, so the limit, the file offset and a failed read are
 * tested on descriptors and not on strings. Nesting depth is tested twice, for a value that is
 * skipped and for one that json::parse_value reads. The writer is tested on values built in
 * memory.
 */
#include <gtest/gtest.h>

#include "ai-updater/contract/backup_manifests.hpp"
#include "ai-updater/contract/bundle.hpp"
#include "ai-updater/contract/json_rules.hpp"
#include "ai-updater/contract/release.hpp"
#include "ai-updater/contract/tests/contract_test_support.hpp"

using namespace tavrin;
using namespace tavrin::updater;
using contract_support::TempFile;

namespace {

const std::string kDoc = R"({"manifest":"bQ==","signature":"cw=="})";

std::expected<SignedRelease, json::DecodeFault> read_release(std::string_view bytes, std::size_t limit) {
  const TempFile file(bytes);
  return read_bounded_json<SignedRelease>(file.open(), limit);
}

}  // namespace

TEST(BoundedReader, TheDocumentMustEndWithinTheLimit) {
  EXPECT_TRUE(read_release(kDoc, kDoc.size()));
  // One more leading space puts the last byte beyond the limit.
  EXPECT_FALSE(read_release(" " + kDoc, kDoc.size()));
  // Whatever lies past the limit is never read: garbage there is harmless.
  EXPECT_TRUE(read_release(kDoc + std::string(10, ' ') + "garbage{", kDoc.size() + 10));
  // A large file whose object ends early, spaces up to the limit.
  std::string big = kDoc;
  // The object takes 38 bytes and spaces fill the text up to byte 32768, so the first x is byte
  // 32769. A limit of 32768 never meets it; a limit one higher reads it as trailing garbage.
  big.resize(32768, ' ');
  big.append(40000 - big.size(), 'x');
  EXPECT_TRUE(read_release(big, 32768));
  EXPECT_FALSE(read_release(big, 32769));
}

TEST(BoundedReader, ReadsNoBytePastTheLimit) {
  const TempFile file(kDoc + std::string(5000, ' '));
  auto fd = file.open();
  // The duplicate shares its file offset with the descriptor that is moved away, so it still shows
  // where reading stopped: at 100 of 5038 bytes. A reader that fetched a larger block would leave
  // a higher offset.
  const platform::UniqueFd same_offset(::dup(fd.get()));
  ASSERT_TRUE(read_bounded_json<SignedRelease>(std::move(fd), 100));
  EXPECT_EQ(::lseek(same_offset.get(), 0, SEEK_CUR), 100);
}

TEST(BoundedReader, WhitespaceAndTrailingBytes) {
  const std::vector<std::pair<std::string, bool>> cases{
      {kDoc + "\n", true},
      {kDoc + "   ", true},
      {kDoc + "\r\r\r", true},
      {"\t\n " + kDoc, true},
      {kDoc + "{}", false},
      {kDoc + ",", false},
      {kDoc + std::string(1, '\0'), false},
      {"\xEF\xBB\xBF" + kDoc, false},
      {"", false},
      {"   ", false},
      {R"({"manifest":"bQ==","signature":"cw==",})", false},
      {R"({"manifest":"a	b","signature":"cw=="})", false},
      {R"({"manifest":"a\tb\n\/","signature":"cw=="})", true},
      {R"({"manifest":"\ud800","signature":"cw=="})", false},
      {R"({"manifest":"\ud83d\ude00","signature":"cw=="})", true},
      {R"({"manifest":"bQ==","manifest":"bQ==","signature":"cw=="})", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(read_release(text, 4096).has_value(), ok) << text;
  // 0xD83D and 0xDE00 combine to U+1F600, which is F0 9F 98 80 in UTF-8. A first half without its
  // second is refused in the table above.
  const auto pair = read_release(R"({"manifest":"\ud83d\ude00","signature":"cw=="})", 4096);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->manifest, "\xF0\x9F\x98\x80");
}

TEST(BoundedReader, SkippedValuesKnowNoDepthButRecordsDo) {
  // A snapshot entry skips keys it does not declare.
  const auto entry_with = [&](const std::string& extra) {
    return R"([{"name":"settings.json","existed":false,"uid":0,"gid":0,"mode":384,"sha256":"","extra":)" + extra + "}]";
  };
  const auto read_entry = [](const std::string& text) {
    const TempFile file(text);
    return parse_snapshot_manifest(file.open());
  };
  EXPECT_TRUE(read_entry(entry_with(contract_support::nested_arrays(128))));
  EXPECT_TRUE(read_entry(entry_with(contract_support::nested_arrays(6000))));
  // A skipped value is still checked as JSON.
  EXPECT_FALSE(read_entry(entry_with("[[1,]]")));
  // These brackets are refused for never being closed, not for their depth, since 6000 closed ones
  // pass above.
  EXPECT_FALSE(read_entry(entry_with(std::string(200, '['))));
  EXPECT_FALSE(read_entry(entry_with(R"({"a" 1})")));
  // The generic rule for everything that is read, not skipped.
  EXPECT_TRUE(json::parse_value(contract_support::nested_arrays(127)));
  EXPECT_FALSE(json::parse_value(contract_support::nested_arrays(128)));
}

TEST(BoundedReader, AReadFailureIsADecodingFailure) {
  EXPECT_FALSE(read_bounded_json<SignedRelease>(platform::UniqueFd(), 4096));
}

TEST(CompactWriter, EscapesOnlyWhatJsonNeeds) {
  // Slashes, byte 0x7F and non-ASCII text go out as they are. Control bytes below 0x20 get a short
  // escape or, like 0x01, the four-digit form.
  const json::Value value(json::Object{
      {"path", "C:\\ProgramData\\Tavrin/AI-Server"},
      {"controls", std::string("\"\b\t\n\f\r\x01\x1f\x7f", 9)},
      {"text", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"list", json::Array{1, nullptr, true}},
  });
  const auto text = write_compact_checked(value);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"path\":\"C:\\\\ProgramData\\\\Tavrin/AI-Server\",\"controls\":\"\\\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\","
                   "\"text\":\"caf\xC3\xA9 \xE2\x82\xAC\",\"list\":[1,null,true]}");
  // Bad UTF-8 makes the whole write fail wherever it stands: a cut-off sequence as the root, an
  // encoded surrogate as a key, a stray byte two arrays deep.
  EXPECT_FALSE(write_compact_checked(json::Value("\xC3")));
  EXPECT_FALSE(write_compact_checked(json::Value(json::Object{{"\xED\xA0\x80", 1}})));
  EXPECT_FALSE(write_compact_checked(json::Value(json::Array{json::Array{"ok", "\xff"}})));
}

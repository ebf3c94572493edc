/*
 * Checks which bundle documents the reader accepts, for the outer record and for the components
 * inside it. Each text goes through a temporary file into the bounded reader, so the size limit is
 * tested along with the parsing. Unknown members pass, while repeated, missing or wrongly typed
 * known ones are refused.
 */
#include <gtest/gtest.h>

#include "ai-updater/contract/bundle.hpp"
#include "ai-updater/contract/tests/contract_test_support.hpp"

using namespace tavrin::updater;
using contract_support::TempFile;

namespace {

// The temporary file lives until the return value is built, so the descriptor is read before the
// file is removed.
std::expected<Bundle, tavrin::json::DecodeFault> read(std::string_view text) {
  const TempFile file(text);
  return parse_bundle_json(file.open());
}

const std::string kComponent = R"({"name":"tavrin-ai-server","version":"1.0.5","filename":"tavrin-ai-server","sha256":"ab"})";

}  // namespace

TEST(Bundle, ReadsBothLevels) {
  // The members are deliberately out of the usual order, which must not matter in the object form.
  const auto bundle = read(R"({"components":[)" + kComponent + R"(],"schema_version":1,"version":"1.0.5","history_schema":1})");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->schema_version, 1u);
  ASSERT_EQ(bundle->components.size(), 1u);
  EXPECT_EQ(bundle->components[0], (Component{"tavrin-ai-server", "1.0.5", "tavrin-ai-server", "ab"}));
}

TEST(Bundle, RefusedDocuments) {
  // Each document is complete except for the fault it is named after, so a refusal can't come from
  // anything else.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"field twice", R"({"schema_version":1,"schema_version":1,"version":"1","history_schema":1,"components":[]})"},
      {"component field twice",
       R"({"schema_version":1,"version":"1","history_schema":1,"components":[{"name":"a","name":"a","version":"1","filename":"a","sha256":"x"}]})"},
      {"missing components", R"({"schema_version":1,"version":"1","history_schema":1})"},
      {"null version", R"({"schema_version":1,"version":null,"history_schema":1,"components":[]})"},
      {"negative schema", R"({"schema_version":-1,"version":"1","history_schema":1,"components":[]})"},
      {"component missing sha256", R"({"schema_version":1,"version":"1","history_schema":1,"components":[{"name":"a","version":"1","filename":"a"}]})"},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(read(text)) << name;
  // Array forms of both records.
  EXPECT_TRUE(read(R"([1,"1.0.5",1,[["tavrin-ai-chat","1.0.5","tavrin-ai-chat","cd"],)" + kComponent + "]]"));
}

// A newer release may add members at either level; this updater reads on.
TEST(Bundle, MembersOfANewerReleaseAreIgnored) {
  // The unknown members hold an object with a list and a null, so whole nested values have to be
  // skipped, not just plain ones.
  const auto bundle = read(R"({"schema_version":1,"version":"1.0.6","history_schema":1,"built_by":{"ci":[1]},)"
                           R"("components":[{"name":"a","version":"1","filename":"a","sha256":"x","size":null}]})");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->version, "1.0.6");
  ASSERT_EQ(bundle->components.size(), 1u);
  EXPECT_EQ(bundle->components[0], (Component{"a", "1", "a", "x"}));
}

TEST(Bundle, StillOpenAt16384BytesIsInvalid) {
  std::string text = R"({"schema_version":1,"version":"1","history_schema":1,"components":[)" + kComponent;
  // The bracket and the padding bring the text to exactly 16,384 bytes, which leaves the closing
  // brace as byte 16,385, outside the limit.
  std::string open = text + "]" + std::string(16384 - text.size() - 1, ' ');
  ASSERT_EQ(open.size(), 16384u);
  EXPECT_FALSE(read(open + "}"));
  // Here the document ends early and spaces fill the limit. The trailing words would make the JSON
  // invalid, but they start after the last byte read.
  std::string closed = text + "]}";
  EXPECT_TRUE(read(closed + std::string(16384 - closed.size(), ' ') + "beyond the limit"));
}

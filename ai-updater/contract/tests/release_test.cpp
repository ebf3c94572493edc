/*
 * Tests how a signed release, and the release inside it, are read and written, by form and type
 * and not by the release rules. A signed release is read along two paths, from a parsed JSON value
 * and from a cache file. The same texts go through both, because the paths agree on the accepted
 * forms and differ on repeated keys.
 */
#include <gtest/gtest.h>

#include "ai-updater/contract/release.hpp"
#include "ai-updater/contract/tests/contract_test_support.hpp"

using namespace tavrin;
using namespace tavrin::updater;
using contract_support::replace;
using contract_support::TempFile;

namespace {

// The digest 00 is too short for the release rules, but parsing looks only at keys and types, so
// it is accepted here.
const std::string kManifest =
    R"({"schema_version":1,"product":"AI-Server","version":"1.0.5","channel":"stable","target":"linux-x86_64-deb",)"
    R"("package_format":"deb","size":73400320,"sha256":"00","signature":"cw==","minimum_updater_protocol":2,)"
    R"("configuration_schema":1,"rollback_compatible":true})";

// The text becomes a complete json::Value first, so a repeated key is already settled when
// signed_release_from_value sees it.
std::expected<SignedRelease, json::DecodeFault> from_text(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return std::unexpected(value.error());
  return signed_release_from_value(*value);
}

std::expected<SignedRelease, json::DecodeFault> from_cache(std::string_view text) {
  const TempFile file(text);
  return parse_cached_signed_release(file.open());
}

}  // namespace

TEST(SignedRelease, FormsAcceptedByTheCatalogAndTheCachePaths) {
  // The line feed is a real one here and a JSON escape in the raw texts below; it has to arrive
  // decoded and untrimmed.
  const SignedRelease expected{"bQ==", "c2ln\n"};
  for (const std::string text : {R"({"manifest":"bQ==","signature":"c2ln\n"})",
                                 R"({"signature":"c2ln\n","manifest":"bQ=="})", R"(["bQ==","c2ln\n"])"}) {
    EXPECT_EQ(from_text(text), expected) << text;
    EXPECT_EQ(from_cache(text), expected) << text;
  }
  for (const std::string text :
       {R"({"manifest":"bQ==","signature":"cw==","comment":"x"})", R"(["bQ=="])", R"(["bQ==","cw==","x"])",
        R"({"manifest":"bQ=="})", R"({"manifest":1,"signature":"cw=="})", R"("bQ==")", "null", "true", "3"}) {
    EXPECT_FALSE(from_text(text)) << text;
    EXPECT_FALSE(from_cache(text)) << text;
  }
  // Parsed into a value, a repeated member keeps its last value; a file refuses it.
  const std::string twice = R"({"manifest":"old=","signature":"cw==","manifest":"bQ=="})";
  // The parentheses around the braces keep the macro from splitting its arguments at the inner
  // comma.
  EXPECT_EQ(from_text(twice), (SignedRelease{"bQ==", "cw=="}));
  EXPECT_FALSE(from_cache(twice));
}

TEST(SignedRelease, CacheFileIsReadWithin65536Bytes) {
  const std::string shell = R"({"manifest":"","signature":"cw=="})";
  // The shell is 34 bytes, so 65492 letters make 65526, ten short of the limit. Ten spaces after
  // it fill the limit and the rest is never read; eleven before it push the closing brace to byte
  // 65537, where it is cut off.
  const std::string doc = R"({"manifest":")" + std::string(65526 - shell.size(), 'A') + R"(","signature":"cw=="})";
  ASSERT_EQ(doc.size(), 65526u);
  EXPECT_TRUE(from_cache(doc + std::string(10, ' ') + "past the limit"));
  EXPECT_FALSE(from_cache(std::string(11, ' ') + doc));
}

TEST(SignedRelease, WrittenAsReceivedAndReadBackTheSame) {
  const SignedRelease release{"bQ==", "dW50cnVzdGVk/+\n"};
  const auto text = serialize_signed_release(release);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"manifest":"bQ==","signature":"dW50cnVzdGVk/+\n"})");
  EXPECT_EQ(from_cache(*text), release);
}

TEST(Release, TwelveRequiredFieldsOfExactTypes) {
  const auto read = parse_release_json(kManifest);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, "1.0.5");
  EXPECT_EQ(read->size, 73400320u);
  EXPECT_TRUE(read->rollback_compatible);

  // Each text departs from kManifest in one respect. 4294967296 is one above the largest unsigned
  // 32-bit value, and a repeated key is refused even when both values are the same.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"extra key", replace(kManifest, "}", R"(,"notes":"x"})")},
      {"missing rollback_compatible", replace(kManifest, R"(,"rollback_compatible":true)", "")},
      {"size in exponent form", replace(kManifest, "73400320", "1.5e9")},
      {"negative schema", replace(kManifest, R"("schema_version":1)", R"("schema_version":-1)")},
      {"schema above 32 bits", replace(kManifest, R"("schema_version":1)", R"("schema_version":4294967296)")},
      {"null product", replace(kManifest, R"("AI-Server")", "null")},
      {"repeated key", replace(kManifest, R"("product":"AI-Server")", R"("product":"AI-Server","product":"AI-Server")")},
      {"text flag", replace(kManifest, R"("rollback_compatible":true)", R"("rollback_compatible":"true")")},
      {"second value", kManifest + "[]"},
  };
  for (const auto& [name, text] : refused) EXPECT_FALSE(parse_release_json(text)) << name;

  const std::string array =
      R"([1,"AI-Server","1.0.5","stable","linux-x86_64-deb","deb",1,"00","cw==",2,1,true])";
  // The array below has size 1, so the object form is changed to match before the two are
  // compared.
  const auto one_byte = parse_release_json(replace(kManifest, "73400320", "1"));
  ASSERT_TRUE(one_byte);
  EXPECT_EQ(parse_release_json(array), *one_byte);
  // An array must have exactly twelve elements: eleven, without the last flag, and thirteen are
  // both refused.
  EXPECT_FALSE(parse_release_json(R"([1,"AI-Server","1.0.5","stable","linux-x86_64-deb","deb",1,"00","cw==",2,1])"));
  EXPECT_FALSE(parse_release_json(R"([1,"AI-Server","1.0.5","stable","linux-x86_64-deb","deb",1,"00","cw==",2,1,true,0])"));
}

/*
 * Checks how a client's declaration of its application and category is read, and how it is
 * combined with the name bound to its key. parse_request_metadata validates and normalises the
 * declaration, and resolve_provenance then weighs the result against the key's name and says how
 * far the name is verified. Each outcome is reduced to one string, either compact JSON or an error
 * code, so that good and bad cases share a table.
 */
#include "ai-core/inference/request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ai-core/tests/test_helpers.hpp"

namespace tavrin {
namespace {

using test_helpers::parse;

// What a declaration reads into: the RequestMetadata's JSON, "none", or the code.
std::string metadata_outcome(const std::optional<json::Value>& input) {
  // The result has two layers: the outer one fails for an invalid declaration, the inner one is
  // empty when nothing worth keeping was declared. That is why the value below is reached with two
  // dereferences.
  const auto metadata = parse_request_metadata(input);
  if (!metadata) return metadata.error().code;
  if (!*metadata) return "none";
  return json::write_compact(request_metadata_value(**metadata));
}

TEST(RequestMetadata, AcceptedFormsAndNormalisation) {
  // Each character takes two bytes in UTF-8, so 64 of them make 128 bytes, the longest name
  // accepted here; the case with 65 makes 130 and is refused.
  const std::string two_byte_64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\xc3\xa9";
    return s;
  }();
  // Three bytes each, so 43 characters make 129 bytes. With fewer characters than the accepted
  // name of 64, the refusal shows that the limit counts bytes and not characters.
  const std::string three_byte_43 = [] {
    std::string s;
    for (int i = 0; i < 43; ++i) s += "\xe2\x82\xac";
    return s;
  }();
  const struct {
    const char* name;
    std::string input;  // empty: absent
    std::string expected;
  } cases[] = {
      {"absent", "", "none"},
      {"null", "null", "none"},
      {"the empty object", "{}", "none"},
      {"only a null application", R"({"application":null})", "none"},
      {"only the category unspecified", R"({"category":"unspecified"})", "none"},
      {"both members", R"({"category":"summary","application":"Notes"})",
       R"({"application":"Notes","category":"summary"})"},
      {"application trimmed", "{\"application\":\" \\u3000Notes \"}", R"({"application":"Notes"})"},
      {"spaces only with a category", R"({"application":"   ","category":"summary"})", R"({"category":"summary"})"},
      {"positional pair", R"(["Notes","analysis"])", R"({"application":"Notes","category":"analysis"})"},
      {"positional application alone", R"(["Notes"])", R"({"application":"Notes"})"},
      {"positional empty", "[]", "none"},
      {"positional three", R"(["a","summary",null])", "INVALID_CLIENT_METADATA"},
      {"category as a tagged object", R"({"category":{"transcription":null}})", R"({"category":"transcription"})"},
      {"tagged object with a value", R"({"category":{"summary":1}})", "INVALID_CLIENT_METADATA"},
      {"tagged object with two members", R"({"category":{"summary":null,"analysis":null}})",
       "INVALID_CLIENT_METADATA"},
      {"a third member", R"({"application":"a","category":"summary","user":"u"})", "INVALID_CLIENT_METADATA"},
      {"capitalised category", R"({"category":"Summary"})", "INVALID_CLIENT_METADATA"},
      {"application a number", R"({"application":1})", "INVALID_CLIENT_METADATA"},
      {"a text instead of an object", R"("Notes")", "INVALID_CLIENT_METADATA"},
      {"slash", R"({"application":"a/b"})", "INVALID_CLIENT_METADATA"},
      {"backslash", R"({"application":"a\\b"})", "INVALID_CLIENT_METADATA"},
      {"tab at an end trimming would remove", R"({"application":"Notes\t"})", "INVALID_CLIENT_METADATA"},
      {"line feed at the start", R"({"application":"\nNotes"})", "INVALID_CLIENT_METADATA"},
      {"U+0085 at the end", R"({"application":"Notes\u0085"})", "INVALID_CLIENT_METADATA"},
      {"U+007F", R"({"application":"a\u007fb"})", "INVALID_CLIENT_METADATA"},
      {"U+00A0 is white space, not control", R"({"application":"\u00a0Notes"})", R"({"application":"Notes"})"},
      {"64 two-byte characters", R"({"application":")" + two_byte_64 + "\"}",
       R"({"application":")" + two_byte_64 + "\"}"},
      {"65 two-byte characters", R"({"application":")" + two_byte_64 + "\xc3\xa9\"}", "INVALID_CLIENT_METADATA"},
      {"43 three-byte characters are 129 bytes", R"({"application":")" + three_byte_43 + "\"}",
       "INVALID_CLIENT_METADATA"},
  };
  // Control characters are refused even at an end that trimming would cut off, so they must be
  // looked for before the name is trimmed. White space such as U+3000 or U+00A0 is simply removed,
  // and a name that becomes empty counts as not declared.
  for (const auto& c : cases) {
    // An empty input stands for an absent member and becomes std::nullopt, while the text "null"
    // is parsed into a JSON null; both must end as "none".
    const std::optional<json::Value> input = c.input.empty() ? std::nullopt : std::optional(parse(c.input));
    EXPECT_EQ(metadata_outcome(input), c.expected) << c.name;
  }
}

std::string provenance_outcome(const std::optional<std::string>& key, const std::optional<RequestMetadata>& declared) {
  // The key's name and the declared one are passed separately, because a mismatch between them is
  // an error and not a matter of which one wins.
  const auto provenance = resolve_provenance(key, declared);
  if (!provenance) return provenance.error().code;
  return json::write_compact(provenance_value(*provenance));
}

TEST(RequestMetadata, Provenance) {
  const RequestMetadata notes{"Notes", Category::summary};
  // With no application declared there is nothing to contradict the key, so its name is used
  // together with this category.
  const RequestMetadata category_only{std::nullopt, Category::analysis};
  const struct {
    const char* name;
    std::optional<std::string> key;
    std::optional<RequestMetadata> declared;
    std::string expected;
  } cases[] = {
      {"key and the same name", "Notes", notes,
       R"({"application":"Notes","application_verification":"verified","category":"summary"})"},
      {"the key's spaces are kept", "  Notes ", notes,
       R"({"application":"  Notes ","application_verification":"verified","category":"summary"})"},
      {"key and another name", "Mail", notes, "APPLICATION_IDENTITY_MISMATCH"},
      {"names differing in case", "notes", notes, "APPLICATION_IDENTITY_MISMATCH"},
      {"no key: declared", std::nullopt, notes,
       R"({"application":"Notes","application_verification":"declared","category":"summary"})"},
      {"key without a declaration", "Mail", std::nullopt,
       R"({"application":"Mail","application_verification":"verified","category":"unspecified"})"},
      {"key with a category only", "Mail", category_only,
       R"({"application":"Mail","application_verification":"verified","category":"analysis"})"},
      {"neither", std::nullopt, std::nullopt,
       R"({"application":null,"application_verification":"unknown","category":"unspecified"})"},
  };
  // A name from the key is "verified", one that is only declared is "declared", and with neither
  // it is "unknown". Spaces around the key's name do not cause a mismatch, but they are kept in
  // the output; a difference in case does cause one.
  for (const auto& c : cases) EXPECT_EQ(provenance_outcome(c.key, c.declared), c.expected) << c.name;
}

}  // namespace
}  // namespace tavrin

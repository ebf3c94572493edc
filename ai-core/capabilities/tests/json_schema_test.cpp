/*
 * Runs JsonSchema::compile and validate over a copied selection of the public JSON Schema test
 * suite, then over hand-written edges. The suite test walks the directory, compiles each group's
 * schema once and validates the group's data against it. The other tests cover which schemas are
 * refused at compile time, how endless references end, how patterns read, and the date-time and
 * URI checks.
 */
#include "ai-core/capabilities/json_schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>
#include "test-support/test_paths.hpp"
#include "ai-core/tests/test_helpers.hpp"

namespace tavrin::capabilities {
namespace {

namespace fs = std::filesystem;

using test_helpers::parse;

// Binary mode keeps the bytes as stored. A file that cannot be opened yields an empty string, not
// an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The selected cases of the public test suite, copied beside this test.
TEST(JsonSchemaSuite, EverySelectedCasePasses) {
  const fs::path root = ::tavrin::test_paths::source_root() / "ai-core/capabilities/tests/json-schema-suite";
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps the log the same from run to run.
  std::sort(files.begin(), files.end());

  std::size_t groups = 0;
  std::size_t cases = 0;
  for (const auto& file : files) {
    const auto name = fs::relative(file, root).string();
    const json::Value document = parse(read_file(file));
    ASSERT_TRUE(document.is_array()) << name;
    for (const auto& group : document.get_array()) {
      const std::string description(group.at("description").get_string());
      // Printed before compiling, so that if a schema hangs or aborts the run, the last line names
      // its group.
      std::cout << "[suite] " << name << ": " << description << "\n";
      ++groups;
      auto schema = JsonSchema::compile(group.at("schema"));
      // Ends the test here on failure, since schema is dereferenced below.
      ASSERT_TRUE(schema.has_value()) << name << ": " << description;
      for (const auto& test : group.at("tests").get_array()) {
        ++cases;
        EXPECT_EQ(schema->validate(test.at("data")), test.at("valid").get_bool())
            << name << ": " << description << ": " << test.at("description").get_string();
      }
    }
  }
  // The selection itself: every file and group meant to run was found.
  EXPECT_EQ(groups, 145U);
  EXPECT_EQ(cases, 619U);
}

TEST(JsonSchema, RefusesSchemasItCannotHonour) {
  const char* cases[] = {
      R"({"$ref": "other.json#/a"})",             // nothing is fetched
      R"({"$ref": "#/$defs/missing"})",           // no such target
      R"({"pattern": "(a"})",                     // does not compile
      R"({"pattern": "\\ud800"})",                // a lone surrogate
      R"({"minLength": -1})",                     //
      R"({"minItems": 1.5})",                     //
      R"({"type": "float"})",                     //
      R"({"required": ["a", 1]})",                //
      R"({"properties": {"a": 3}})",              //
      R"({"anyOf": []})",                         //
      R"({"items": [{"type": "string"}]})",       // an older draft's form
      R"({"properties": {"a": {"$id": "x"}}})",   // a nested base would move every pointer
      R"(7)",                                     //
  };
  for (const char* text : cases) {
    EXPECT_FALSE(JsonSchema::compile(parse(text)).has_value()) << text;
  }
}

TEST(JsonSchema, EndlessReferencesRefuseInsteadOfRecursing) {
  for (const char* text : {R"({"$ref": "#"})", R"({"$defs": {"a": {"anyOf": [{"$ref": "#/$defs/a"}]}}, "$ref": "#/$defs/a"})"}) {
    auto schema = JsonSchema::compile(parse(text));
    ASSERT_TRUE(schema.has_value()) << text;
    // Both schemas compile, as their targets exist. The reference leads back to itself without
    // moving into the data, so the answer is a plain false.
    EXPECT_FALSE(schema->validate(parse("{}"))) << text;
  }
}

TEST(JsonSchema, PatternsKeepEcmaMeaningInsideClasses) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // In ECMAScript \s takes in U+00A0 and U+2028, \d is ASCII digits alone, and a dot matches no
  // carriage return but takes a four-byte character as one. The escaped pair d83d, dc32 is the
  // single code point U+1F432.
  const Case cases[] = {
      {"^[^\\s]+$", "https://a", true},   {"^[^\\s]+$", "a\u00a0b", false},
      {"^[\\S]+$", "a\u2028", false},     {"^[\\d_]+$", "1_\u0664", false},
      {"^.$", "\r", false},               {"^.$", "\xF0\x9F\x90\xB2", true},
      {"^\\u00e9$", "\u00e9", true},      {"^\\ud83d\\udc32$", "\xF0\x9F\x90\xB2", true},
      {"^[\\w-]+$", "a-b", true},         {"^a\\/b$", "a/b", true},
  };
  for (const auto& c : cases) {
    json::Object schema;
    schema["pattern"] = c.pattern;
    auto compiled = JsonSchema::compile(schema);
    ASSERT_TRUE(compiled.has_value()) << c.pattern;
    EXPECT_EQ(compiled->validate(json::Value(c.text)), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(JsonSchema, DateTimeAndUriEdges) {
  // 29 February needs a leap year: 2024 divides by 4, 1900 by 100 but not by 400, 2000 by 400.
  EXPECT_TRUE(is_rfc3339_date_time("2024-02-29T00:00:00Z"));
  EXPECT_FALSE(is_rfc3339_date_time("2023-02-29T00:00:00Z"));
  EXPECT_FALSE(is_rfc3339_date_time("1900-02-29T00:00:00Z"));
  EXPECT_TRUE(is_rfc3339_date_time("2000-02-29T00:00:00Z"));
  EXPECT_TRUE(is_rfc3339_date_time("1998-12-31T23:59:60+00:00"));
  // A leap second is judged in UTC: 00:59:60 at +01:00 is 23:59:60 on the day before.
  EXPECT_TRUE(is_rfc3339_date_time("1999-01-01T00:59:60+01:00"));
  EXPECT_FALSE(is_rfc3339_date_time("2026-03-01T12:00:00.Z"));

  EXPECT_TRUE(is_rfc3986_uri("https://keldo.example/api/x?y=1#z"));
  EXPECT_TRUE(is_rfc3986_uri("http://[v1.fe::a]/"));
  // The dotted IPv4 tail fills the last two of the eight groups.
  EXPECT_TRUE(is_rfc3986_uri("http://[::ffff:1.2.3.4]/"));
  EXPECT_FALSE(is_rfc3986_uri("http://[1:2:3:4:5:6:7:8:9]/"));
  // A second :: would leave unclear how many zero groups each one stands for.
  EXPECT_FALSE(is_rfc3986_uri("http://[1::2::3]/"));
  EXPECT_FALSE(is_rfc3986_uri("http://a]/"));
}

}  // namespace
}  // namespace tavrin::capabilities

/*
 * Checks what is reported about a model's reasoning support and which reasoning efforts a request
 * may ask for. Both functions start from the same optional capability document:
 * reasoning_descriptor reshapes it into a fixed set of members, and check_reasoning_effort looks
 * the requested effort up in its efforts list. A missing document and a document without the
 * needed members are different inputs, and the cases keep them apart.
 */
#include "ai-core/inference/reasoning.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin {
namespace {

// Returns an optional so that the tables can put it beside std::nullopt, which means no document;
// a document that is JSON null is a present value.
std::optional<json::Value> document(std::string_view text) { return json::parse_value(text).value(); }

TEST(ReasoningDescriptor, FromTheCapabilityDocument) {
  const struct {
    const char* name;
    std::optional<json::Value> knowledge;
    std::string expected;
  } cases[] = {
      {"no document: nothing known, no reason member", std::nullopt,
       R"({"state":"unknown","efforts":[],"continuity":false,"evidence":null})"},
      {"a document that is not an object", document("[1]"),
       R"({"state":null,"efforts":null,"continuity":null,"evidence":null,"reason":null})"},
      {"null as the document", json::Value(),
       R"({"state":null,"efforts":null,"continuity":null,"evidence":null,"reason":null})"},
      {"every member copied, in the descriptor's order",
       document(R"({"reason":null,"continuity":true,"efforts":["none","medium"],"state":"supported",)"
                R"("evidence":{"revision":3,"sha256":"ab12","schema_version":1},"profiles":[]})"),
       R"({"state":"supported","efforts":["none","medium"],"continuity":true,"evidence":"sha256:ab12","reason":null})"},
      {"missing members are null", document(R"({"evidence":{"revision":3}})"),
       R"({"state":null,"efforts":null,"continuity":null,"evidence":null,"reason":null})"},
      {"a digest that is not text gives no evidence",
       document(R"({"state":"unsupported","reason":"NO_REASONING_PROFILE","evidence":{"sha256":7}})"),
       R"({"state":"unsupported","efforts":null,"continuity":null,"evidence":null,"reason":"NO_REASONING_PROFILE"})"},
      {"values copied whatever their type", document(R"({"state":1,"efforts":"x","continuity":"yes","evidence":"s"})"),
       R"({"state":1,"efforts":"x","continuity":"yes","evidence":null,"reason":null})"},
  };
  // Comparing the compact text also fixes the order of the members. Evidence is the one member
  // that is built and not copied: a text digest "ab12" becomes "sha256:ab12", and without a text
  // digest it is null.
  for (const auto& c : cases) EXPECT_EQ(json::write_compact(reasoning_descriptor(c.knowledge)), c.expected) << c.name;
}

TEST(ReasoningEffort, OnlyEffortsTheModelWasTestedWith) {
  // Without such a list an effort cannot be matched, so even "none" is refused when nothing is
  // known about the model.
  const auto tested = document(R"({"state":"supported","efforts":["none","medium"]})");
  const struct {
    const char* name;
    std::optional<json::Value> knowledge;
    std::string request;
    bool accepted;
  } cases[] = {
      {"no effort asked", std::nullopt, R"({"model":"m"})", true},
      {"not an object", std::nullopt, R"([1])", true},
      {"a listed effort", tested, R"({"reasoning_effort":"medium"})", true},
      {"none when listed", tested, R"({"reasoning_effort":"none"})", true},
      {"an effort not listed", tested, R"({"reasoning_effort":"high"})", false},
      {"no knowledge refuses none too", std::nullopt, R"({"reasoning_effort":"none"})", false},
      {"knowledge that is not an object", document("7"), R"({"reasoning_effort":"none"})", false},
      {"efforts that are not a list", document(R"({"efforts":"none"})"), R"({"reasoning_effort":"none"})", false},
      {"same word, other type", document(R"({"efforts":[1]})"), R"({"reasoning_effort":1.0})", false},
      {"null effort against no efforts", document(R"({"state":"unknown"})"), R"({"reasoning_effort":null})", false},
  };
  // What counts is whether the request has the member: without it the request passes even with no
  // knowledge, while a null effort is looked up like other values and refused. The lookup respects
  // type, so 1.0 does not match a listed 1.
  for (const auto& c : cases) {
    const auto verdict = check_reasoning_effort(c.knowledge, json::parse_value(c.request).value());
    EXPECT_EQ(verdict.has_value(), c.accepted) << c.name;
    // Only a refusal has an error to read; a case wrongly accepted is already reported by the line
    // above.
    if (!verdict) {
      EXPECT_EQ(verdict.error(), (ApiError{"UNSUPPORTED_REASONING_EFFORT", 400})) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavrin

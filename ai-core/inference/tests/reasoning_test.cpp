#include "ai-core/inference/reasoning.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin {
namespace {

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
  for (const auto& c : cases) EXPECT_EQ(json::write_compact(reasoning_descriptor(c.knowledge)), c.expected) << c.name;
}

}  // namespace
}  // namespace tavrin

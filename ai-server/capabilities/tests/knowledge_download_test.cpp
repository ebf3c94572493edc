// One referenced document of a capability root, downloaded from the fake
// catalog service: its cap, the limits of the collected map, the entry it
// is taken from and the answers that are not a document.
#include "ai-server/capabilities/knowledge_download.hpp"

#include <gtest/gtest.h>

#include "ai-core/tokens.hpp"
#include "ai-server/catalog/tests/catalog_service_support.hpp"

namespace tavrin::testing {
namespace {

using namespace tavrin::server;

// Path prefix shared by publish(), entry_for() and the request counts below, so the address an
// entry names is the one the fake service answers at.
constexpr std::string_view documents = "/local-ai-metadata/capability-sets/";

// Keeps apart the three things the tests vary: what the service serves, the reference asked for,
// and the entries of the descriptor. Each test can then make one of them disagree with the others.
class KnowledgeDownload : public CatalogServiceTest {
 protected:
  // A document served at `name`, and the reference that names it.
  json::Value publish(const std::string& name, const std::string& bytes) {
    // The reference is computed from the same bytes that are served, so a download through it
    // matches in size and digest unless a test changes something.
    service.put(std::string(documents) + name, test_support::Resource{200, bytes});
    return reference_of(bytes);
  }

  // Serves nothing by itself; a test that wants a status other than 200 puts its own answer and
  // uses this for the reference.
  static json::Value reference_of(const std::string& bytes) {
    return json::Object{{"sha256", sha256_hex(bytes)}, {"sizeBytes", bytes.size()}, {"mediaType", "application/json"}};
  }

  // An entry is the reference's own members plus `url`. A copy edited in one member therefore
  // differs from the reference in just that member.
  static json::Value entry_for(const json::Value& reference, const std::string& name) {
    json::Object entry = reference.as_object();
    entry["url"] = "https://" + std::string(catalog_host) + std::string(documents) + name;
    return entry;
  }

  static json::Value descriptor(json::Array entries) { return json::Object{{"references", std::move(entries)}}; }

  // Runs the coroutine to its end, so `collected` already shows the effect of the call when the
  // result is checked.
  Result<std::string> fetch(const json::Value& descriptor, const json::Value& reference, ReferenceMap& collected) {
    return run_sync(fetch_knowledge_reference(state, descriptor, reference, {}, collected, false));
  }
};

TEST_F(KnowledgeDownload, TheCapIsTwoMebibytesExactly) {
  const std::string largest(knowledge_document_cap, 'a');
  // Another letter than in `largest`, so the two documents differ in content as well as in length.
  const std::string over(knowledge_document_cap + 1, 'b');
  const json::Value fits = publish("largest", largest);
  const json::Value too_large = publish("over", over);
  ReferenceMap collected;
  const auto got = fetch(descriptor({entry_for(fits, "largest")}), fits, collected);
  ASSERT_TRUE(got) << got.error().code;
  EXPECT_EQ(got->size(), knowledge_document_cap);
  EXPECT_EQ(collected.size(), 1u);

  const auto refused = fetch(descriptor({entry_for(too_large, "over")}), too_large, collected);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ApiError{"KELDO_RESPONSE_TOO_LARGE", 400}));
  // Still the one document from the first call: a refused download adds nothing to the map.
  EXPECT_EQ(collected.size(), 1u);
}

// Both limits count the new document as well. With 126 held it becomes the 127th and is accepted;
// with 127 held it would be the 128th and is refused. The two-byte "{}" accounts for 4 characters,
// the length of its padded base64 text, so one held entry of the limit less 4 reaches the limit
// exactly, and one character more passes it.
TEST_F(KnowledgeDownload, TheCollectedMapStaysBelowItsLimits) {
  const json::Value small = publish("small", "{}");
  const json::Value listed = descriptor({entry_for(small, "small")});
  const struct {
    std::string name;
    std::size_t entries;       // already collected, besides the new document
    std::size_t characters;    // of each of them
    bool accepted;
  } cases[] = {
      {"127 documents", 126, 4, true},
      {"the 128th, however small", 127, 4, false},
      {"exactly the characters", 1, knowledge_map_characters - 4, true},
      {"one character more", 1, knowledge_map_characters - 3, false},
  };
  for (const auto& c : cases) {
    ReferenceMap collected;
    // Distinct keys, since emplace() ignores a key already present and the map would then hold
    // fewer entries than the case says.
    for (std::size_t i = 0; i < c.entries; ++i) collected.emplace("k" + std::to_string(i), std::string(c.characters, 'A'));
    const auto got = fetch(listed, small, collected);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    if (!got) {
      EXPECT_EQ(got.error(), (ApiError{"INVALID_CAPABILITY_KNOWLEDGE", 400})) << c.name;
    }
  }
}

TEST_F(KnowledgeDownload, AnEntryOfAnotherMediaTypeIsPassedOver) {
  const std::string bytes = R"({"document":1})";
  const json::Value reference = publish("right", bytes);
  json::Value other = entry_for(reference, "wrong");
  other.as_object()["mediaType"] = "text/plain";
  json::Value fraction = entry_for(reference, "wrong");
  // The same number, 14, held as a floating-point value: the match goes by the kind of the JSON
  // number too, so this entry is passed over like the one with another media type.
  fraction.as_object()["sizeBytes"] = static_cast<double>(bytes.size());
  ReferenceMap collected;
  const auto got = fetch(descriptor({other, fraction, entry_for(reference, "right")}), reference, collected);
  ASSERT_TRUE(got) << got.error().code;
  EXPECT_EQ(*got, bytes);
  // Nothing is published under "wrong", but the requests made for it would still be counted. An
  // empty count shows that the entries are compared before a download starts.
  EXPECT_TRUE(service.requests_for(std::string(documents) + "wrong").empty());
  EXPECT_EQ(service.requests_for(std::string(documents) + "right").size(), 1u);

  // Only entries that differ: no document.
  ReferenceMap none;
  const auto unmatched = fetch(descriptor({other, fraction}), reference, none);
  ASSERT_FALSE(unmatched);
  EXPECT_EQ(unmatched.error(), (ApiError{"INVALID_CAPABILITY_KNOWLEDGE", 400}));
}

// The entry matches its reference in both rounds, so the status alone decides. The 404 even
// carries the very bytes the reference describes, and they are still not taken as the document.
TEST_F(KnowledgeDownload, NotModifiedAndNotFoundAreUnavailable) {
  for (const unsigned status : {304u, 404u}) {
    const std::string name = "answer-" + std::to_string(status);
    service.put(std::string(documents) + name, test_support::Resource{status, status == 304 ? "" : "{}"});
    const json::Value reference = reference_of("{}");
    ReferenceMap collected;
    const auto got = fetch(descriptor({entry_for(reference, name)}), reference, collected);
    ASSERT_FALSE(got) << status;
    EXPECT_EQ(got.error(), (ApiError{"KELDO_UNAVAILABLE", 503})) << status;
    EXPECT_TRUE(collected.empty());
  }
}

}  // namespace
}  // namespace tavrin::testing

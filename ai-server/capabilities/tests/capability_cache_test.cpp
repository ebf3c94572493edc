/*
 * Checks how a capability cache is read from JSON, written as text, and loaded when the server
 * starts. The record tests call the conversion functions directly. The start-up tests put a file
 * at cache_file(), run load(), then look at entry() for what reached the shared state and at
 * rejection() for the logged code. State and log outlive a single load(), so a test that loads
 * more than once has to clear what it checks next.
 */
#include "ai-server/capabilities/capability_cache.hpp"

#include <gtest/gtest.h>

#include "ai-core/tokens.hpp"
#include "ai-server/capabilities/capability_cache_startup.hpp"
#include "ai-server/capabilities/tests/capability_support.hpp"

namespace tavrin::testing {
namespace {

using server::capability_cache_from_value;

json::Value parse(std::string_view text) { return *json::parse_value(text); }

// A cache is either an object or an array of exactly four elements in the order descriptor, root,
// references, etag. The object may leave out etag and may carry unknown members, but not drop
// descriptor; the array needs its fourth element even when that is null.
TEST(CapabilityCacheRecord, FormsItReadsAndRefuses) {
  const struct {
    const char* text;
    bool accepted;
    std::optional<std::string> etag;
  } cases[] = {
      {R"({"descriptor":{"a":1},"root":"cm9vdA==","references":{"b":"eA=="},"etag":"\"t\""})", true, "\"t\""},
      {R"({"descriptor":null,"root":"","references":{}})", true, std::nullopt},
      {R"({"descriptor":null,"root":"","references":{},"etag":null,"other":[1,2]})", true, std::nullopt},
      {R"([{"a":1},"cm9vdA==",{},null])", true, std::nullopt},
      {R"([{"a":1},"cm9vdA==",{},"e"])", true, "e"},
      {R"([{"a":1},"cm9vdA==",{}])", false, {}},
      {R"([{"a":1},"cm9vdA==",{},null,null])", false, {}},
      {R"({"descriptor":null,"root":"","references":{"b":1}})", false, {}},
      {R"({"descriptor":null,"root":1,"references":{}})", false, {}},
      {R"({"descriptor":null,"root":"","references":[]})", false, {}},
      {R"({"descriptor":null,"root":"","references":{},"etag":3})", false, {}},
      {R"({"root":"","references":{}})", false, {}},
      {R"("text")", false, {}},
  };
  for (const auto& c : cases) {
    auto cache = capability_cache_from_value(parse(c.text));
    ASSERT_EQ(cache.has_value(), c.accepted) << c.text;
    if (!cache) {
      EXPECT_EQ(cache.error().code, "INVALID_CAPABILITY_KNOWLEDGE");
      continue;
    }
    EXPECT_EQ(cache->etag, c.etag) << c.text;
  }
}

TEST(CapabilityCacheRecord, WritesFixedBytesThatReadBack) {
  capabilities::CapabilityCache cache;
  cache.descriptor = parse(R"({"z":1,"a":[true]})");
  cache.root = "cm9vdA==";
  // Given with ff first and expected with 0a first: references are written sorted, while the
  // descriptor keeps z ahead of a as parsed.
  cache.references = {{"ff", "AA=="}, {"0a", "AQ=="}};
  EXPECT_EQ(server::capability_cache_text(cache),
            "{\n  \"descriptor\": {\n    \"z\": 1,\n    \"a\": [\n      true\n    ]\n  },\n  \"root\": \"cm9vdA==\",\n"
            "  \"references\": {\n    \"0a\": \"AQ==\",\n    \"ff\": \"AA==\"\n  },\n  \"etag\": null\n}");
  auto back = capability_cache_from_value(parse(server::capability_cache_text(cache)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->references, cache.references);
  EXPECT_EQ(server::capability_cache_text(*back), server::capability_cache_text(cache));
  cache.references.clear();
  EXPECT_NE(server::capability_cache_text(cache).find("\"references\": {},"), std::string::npos);
}

// ---------------------------------------------------------------- start-up

class CapabilityCacheAtStart : public CapabilityServiceTest {
 protected:
  CapabilityCacheAtStart() {
    // Start-up never reaches the network: no service answers.
    connect_to_port(unused_loopback_port());
    enable_diagnostics();
    knowledge.add_revision();
  }

  void load() { run_sync(server::load_capability_cache(state)); }

  // Spaces after the closing brace bring the file to an exact size without changing the JSON
  // value. A pad_to at or below the text's length adds nothing.
  void write_cache(const capabilities::CapabilityCache& cache, std::size_t pad_to = 0) {
    std::string text = server::capability_cache_text(cache);
    if (text.size() < pad_to) text.append(pad_to - text.size(), ' ');
    write_file(cache_file(), text);
  }

  // Gives the logged code, "none" for an empty log, or the complete log when it holds only other
  // events, so that a failed comparison prints it.
  std::string rejection() const {
    const std::string log = diagnostics();
    const std::size_t at = log.find(R"("event":"capability_cache_rejected","model":"basic-3","engine":null,"code":)");
    if (at == std::string::npos) return log.empty() ? "none" : log;
    // From the key "code" it moves past the next colon and quote, 2 characters, and reads up to
    // the closing quote: "code":"X1" yields X1.
    const std::size_t start = log.find(":\"", log.find("\"code\"", at)) + 2;
    return log.substr(start, log.find('"', start) - start);
  }
};

TEST_F(CapabilityCacheAtStart, AcceptedCacheBecomesTheEntry) {
  write_cache(knowledge.cache(1, "\"r1\""));
  load();
  const auto stored = entry();
  ASSERT_TRUE(stored) << diagnostics();
  // A cache read from disk has not been confirmed by the catalog in this run, so it carries no
  // observation time.
  EXPECT_EQ(stored->freshness, "unknown");
  EXPECT_FALSE(stored->observed_at);
  EXPECT_EQ(stored->cache.etag, "\"r1\"");
  EXPECT_EQ(stored->root, knowledge.revision(1).root_value);
  EXPECT_EQ(rejection(), "none");
}

TEST_F(CapabilityCacheAtStart, MissingFileIsSilent) {
  load();
  EXPECT_FALSE(entry());
  EXPECT_EQ(rejection(), "none");
}

TEST_F(CapabilityCacheAtStart, RejectedFilesAreLoggedAndLeft) {
  const auto changed_root = [&] {
    std::string root = knowledge.revision(1).root;
    // Flips the lowest bit of the middle byte before encoding, so the result is still valid base64
    // and only the content differs.
    root[root.size() / 2] ^= 1;
    auto cache = knowledge.cache(1);
    cache.root = base64_encode(root);
    return cache;
  };
  const auto without_one_document = [&] {
    auto cache = knowledge.cache(1);
    cache.references.erase(cache.references.begin());
    return cache;
  };
  const auto with_129_references = [&] {
    auto cache = knowledge.cache(1);
    auto& listed = cache.descriptor.at("references").as_array();
    while (listed.size() < 129) listed.push_back(listed.front());
    return cache;
  };
  const auto undecodable_root = [&] {
    auto cache = knowledge.cache(1);
    cache.root = "not base64!";
    return cache;
  };
  // Leaves the cache intact and changes the installed digest instead. That change stays in the
  // state, so a case added after this one would run against it too.
  const auto other_offer_digest = [&] {
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.installed[1].sha256 = std::string(64, '0');
    return knowledge.cache(1);
  };
  const struct {
    const char* name;
    std::function<capabilities::CapabilityCache()> cache;
    const char* code;
  } cases[] = {
      {"changed root byte", changed_root, "INVALID_CAPABILITY_KNOWLEDGE"},
      {"document missing", without_one_document, "INVALID_CAPABILITY_KNOWLEDGE"},
      {"129 references", with_129_references, "INVALID_CAPABILITY_KNOWLEDGE"},
      {"root not base64", undecodable_root, "INVALID_CAPABILITY_KNOWLEDGE"},
      {"another model release", other_offer_digest, "INVALID_CAPABILITY_KNOWLEDGE"},
  };
  for (const auto& c : cases) {
    // rejection() takes the first match, so the previous case's event has to go.
    std::filesystem::remove(data.path() / "diagnostics" / "server.jsonl");
    write_cache(c.cache());
    const std::string written = read_file(cache_file());
    load();
    EXPECT_FALSE(entry()) << c.name;
    EXPECT_EQ(rejection(), c.code) << c.name;
    EXPECT_EQ(read_file(cache_file()), written) << c.name;
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(CapabilityCacheAtStart, SixteenMebibytesIsTheLimit) {
  write_cache(knowledge.cache(1), server::capability_cache_file_limit);
  load();
  EXPECT_TRUE(entry()) << rejection();

  {
    // Drops the entry of the first load; otherwise the check after the second would see it.
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.capabilities.clear();
  }
  // One byte over the limit. The text is still valid JSON, yet the code is the knowledge one, not
  // the JSON one.
  write_cache(knowledge.cache(1), server::capability_cache_file_limit + 1);
  load();
  EXPECT_FALSE(entry());
  EXPECT_EQ(rejection(), "INVALID_CAPABILITY_KNOWLEDGE");
}

TEST_F(CapabilityCacheAtStart, NotJsonIsItsOwnCode) {
  write_file(cache_file(), "{\"descriptor\":");
  load();
  EXPECT_EQ(rejection(), "INVALID_CAPABILITY_JSON");
}

}  // namespace
}  // namespace tavrin::testing

/*
 * Tests whether a later capability set may follow an earlier one, given the digest of the earlier.
 * Each case starts from a valid pair, built from one fixture, and edits either side before the
 * check. A second test looks at the key by which times of issue are ordered.
 */
#include "ai-core/capabilities/capability_set_succession.hpp"

#include <gtest/gtest.h>

#include "ai-core/capabilities/tests/capability_fixtures.hpp"

namespace tavrin::capabilities {
namespace {

using testing::apply;
using testing::Edit;
using testing::load_fixture;

// Serves both as the digest in the successor's "previous" and as the predecessor digest passed to
// the check, so the two agree unless a case changes one.
const std::string digest(64, '4');

// Turns the fixture into a revision 2 whose "previous" names revision 1 and the shared digest. The
// time of issue stays the same, which the plain case shows to be allowed.
json::Value successor() {
  json::Value later = load_fixture("capability_set.json");
  apply(later, {"/revision", "2"});
  apply(later, {"/previous", R"({"revision": 1, "sha256": ")" + digest + R"("})"});
  return later;
}

struct Case {
  const char* what;
  std::vector<Edit> later;
  std::vector<Edit> earlier;
  bool accepted;
};

// Times may be equal or grow but not go back, and .5 and .50 count as equal. Withdrawn ids must
// all reappear in the later document; new ones may join them in any order.
TEST(CapabilitySetSuccession, LaterDocumentMustContinueItsPredecessor) {
  const Case cases[] = {
      {"a plain successor", {}, {}, true},
      {"another previous revision", {{"/previous/revision", "3"}}, {}, false},
      {"previous null", {{"/previous", "null"}}, {}, false},
      {"another model version", {{"/subject/version", "4"}}, {}, false},
      {"another platform", {{"/subject/platform", R"("windows")"}}, {}, false},
      {"another model manifest", {{"/subject/manifest/sha256", "\"" + std::string(64, 'b') + "\""}}, {}, false},
      {"half a second later", {{"/issuedAt", R"("2026-03-01T12:00:00.5Z")"}}, {}, true},
      {"half a second earlier", {}, {{"/issuedAt", R"("2026-03-01T12:00:00.5Z")"}}, false},
      {"a second earlier", {{"/issuedAt", R"("2026-03-01T11:59:59.9Z")"}}, {}, false},
      {".5 after .50", {{"/issuedAt", R"("2026-03-01T12:00:00.5Z")"}}, {{"/issuedAt", R"("2026-03-01T12:00:00.50Z")"}}, true},
      {".50 after .5", {{"/issuedAt", R"("2026-03-01T12:00:00.50Z")"}}, {{"/issuedAt", R"("2026-03-01T12:00:00.5Z")"}}, true},
      {"predecessor time too short", {}, {{"/issuedAt", R"("2026-03-01T12:00Z")"}}, false},
      {"withdrawn evidence forgotten",
       {{"/evidence/1", std::nullopt}},
       {{"/lifecycle/withdrawnEvidenceIds", R"(["ev-old"])"}},
       false},
      {"withdrawn assertion forgotten", {}, {{"/lifecycle/withdrawnAssertionIds", R"(["a-old"])"}}, false},
      {"withdrawals growing",
       {{"/lifecycle/withdrawnEvidenceIds", R"(["ev-new", "ev-old"])"}, {"/lifecycle/withdrawnAssertionIds", R"(["a-old", "a-new"])"}},
       {{"/lifecycle/withdrawnEvidenceIds", R"(["ev-old"])"}, {"/lifecycle/withdrawnAssertionIds", R"(["a-old"])"}},
       true},
  };
  for (const auto& c : cases) {
    // Both documents are made anew for each case, so edits do not carry over.
    json::Value later = successor();
    json::Value earlier = load_fixture("capability_set.json");
    for (const auto& e : c.later) apply(later, e);
    for (const auto& e : c.earlier) apply(earlier, e);
    EXPECT_EQ(check_capability_set_succession(later, earlier, digest).has_value(), c.accepted) << c.what;
  }
  // The digest is compared byte for byte.
  EXPECT_FALSE(check_capability_set_succession(successor(), load_fixture("capability_set.json"), std::string(64, 'A'))
                   .has_value());
  // Here the digests differ only in letter case, so a comparison that ignored case would wrongly
  // accept them.
  json::Value upper_later = successor();
  apply(upper_later, {"/previous/sha256", "\"" + std::string(64, 'A') + "\""});
  EXPECT_FALSE(check_capability_set_succession(upper_later, load_fixture("capability_set.json"), std::string(64, 'a'))
                   .has_value());
}

// The key is the first 19 characters plus the fraction, filled with zeros to 20 digits so that
// plain text comparison orders it. Thus .25 becomes 25 and eighteen zeros, and .5 and .50 give the
// same key.
TEST(CapabilitySetSuccession, OrderKeyOfTheTimeOfIssue) {
  auto key = issued_at_order_key(testing::parse_json(R"({"issuedAt": "2026-03-01T12:00:00.25ZZ"})"));
  // Must stop the test on failure, because the next lines dereference the key.
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->first, "2026-03-01T12:00:00");
  EXPECT_EQ(key->second, "25000000000000000000");
  // A character cut in two at byte 19 is refused.
  EXPECT_FALSE(issued_at_order_key(testing::parse_json("{\"issuedAt\": \"2026-03-01T12:00:0\u00e9\"}")).has_value());
  // A number is refused, not converted to text.
  EXPECT_FALSE(issued_at_order_key(testing::parse_json(R"({"issuedAt": 20260301})")).has_value());
}

}  // namespace
}  // namespace tavrin::capabilities

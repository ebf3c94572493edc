/*
 * Checks how the security record and its client keys are read from JSON, written back and changed.
 * Exact expected texts pin the written form, and a table of small documents settles which inputs
 * the reader takes or refuses. The key tests then build records in memory with make_client_key and
 * insert_client_key, and look at token matching, the limit on keys, revocation and the mark for
 * keys made while management was open. Each test builds its own record and the shared texts are
 * constants, so no test depends on another having run.
 */
#include <gtest/gtest.h>

#include "ai-core/config/security_record.hpp"
#include "ai-core/tokens.hpp"

namespace {

using namespace tavrin;

// Compact form with the members in the order the writer uses, so reading it and writing it again
// must give the same bytes. It has neither revoked_at nor made_while_open, which lets it stand for
// a key written before those members existed.
constexpr std::string_view key_a =
    R"({"id":"aaaaaaaa-0000-4000-8000-000000000000","name":"laptop","hash":"h1","scopes":["inference","read"],"created_at":1700000000,"revoked":false,"preferred_model":null})";

TEST(SecurityForms, FreshRecordWrittenExactly) {
  // The secret is random, so the expected text below is built around it. That comparison holds
  // only while a token has no character that JSON would escape.
  const std::string secret = random_token();
  const Security fresh = fresh_security(secret);
  EXPECT_EQ(fresh.revision, 1u);
  EXPECT_FALSE(fresh.admin_username);
  EXPECT_FALSE(fresh.password_hash);
  EXPECT_TRUE(fresh.clients.empty());
  EXPECT_EQ(json::to_pretty(fresh), "{\n  \"revision\": 1,\n  \"admin_username\": null,\n  \"password_hash\": null,\n"
                                    "  \"secret\": \"" + secret + "\",\n  \"clients\": {}\n}");
}

TEST(SecurityForms, FullRecordWrittenExactlyWithKeysInIdOrder) {
  Security s = fresh_security("s3cr3t");
  s.admin_username = "admin";
  s.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  // The key with the greater id goes in first. The expected text lists a0000000 before b0000000,
  // so the order of writing must come from the id and not from the order of insertion.
  ClientKey later = make_client_key("b0000000-0000-4000-8000-000000000000", "ci", "tok-b", {}, 5);
  later.revoked = true;
  later.preferred_model = "m";
  ASSERT_TRUE(insert_client_key(s, later));
  ASSERT_TRUE(insert_client_key(s, make_client_key("a0000000-0000-4000-8000-000000000000", "laptop", "tok-a",
                                                   {"inference", "admin"}, 1700000000)));
  // The digests are computed here and spliced into the expected text, which ties the hash member
  // to sha256_hex of the token text.
  const std::string hash_a = sha256_hex("tok-a");
  const std::string hash_b = sha256_hex("tok-b");
  const std::string expected = R"({
  "revision": 1,
  "admin_username": "admin",
  "password_hash": "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA",
  "secret": "s3cr3t",
  "clients": {
    "a0000000-0000-4000-8000-000000000000": {
      "id": "a0000000-0000-4000-8000-000000000000",
      "name": "laptop",
      "hash": ")" + hash_a + R"(",
      "scopes": [
        "inference",
        "admin"
      ],
      "created_at": 1700000000,
      "revoked": false,
      "preferred_model": null
    },
    "b0000000-0000-4000-8000-000000000000": {
      "id": "b0000000-0000-4000-8000-000000000000",
      "name": "ci",
      "hash": ")" + hash_b + R"(",
      "scopes": [],
      "created_at": 5,
      "revoked": true,
      "preferred_model": "m"
    }
  }
})";
  EXPECT_EQ(json::to_pretty(s), expected);
  auto back = json::read_json<Security>(expected);
  ASSERT_TRUE(back) << back.error().diagnostic();
  // Equality shows that no value was lost in reading, and the second writing shows that the layout
  // is stable: text to record to text gives the same bytes.
  EXPECT_EQ(*back, s);
  EXPECT_EQ(json::to_pretty(*back), expected);
}

// One document for the reader. An empty rewritten text means that only acceptance is checked, as
// in key_array_form.
struct SecurityCase {
  std::string name;
  std::string text;
  bool accepted;
  std::string rewritten;  // compact form after reading, when accepted and given
};

class SecurityReading : public ::testing::TestWithParam<SecurityCase> {};

TEST_P(SecurityReading, AcceptedOrRefused) {
  const auto& c = GetParam();
  auto read = json::read_json<Security>(c.text);
  // The diagnostic is taken only when the read failed, because a successful result holds no error
  // to ask for. The assertion ends the case on a mismatch, so the rewriting check runs only for an
  // expected outcome.
  ASSERT_EQ(read.has_value(), c.accepted) << c.text << (read ? "" : "\n" + read.error().diagnostic());
  if (read && !c.rewritten.empty()) {
    EXPECT_EQ(json::to_compact(*read), c.rewritten);
  }
}

const std::string key(key_a);

// Unknown members are skipped but must still parse, so [1,,2] under note fails the whole read. A
// repeated record member is refused even with equal values, while a repeated id inside clients
// keeps the later key. The array form is stricter about length than the object form: the record
// needs exactly five elements although the admin members may be missing from an object, and a key
// of six elements is refused although an object may leave out preferred_model.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecurityReading,
    ::testing::Values(
        SecurityCase{"without_admin_members", R"({"revision":2,"secret":"s","clients":{}})", true,
                     R"({"revision":2,"admin_username":null,"password_hash":null,"secret":"s","clients":{}})"},
        SecurityCase{"extra_top_level_member", R"({"note":{"deep":[1,{"x":null}]},"revision":2,"secret":"s","clients":{},"z":1})",
                     true, R"({"revision":2,"admin_username":null,"password_hash":null,"secret":"s","clients":{}})"},
        SecurityCase{"extra_member_in_key",
                     R"({"revision":1,"secret":"s","clients":{"k":{"id":"k","name":"n","hash":"h","scopes":[],"created_at":0,"revoked":false,"label":"x"}}})",
                     true,
                     R"({"revision":1,"admin_username":null,"password_hash":null,"secret":"s","clients":{"k":{"id":"k","name":"n","hash":"h","scopes":[],"created_at":0,"revoked":false,"preferred_model":null}}})"},
        SecurityCase{"skipped_member_must_be_well_formed", R"({"note":[1,,2],"revision":1,"secret":"s","clients":{}})",
                     false, ""},
        SecurityCase{"without_clients", R"({"revision":1,"secret":"s"})", false, ""},
        SecurityCase{"without_secret", R"({"revision":1,"clients":{}})", false, ""},
        SecurityCase{"without_revision", R"({"secret":"s","clients":{}})", false, ""},
        SecurityCase{"revision_negative", R"({"revision":-1,"secret":"s","clients":{}})", false, ""},
        SecurityCase{"revision_fraction", R"({"revision":1.0,"secret":"s","clients":{}})", false, ""},
        SecurityCase{"secret_null", R"({"revision":1,"secret":null,"clients":{}})", false, ""},
        SecurityCase{"duplicate_record_key", R"({"revision":1,"revision":1,"secret":"s","clients":{}})", false, ""},
        SecurityCase{"key_without_revoked",
                     R"({"revision":1,"secret":"s","clients":{"k":{"id":"k","name":"n","hash":"h","scopes":[],"created_at":0}}})",
                     false, ""},
        SecurityCase{"key_without_preferred_model",
                     R"({"revision":1,"secret":"s","clients":{"k":{"id":"k","name":"n","hash":"h","scopes":["read"],"created_at":0,"revoked":true}}})",
                     true, ""},
        SecurityCase{"key_scope_not_text",
                     R"({"revision":1,"secret":"s","clients":{"k":{"id":"k","name":"n","hash":"h","scopes":[1],"created_at":0,"revoked":true}}})",
                     false, ""},
        SecurityCase{"same_id_twice_keeps_the_later",
                     R"({"revision":1,"secret":"s","clients":{"k":{"id":"k","name":"first","hash":"h","scopes":[],"created_at":0,"revoked":false},"k":{"id":"k","name":"second","hash":"h","scopes":[],"created_at":0,"revoked":false}}})",
                     true,
                     R"({"revision":1,"admin_username":null,"password_hash":null,"secret":"s","clients":{"k":{"id":"k","name":"second","hash":"h","scopes":[],"created_at":0,"revoked":false,"preferred_model":null}}})"},
        SecurityCase{"key_kept_under_foreign_name",
                     R"({"revision":1,"secret":"s","clients":{"zz":{"id":"k","name":"n","hash":"h","scopes":[],"created_at":0,"revoked":false}}})",
                     true, ""},
        SecurityCase{"array_of_four", R"([1,null,null,"s"])", false, ""},
        SecurityCase{"array_of_five", R"([1,null,null,"s",{}])", true,
                     R"({"revision":1,"admin_username":null,"password_hash":null,"secret":"s","clients":{}})"},
        SecurityCase{"array_of_six", R"([1,null,null,"s",{},1])", false, ""},
        SecurityCase{"key_array_form", R"([1,"a","p","s",{"k":["k","n","h",[],0,false,null]}])", true, ""},
        SecurityCase{"key_array_form_of_six", R"([1,"a","p","s",{"k":["k","n","h",[],0,false]}])", false, ""},
        SecurityCase{"not_a_record", R"("s")", false, ""},
        SecurityCase{"trailing_text", R"({"revision":1,"secret":"s","clients":{}} x)", false, ""}),
    [](const auto& info) { return info.param.name; });

TEST(SecurityKeys, ClientKeyReadAlone) {
  auto read = json::read_json<ClientKey>(key);
  ASSERT_TRUE(read) << read.error().diagnostic();
  // Equal bytes here also show that members the key does not have are left out, apart from
  // preferred_model, which is written as null.
  EXPECT_EQ(json::to_compact(*read), key);
  EXPECT_EQ(read->scopes, (std::vector<std::string>{"inference", "read"}));
}

TEST(SecurityKeys, MadeKeyKeepsOnlyTheDigest) {
  const std::string text = random_token();
  const ClientKey made = make_client_key(new_uuid_v4(), "n", text, {"read"}, 42);
  EXPECT_EQ(made.hash, sha256_hex(text));
  // A SHA-256 digest has 32 bytes, and two hex digits for each make 64 characters.
  EXPECT_EQ(made.hash.size(), 64u);
  EXPECT_FALSE(made.revoked);
  EXPECT_FALSE(made.preferred_model);
  EXPECT_EQ(made.created_at, 42u);
  // Searches the whole written key, not just its hash member, so a token text that leaked into
  // another member would fail here too.
  EXPECT_EQ(json::to_pretty(made).find(text), std::string::npos);
}

TEST(SecurityKeys, BearerTokenMatching) {
  Security s = fresh_security("x");
  // Three keys share one token text, which gives them the same digest. The first is revoked and
  // must be passed over, so "shared" has to find "b", which comes before "c" both by id and by
  // insertion.
  ClientKey revoked = make_client_key("a", "old", "shared", {"admin"}, 1);
  revoked.revoked = true;
  ASSERT_TRUE(insert_client_key(s, revoked));
  ASSERT_TRUE(insert_client_key(s, make_client_key("b", "second", "shared", {"read"}, 2)));
  ASSERT_TRUE(insert_client_key(s, make_client_key("c", "third", "shared", {"inference"}, 3)));
  ASSERT_TRUE(insert_client_key(s, make_client_key("d", "own", "mine", {"inference"}, 4)));
  ClientKey odd = make_client_key("e", "short hash", "x", {}, 5);
  // The stored digest is one character short. A comparison that stopped at the end of the shorter
  // text would take "other" for a match, so the lengths must count as well.
  odd.hash = sha256_hex("other").substr(0, 63);
  ASSERT_TRUE(insert_client_key(s, odd));

  struct Case {
    std::string token;
    std::optional<std::string> id;
  };
  for (const auto& c : {Case{"shared", "b"}, Case{"mine", "d"}, Case{"unknown", std::nullopt},
                        Case{"", std::nullopt}, Case{"other", std::nullopt}}) {
    const ClientKey* found = match_bearer_token(s, c.token);
    if (c.id) {
      // An assertion and not an expectation, since the next line reads through the pointer.
      ASSERT_NE(found, nullptr) << c.token;
      EXPECT_EQ(found->id, *c.id) << c.token;
    } else {
      EXPECT_EQ(found, nullptr) << c.token;
    }
  }
  // A revoked key never matches, even when it is the only one with the digest.
  Security only_revoked = fresh_security("x");
  ASSERT_TRUE(insert_client_key(only_revoked, revoked));
  EXPECT_EQ(match_bearer_token(only_revoked, "shared"), nullptr);
}

// The bound counts the keys in force: past 1000 records, the key revoked
// longest ago (an undated revocation first) makes room; with 1000 in force a
// new one is refused.
TEST(SecurityKeys, TheLimitCountsKeysInForceAndTheOldestRevokedMakeRoom) {
  Security s = fresh_security("x");
  // Padding to four digits makes the text order of the ids equal to their number order. The keys
  // run from "0000" to "0999", all in force, so the next insertion finds no revoked key to drop.
  for (std::size_t i = 0; i < client_key_limit; ++i)
    ASSERT_TRUE(insert_client_key(s, make_client_key(fmt::format("{:04}", i), "k", "t", {}, i)));
  const auto refused = insert_client_key(s, make_client_key("one-more", "k", "t", {}, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ApiError{"CLIENT_LIMIT", 409}));
  // The three revocations are made so that the order of removal differs from the order of ids and
  // of creation: "0500" has no date, "0900" has 500 and "0100" has 700.
  revoke_client_key(s.clients.at("0900"), 500);
  revoke_client_key(s.clients.at("0100"), 700);
  s.clients.at("0500").revoked = true;  // as a release that did not date revocations wrote it
  // If this call moved the date from 500 to 900, "0100" with its 700 would be removed before
  // "0900" and the loop below would fail.
  revoke_client_key(s.clients.at("0900"), 900);
  EXPECT_EQ(s.clients.at("0900").revoked_at, 500u) << "a second revocation changes nothing";
  for (const std::string gone : {"0500", "0900", "0100"}) {
    // Each insertion removes one revoked key and adds one in force, so the size stays at the
    // limit. After three rounds no revoked key is left, and the last insertion is refused again.
    ASSERT_TRUE(insert_client_key(s, make_client_key("new-" + gone, "k", "t", {}, 2'000)));
    EXPECT_FALSE(s.clients.contains(gone));
    EXPECT_EQ(s.clients.size(), client_key_limit);
  }
  EXPECT_FALSE(insert_client_key(s, make_client_key("one-more", "k", "t", {}, 0))) << "1000 in force again";
}

// A key's revocation date is written only once it has one, and a record
// without it, as the release before wrote them, reads as an undated one.
TEST(SecurityKeys, RevocationDatesAreReadAndWrittenBesideRecordsWithout) {
  auto old = json::read_json<ClientKey>(key_a);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->revoked_at);
  EXPECT_EQ(json::to_compact(*old), key_a);
  revoke_client_key(*old, 1'700'000'100);
  const std::string dated = json::to_compact(*old);
  // The date comes after preferred_model, so the members of an undated key keep their places and a
  // date only adds to the end.
  EXPECT_TRUE(dated.ends_with(R"("revoked":true,"preferred_model":null,"revoked_at":1700000100})")) << dated;
  const auto reread = json::read_json<ClientKey>(dated);
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, *old);
  // The sixth element is true, so this key is revoked but has no date: the seven-element form
  // still reads, and revoked_at stays empty.
  const auto seven = json::read_json<ClientKey>(R"(["a","n","h",[],1,true,null])");
  ASSERT_TRUE(seven) << "the array form of seven elements";
  EXPECT_FALSE(seven->revoked_at);
}

// Which keys a password set after none settles: a key in force that
// manages, made while management was open or by a release that did not say.
TEST(SecurityKeys, APasswordSetAfterNoneSettlesTheOpenWindowsManagementKeys) {
  struct Case {
    std::vector<std::string> scopes;
    std::optional<bool> made_while_open;
    bool revoked;
    bool settled;
  };
  // The columns are scopes, made_while_open, revoked and the expected answer. A repeated
  // "inference" is not settled, so what counts is a scope other than inference and not the number
  // of scopes. An empty mark counts like true, as "configure" shows, while false or a revocation
  // rules the key out.
  for (const auto& c : std::vector<Case>{{{"admin"}, true, false, true},
                                         {{"inference", "read"}, true, false, true},
                                         {{"inference"}, true, false, false},
                                         {{"inference", "inference"}, true, false, false},
                                         {{"download"}, false, false, false},
                                         {{"configure"}, std::nullopt, false, true},
                                         {{"admin"}, true, true, false},
                                         // A word the API never made still counts as more than inference.
                                         {{"Admin"}, true, false, true}}) {
    ClientKey key = make_client_key("k", "n", "t", c.scopes, 1);
    // make_client_key takes neither the mark nor the revocation, so both are set on the finished
    // key.
    key.made_while_open = c.made_while_open;
    key.revoked = c.revoked;
    EXPECT_EQ(made_in_open_window(key), c.settled) << json::to_compact(key);
  }
  // The mark is written once known, and read back; a key of an earlier release has none.
  ClientKey marked = *json::read_json<ClientKey>(key_a);
  EXPECT_FALSE(marked.made_while_open);
  marked.made_while_open = true;
  const std::string text = json::to_compact(marked);
  // The mark follows preferred_model directly, so a key that was never revoked gets no revoked_at
  // between them, not even as null.
  EXPECT_TRUE(text.ends_with(R"("preferred_model":null,"made_while_open":true})")) << text;
  EXPECT_EQ(json::read_json<ClientKey>(text).value(), marked);
}

}  // namespace

// Client keys through the routes: creation, listing, revocation and limits,
// over loopback HTTP.
#include "ai-server/admin/tests/admin_fixture.hpp"

#include "ai-core/config/security_record.hpp"
#include "ai-core/tokens.hpp"

namespace tavrin::testing {
namespace {

// Drives client-key administration over HTTP against an AdminServer and checks the answers against
// the security.json in its data directory. The tests follow a key through its life: creation hands
// out an id and the secret, the listing shows the record without the secret, deletion marks it
// revoked, and a cap bounds the keys in force. Requests need no bearer until a password is
// enabled, which is why only the first test logs in and passes a session token. The last test
// moves server.now by hand, because the order of revocation decides which record is dropped.
TEST(ClientKeys, CreatedListedAndRevoked) {
  AdminServer server;
  ASSERT_EQ(server.call("PUT", "/api/v1/security/password",
                        R"({"revision":1,"enabled":true,"username":"admin","password":"12345678"})")
                .status,
            200u);
  auto login = server.call("POST", "/api/v1/security/login", R"({"username":"admin","password":"12345678"})");
  const std::string session(body_of(login).at("token").as_string());

  auto created = server.call("POST", "/api/v1/clients", R"({"name":" x ","scopes":["read","read"]})", {bearer(session)});
  ASSERT_EQ(created.status, 200u) << created.body;
  const json::Value answer = body_of(created);
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"id", "key"}));
  const std::string id(answer.at("id").as_string());
  const std::string key(answer.at("key").as_string());
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(key.size(), 43u);

  // Only the digest is kept; the revision and the session stay.
  const Security stored = security_file(server);
  // The password was saved against revision 1, which made it 2; creating a key must not move it
  // on.
  EXPECT_EQ(stored.revision, 2u);
  EXPECT_EQ(stored.clients.at(id).hash, sha256_hex(key));
  EXPECT_EQ(platform::testing::read_file(server.data() / "security.json").find(key), std::string::npos);

  auto listed = server.call("GET", "/api/v1/clients", "", {bearer(session)});
  ASSERT_EQ(listed.status, 200u);
  // Compared byte for byte, so the field order, the untrimmed name and the repeated scope are all
  // pinned.
  EXPECT_EQ(listed.body, R"({"data":[{"id":")" + id + R"(","name":" x ","scopes":["read","read"],"created_at":)" +
                             std::to_string(server.now->load()) + R"(,"revoked":false,"preferred_model":null,"made_while_open":false}]})");

  // The key works at once with its scopes only.
  EXPECT_EQ(server.call("GET", "/api/v1/installed", "", {bearer(key)}).status, 200u);
  auto denied = server.call("GET", "/api/v1/clients", "", {bearer(key)});
  EXPECT_EQ(denied.status, 403u);
  EXPECT_EQ(code_of(denied), "ACCESS_DENIED");

  // The second round deletes a key that is already revoked and must get the same answer as the
  // first.
  for (int round = 0; round < 2; ++round) {
    auto revoked = server.call("DELETE", "/api/v1/clients/" + id, "{}", {bearer(session)});
    EXPECT_EQ(revoked.status, 200u);
    EXPECT_EQ(revoked.body, R"({"revoked":true})");
  }
  EXPECT_EQ(server.call("GET", "/api/v1/installed", "", {bearer(key)}).status, 401u);
  // An id that was never created is told apart from a revoked one: it gets 400, not a repeated
  // success.
  auto unknown = server.call("DELETE", "/api/v1/clients/" + std::string(36, 'a'), "{}", {bearer(session)});
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(code_of(unknown), "UNKNOWN_CLIENT");
  EXPECT_EQ(security_file(server).revision, 2u);
  EXPECT_TRUE(security_file(server).clients.at(id).revoked);
  EXPECT_EQ(server.call("GET", "/api/v1/clients", "", {bearer(session)}).status, 200u) << "the session survived";
}

// The refused bodies have both fields and fail on their values, with 400; a body that lacks scopes
// gets 422 instead.
TEST(ClientKeys, InvalidBodies) {
  AdminServer server;
  const std::string name_128(128, 'n');
  // These are 43 characters but 129 bytes, so the refusal shows that the limit of 128 counts
  // bytes.
  std::string three_byte_43;
  for (int i = 0; i < 43; ++i) three_byte_43 += "\xe2\x82\xac";  // 129 bytes
  // Scope names are case-sensitive and a name of spaces counts as empty. Six times read is refused
  // although the first test repeats it twice, so the count fails here, not the repetition; five
  // scopes pass below.
  const std::vector<std::string> refused{
      R"({"name":"x","scopes":["Read"]})",
      R"({"name":"   ","scopes":["read"]})",
      R"({"name":"","scopes":["read"]})",
      R"({"name":")" + name_128 + R"(n","scopes":["read"]})",
      R"({"name":")" + three_byte_43 + R"(","scopes":["read"]})",
      R"({"name":"x","scopes":[]})",
      R"({"name":"x","scopes":["read","read","read","read","read","read"]})",
  };
  for (const auto& body : refused) {
    auto answer = server.call("POST", "/api/v1/clients", body);
    EXPECT_EQ(answer.status, 400u) << body;
    EXPECT_EQ(code_of(answer), "INVALID_CLIENT") << body;
  }
  EXPECT_TRUE(security_file(server).clients.empty());
  EXPECT_EQ(server.call("POST", "/api/v1/clients", R"({"name":")" + name_128 +
                                                       R"(","scopes":["inference","read","download","configure","admin"]})")
                .status,
            200u);
  EXPECT_EQ(server.call("POST", "/api/v1/clients", R"({"name":"x"})").status, 422u);
}

// A data directory's thousand keys, one revoked as the release before wrote
// it (undated): the bound counts the keys in force, and the records revoked
// longest ago make room for new ones, the undated first; with a thousand in
// force the next is refused and nothing changes.
TEST(ClientKeys, TheKeysInForceAreBoundedAndTheOldestRevokedMakeRoom) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(new_uuid_v4());
  AdminServer server([&](const std::filesystem::path& data) {
    Security security = fresh_security(random_token());
    for (const std::string& id : ids) {
      ClientKey key = make_client_key(id, "k", random_token(), {"read"}, 1);
      // Only the flag is set, without a time, which makes this record undated and leaves 999 keys
      // in force.
      key.revoked = id == ids.front();
      (void)insert_client_key(security, std::move(key));
    }
    platform::testing::write_file(data / "security.json", json::to_pretty(security));
  });
  const auto create = [&] { return server.call("POST", "/api/v1/clients", R"({"name":"x","scopes":["read"]})"); };
  // The file starts with 1000 records. This create drops the undated one and adds its own, so all
  // 1000 are then in force and the next create meets the limit.
  ASSERT_EQ(create().status, 200u) << "the undated revoked key makes room";
  EXPECT_FALSE(security_file(server).clients.contains(ids.front()));
  const std::string before = platform::testing::read_file(server.data() / "security.json");
  auto refused = create();
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(code_of(refused), "CLIENT_LIMIT");
  EXPECT_EQ(platform::testing::read_file(server.data() / "security.json"), before);

  for (int i = 1; i <= 49; ++i) {
    // Moving the clock before each revocation gives ids[1] to ids[49] rising times, so the order
    // in which they are dropped is fixed.
    server.now->store(server.now->load() + 1);
    ASSERT_EQ(server.call("DELETE", "/api/v1/clients/" + ids[i], "{}").status, 200u) << i;
  }
  for (int i = 1; i <= 49; ++i) {
    const auto created = create();
    ASSERT_EQ(created.status, 200u) << i << ": " << created.body;
    EXPECT_FALSE(security_file(server).clients.contains(ids[i])) << "revoked longest ago, " << i;
    // The next in line must still be there, so a create drops no more than it needs. Round 49 has
    // no revoked successor.
    EXPECT_TRUE(security_file(server).clients.contains(ids[i + 1]) || i == 49) << "revoked since, " << i;
  }
  // The 49 revocations left 951 in force, and the 49 creates filled the places again.
  EXPECT_EQ(create().status, 409u) << "a thousand in force again";
  EXPECT_EQ(security_file(server).clients.size(), 1000u);
}

}  // namespace
}  // namespace tavrin::testing

// The keys made while no administrator password is in force, when every
// local account may manage the server: setting the password settles them,
// revoking each one that the request does not keep by its id.
#include "ai-server/admin/tests/admin_fixture.hpp"

#include <chrono>
#include <sstream>
#include <thread>

#include "ai-core/config/security_record.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/front_door/admin_password.hpp"
#include "test-support/unprivileged.hpp"

namespace tavrin::testing {
namespace {

const std::string open_password = R"({"revision":1,"enabled":true,"username":"admin","password":"12345678")";

// A key made through the API by the caller running this; its id and text.
struct MadeKey {
  std::string id;
  std::string key;
};
std::string make_key(const AdminServer& server, const std::string& name, const std::string& scopes,
                     const std::vector<std::string>& headers, MadeKey& made) {
  const auto created =
      server.call("POST", "/api/v1/clients", R"({"name":")" + name + R"(","scopes":)" + scopes + "}", headers);
  if (created.status != 200) return name + ": " + std::to_string(created.status) + " " + created.body;
  made = {std::string(body_of(created).at("id").as_string()), std::string(body_of(created).at("key").as_string())};
  return "";
}

// Whether a password change waits for a check in its line: it holds one of
// the line's places, and the test's own places are given up at once.
bool change_waits(const server::PasswordPermits& permits) {
  std::vector<server::PasswordPermits::Turn> places;
  for (std::size_t i = 0; i < server::PasswordPermits::waiting_per_caller; ++i) {
    auto turn = permits.line_up(std::string(server::password_change_line), true);
    if (!turn) return true;
    places.push_back(std::move(*turn));
  }
  return false;
}

std::vector<std::string> ids_in(const json::Value& answer, std::string_view member) {
  std::vector<std::string> ids;
  for (const json::Value& view : answer.at(member).as_array()) ids.emplace_back(view.at("id").as_string());
  return ids;
}

// Another account makes admin keys before any password; the administrator
// sets one and keeps one of them by its id. The other is refused from then
// on, so that it can neither manage the server nor switch the password off;
// the kept one and a key that only submits requests stay.
TEST(OpenWindowKeys, APasswordRevokesTheKeysMadeBeforeItUnlessKeptById) {
  AdminServer server;
  // The other account's program hands its keys over in a file of its own.
  platform::testing::TempDir handover;
  const std::string made = test_support::as_unprivileged_user({handover.path()}, [&] {
    std::string lines;
    for (const auto& [name, scopes] : std::vector<std::pair<std::string, std::string>>{
             {"alice-made", R"(["admin"])"}, {"alice-kept", R"(["admin"])"}, {"alice-chat", R"(["inference"])"}}) {
      MadeKey key;
      if (auto failed = make_key(server, name, scopes, {}, key); !failed.empty()) return failed;
      lines += key.id + " " + key.key + "\n";
    }
    platform::testing::write_file(handover / "keys", lines);
    return std::string();
  });
  ASSERT_EQ(made, "");
  std::istringstream handed(platform::testing::read_file(handover / "keys"));
  MadeKey revoked;
  MadeKey kept;
  MadeKey inference;
  handed >> revoked.id >> revoked.key >> kept.id >> kept.key >> inference.id >> inference.key;
  const json::Value listed = body_of(server.call("GET", "/api/v1/clients"));
  for (const json::Value& view : listed.at("data").as_array())
    EXPECT_EQ(view.at("made_while_open"), json::Value(true)) << json::write_compact(view);

  const auto set = server.call("PUT", "/api/v1/security/password",
                               open_password + R"(,"keep_clients":[")" + kept.id + R"("]})");
  ASSERT_EQ(set.status, 200u) << set.body;
  const json::Value answer = body_of(set);
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"revision", "admin_password_enabled", "admin_username",
                                                       "revoked_clients", "kept_clients"}));
  EXPECT_EQ(ids_in(answer, "revoked_clients"), std::vector<std::string>{revoked.id});
  EXPECT_EQ(ids_in(answer, "kept_clients"), std::vector<std::string>{kept.id});
  EXPECT_EQ(answer.at("revoked_clients").as_array().at(0).at("name"), json::Value("alice-made"));
  EXPECT_EQ(answer.at("revoked_clients").as_array().at(0).at("revoked"), json::Value(true));
  EXPECT_EQ(answer.at("kept_clients").as_array().at(0).at("made_while_open"), json::Value(false));
  const Security stored = security_file(server);
  EXPECT_TRUE(stored.clients.at(revoked.id).revoked);
  EXPECT_EQ(stored.clients.at(revoked.id).made_while_open, true) << "the record keeps why";
  EXPECT_FALSE(stored.clients.at(kept.id).revoked);
  EXPECT_FALSE(stored.clients.at(inference.id).revoked) << "it manages nothing";

  const std::string after = test_support::as_unprivileged_user({}, [&]() -> std::string {
    const auto reading = server.call("GET", "/api/v1/settings", "", {bearer(revoked.key)});
    if (reading.status != 401) return "the revoked key read the settings: " + std::to_string(reading.status);
    const auto off = server.call("PUT", "/api/v1/security/password", R"({"revision":2,"enabled":false})",
                                 {bearer(revoked.key)});
    if (off.status != 401) return "the revoked key switched the password: " + off.body;
    const auto another = server.call("POST", "/api/v1/clients", R"({"name":"more","scopes":["admin"]})",
                                     {bearer(revoked.key)});
    if (another.status != 401) return "the revoked key made a key: " + another.body;
    const auto kept_reading = server.call("GET", "/api/v1/settings", "", {bearer(kept.key)});
    if (kept_reading.status != 200) return "the kept key: " + std::to_string(kept_reading.status);
    return "";
  });
  EXPECT_EQ(after, "");
  EXPECT_TRUE(security_file(server).password_hash) << "the password stays on";
}

// What a request may keep: keys that the change settles, named by id, and
// only when it sets a password after none. A refusal changes nothing.
TEST(OpenWindowKeys, KeptKeysMustBeKeysTheChangeSettles) {
  AdminServer server;
  MadeKey open_admin;
  MadeKey open_chat;
  ASSERT_EQ(make_key(server, "admin-key", R"(["admin"])", {}, open_admin), "");
  ASSERT_EQ(make_key(server, "chat-key", R"(["inference"])", {}, open_chat), "");
  struct Refusal {
    std::string body;
    std::string kind;
  };
  const auto keep = [](const std::string& id) { return open_password + R"(,"keep_clients":[")" + id + R"("]})"; };
  for (const Refusal& refusal :
       {Refusal{keep(std::string(36, 'a')), "400 UNKNOWN_CLIENT"},
        Refusal{keep("admin-key"), "400 UNKNOWN_CLIENT"} /* a name is no id: names repeat */,
        Refusal{keep(open_chat.id), "400 UNKNOWN_CLIENT"},
        Refusal{R"({"revision":1,"enabled":false,"keep_clients":[]})", "400 INVALID_ADMIN_ACCESS"}}) {
    const auto answer = server.call("PUT", "/api/v1/security/password", refusal.body);
    EXPECT_EQ(std::to_string(answer.status) + " " + code_of(answer), refusal.kind) << refusal.body;
  }
  EXPECT_FALSE(security_file(server).password_hash);
  EXPECT_FALSE(security_file(server).clients.at(open_admin.id).revoked);

  // Set: a rename settles nothing, and keeps nothing.
  ASSERT_EQ(server.call("PUT", "/api/v1/security/password", open_password + "}").status, 200u);
  const auto session = body_of(server.call("POST", "/api/v1/security/login", R"({"username":"admin","password":"12345678"})"));
  const std::string token(session.at("token").as_string());
  const auto rename = server.call("PUT", "/api/v1/security/password",
                                  R"({"revision":2,"enabled":true,"username":"root","keep_clients":[")" +
                                      open_admin.id + R"("]})",
                                  {bearer(token)});
  EXPECT_EQ(std::to_string(rename.status) + " " + code_of(rename), "400 UNKNOWN_CLIENT");
}

// Off, then on again: the keys made while it was off are settled; a key the
// administrator made under the password, and a key kept before, are not.
// A key of an earlier release, which did not say when it was made, is.
TEST(OpenWindowKeys, SettingThePasswordAgainSettlesTheKeysMadeWhileItWasOff) {
  AdminServer server([](const std::filesystem::path& data) {
    Security security = fresh_security(random_token());
    ClientKey earlier = make_client_key("00000000-0000-4000-8000-000000000000", "from 1.0.4", "old", {"read"}, 1);
    ASSERT_TRUE(insert_client_key(security, earlier));
    platform::testing::write_file(data / "security.json", json::to_pretty(security));
  });
  MadeKey kept_first;
  ASSERT_EQ(make_key(server, "kept-first", R"(["admin"])", {}, kept_first), "");
  const auto first = server.call("PUT", "/api/v1/security/password",
                                 open_password + R"(,"keep_clients":[")" + kept_first.id + R"("]})");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(ids_in(body_of(first), "revoked_clients"),
            std::vector<std::string>{"00000000-0000-4000-8000-000000000000"});
  std::string token(
      body_of(server.call("POST", "/api/v1/security/login", R"({"username":"admin","password":"12345678"})"))
          .at("token")
          .as_string());
  MadeKey under_password;
  ASSERT_EQ(make_key(server, "under-password", R"(["configure"])", {bearer(token)}, under_password), "");
  ASSERT_EQ(server.call("PUT", "/api/v1/security/password", R"({"revision":2,"enabled":false})", {bearer(token)}).status,
            200u);
  MadeKey while_off;
  ASSERT_EQ(make_key(server, "while-off", R"(["download"])", {}, while_off), "");
  const auto again = server.call("PUT", "/api/v1/security/password",
                                 R"({"revision":3,"enabled":true,"username":"admin","password":"87654321"})");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(ids_in(body_of(again), "revoked_clients"), std::vector<std::string>{while_off.id});
  EXPECT_TRUE(ids_in(body_of(again), "kept_clients").empty());
  const Security stored = security_file(server);
  EXPECT_FALSE(stored.clients.at(kept_first.id).revoked);
  EXPECT_FALSE(stored.clients.at(under_password.id).revoked);
  EXPECT_TRUE(stored.clients.at(while_off.id).revoked);
}

// A key made while the first password is hashed is made while management
// is open still: the change settles it too, though no request saw it.
TEST(OpenWindowKeys, AKeyMadeWhileThePasswordIsHashedIsSettled) {
  AdminServer server;
  auto first = free_password_permit(server.state.password_permits);
  auto second = free_password_permit(server.state.password_permits);
  ASSERT_TRUE(first && second);
  CurlResult set;
  std::thread change([&] { set = server.call("PUT", "/api/v1/security/password", open_password + "}"); });
  // The change waits for a check, with its copy of the record taken.
  while (!change_waits(server.state.password_permits)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  MadeKey during;
  ASSERT_EQ(make_key(server, "during", R"(["admin"])", {}, during), "");
  first.reset();
  change.join();
  ASSERT_EQ(set.status, 200u) << set.body;
  EXPECT_EQ(ids_in(body_of(set), "revoked_clients"), std::vector<std::string>{during.id});
  EXPECT_TRUE(security_file(server).clients.at(during.id).revoked);
  EXPECT_EQ(server.call("GET", "/api/v1/settings", "", {bearer(during.key)}).status, 401u);
}

}  // namespace
}  // namespace tavrin::testing

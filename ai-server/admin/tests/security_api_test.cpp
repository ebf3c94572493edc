// The administrator password, login, logout and sessions, over loopback HTTP.
#include "ai-server/admin/tests/admin_fixture.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "ai-core/config/security_record.hpp"
#include "ai-core/config/settings.hpp"
#include "ai-server/admin/login_api.hpp"
#include "ai-server/front_door/caller_identity.hpp"

namespace tavrin::testing {
namespace {

const std::string first_password = R"({"revision":1,"enabled":true,"username":" admin ","password":"12345678"})";
const std::string right_login = R"({"username":"admin","password":"12345678"})";
const std::string wrong_login = R"({"username":"admin","password":"wrong-password"})";

// A data directory whose settings serve the network too.
void served_on_the_network(const std::filesystem::path& data) {
  Settings settings = default_settings();
  settings.access = AccessMode::network;
  platform::testing::write_file(data / "settings.json", json::to_pretty(settings));
}

// The tries counted in the window `key` names; 0 without one.
std::uint32_t tries_of(const AdminServer& server, const std::string& key) {
  std::lock_guard lock(server.state.login_windows->mutex);
  const auto window = server.state.login_windows->value.window(key);
  return window ? window->count : 0;
}

// One try of `trier` counted at the server's time, as a wrong login leaves it.
void count_try(const AdminServer& server, const LoginTrierKeys& trier) {
  std::lock_guard lock(server.state.login_windows->mutex);
  auto& windows = server.state.login_windows->value;
  const auto judged = windows.judge(trier, server.now->load());
  windows.count(trier, judged, server.now->load());
}

// A server whose administrator password is set, and a session's token and CSRF value.
struct SignedIn {
  SignedIn() {
    EXPECT_EQ(server.call("PUT", "/api/v1/security/password", first_password).status, 200u);
    auto answer = server.call("POST", "/api/v1/security/login", right_login);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    token = std::string(body_of(answer).at("token").as_string());
    csrf = std::string(body_of(answer).at("csrf").as_string());
  }
  AdminServer server;
  std::string token;
  std::string csrf;
};

TEST(AdministratorPassword, FirstSettingRefusalsAndTheStoredHash) {
  AdminServer server;
  auto fresh = server.call("GET", "/api/v1/security");
  EXPECT_EQ(fresh.body,
            R"({"revision":1,"admin_password_enabled":false,"administrator_authenticated":false,"admin_username":null,"require_client_keys":false})");

  struct Refusal {
    std::string body;
    unsigned status;
    std::string code;
  };
  const std::vector<Refusal> refusals{
      {R"({"revision":1,"enabled":true,"username":"admin","password":"1234567"})", 400, "INVALID_PASSWORD"},
      {R"({"revision":1,"enabled":true,"username":")" + std::string(255, 'a') + R"(","password":"12345678"})", 400,
       "INVALID_USERNAME"},
      {R"({"revision":1,"enabled":true,"username":"a\tb","password":"12345678"})", 400, "INVALID_USERNAME"},
      {R"({"revision":1,"enabled":true,"password":"12345678"})", 400, "INVALID_USERNAME"},
      {R"({"revision":1,"enabled":false,"username":"admin"})", 400, "INVALID_ADMIN_ACCESS"},
      {R"({"revision":1,"enabled":false,"password":""})", 400, "INVALID_ADMIN_ACCESS"},
      // A rename needs a stored password.
      {R"({"revision":1,"enabled":true,"username":"admin"})", 400, "INVALID_PASSWORD"},
      {R"({"revision":7,"enabled":true,"username":"admin","password":"12345678"})", 409, "REVISION_CONFLICT"},
  };
  for (const auto& refusal : refusals) {
    auto answer = server.call("PUT", "/api/v1/security/password", refusal.body);
    EXPECT_EQ(answer.status, refusal.status) << refusal.body;
    EXPECT_EQ(code_of(answer), refusal.code) << refusal.body;
  }
  EXPECT_EQ(security_file(server).revision, 1u) << "no refusal changes the file";

  auto set = server.call("PUT", "/api/v1/security/password", first_password);
  ASSERT_EQ(set.status, 200u) << set.body;
  EXPECT_EQ(set.body, R"({"revision":2,"admin_password_enabled":true,"admin_username":"admin","revoked_clients":[],"kept_clients":[]})");
  const Security stored = security_file(server);
  ASSERT_TRUE(stored.password_hash);
  EXPECT_TRUE(stored.password_hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *stored.password_hash;
  EXPECT_EQ(stored.admin_username, "admin");
  EXPECT_EQ(platform::testing::read_file(server.data() / "security.json").find("12345678"), std::string::npos);

  // Set: anonymous callers see no name and change nothing.
  EXPECT_EQ(body_of(server.call("GET", "/api/v1/security")).at("admin_username"), json::Value(nullptr));
  auto anonymous = server.call("PUT", "/api/v1/security/password", R"({"revision":2,"enabled":false})");
  EXPECT_EQ(anonymous.status, 401u);
  EXPECT_EQ(code_of(anonymous), "ACCESS_DENIED");
  // The scope is judged on the head: a malformed body changes nothing.
  auto malformed = server.call("PUT", "/api/v1/security/password", R"({"revision":2,"enabled":false,"extra":1})");
  EXPECT_EQ(malformed.status, 401u);
  EXPECT_EQ(code_of(malformed), "ACCESS_DENIED");
}

TEST(AdministratorPassword, WithoutPasswordOnlyLoopbackPeersManage) {
  AdminServer server(served_on_the_network);
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PUT", "/api/v1/security/password", first_password},
           {"GET", "/api/v1/clients", ""},
           {"POST", "/api/v1/clients", R"({"name":"x","scopes":["read"]})"}}) {
    auto lan = server.send_from("192.168.1.20", method, path, body);
    EXPECT_EQ(lan.status, 401u) << path;
    EXPECT_EQ(error_code(lan), "ACCESS_DENIED") << path;
  }
  EXPECT_EQ(security_file(server).revision, 1u);
  EXPECT_TRUE(security_file(server).clients.empty());
  EXPECT_EQ(server.send_from("127.0.0.1", "GET", "/api/v1/clients").status, 200u);
  EXPECT_EQ(server.send_from("::1", "PUT", "/api/v1/security/password", first_password).status, 200u);
}

// While both password checks are taken, a password change waits its turn,
// as a login does, and is made once one is free.
TEST(AdministratorPassword, AChangeWaitsItsTurnForAPasswordCheck) {
  SignedIn in;
  auto first = free_password_permit(in.server.state.password_permits);
  auto second = free_password_permit(in.server.state.password_permits);
  ASSERT_TRUE(first && second);
  std::atomic<unsigned> status = 0;
  std::thread change([&] {
    status = in.server
                 .call("PUT", "/api/v1/security/password",
                       R"({"revision":2,"enabled":true,"username":"admin","password":"87654321"})", {bearer(in.token)})
                 .status;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(status.load(), 0u) << "it waits for a check";
  first.reset();
  change.join();
  EXPECT_EQ(status.load(), 200u);
  EXPECT_EQ(security_file(in.server).revision, 3u);
}

TEST(Login, AnswerCookieCsrfAndLogout) {
  AdminServer server;
  ASSERT_EQ(server.call("PUT", "/api/v1/security/password", first_password).status, 200u);
  auto answer = server.call("POST", "/api/v1/security/login", right_login);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const json::Value body = body_of(answer);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"csrf", "token", "expires_at"}));
  const std::string token(body.at("token").as_string());
  const std::string csrf(body.at("csrf").as_string());
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(csrf.size(), 43u);
  EXPECT_NE(token, csrf);
  EXPECT_EQ(body.at("expires_at").to_number<std::uint64_t>(), server.now->load() + 28800);
  EXPECT_EQ(header_of(answer, "set-cookie"), "tavrin_session=" + token + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800");

  // The bearer token is the administrator.
  auto status = server.call("GET", "/api/v1/security", "", {bearer(token)});
  EXPECT_EQ(body_of(status).at("administrator_authenticated"), json::Value(true));
  EXPECT_EQ(body_of(status).at("admin_username"), json::Value("admin"));

  // The cookie alone does not make a change.
  const std::string cookie = "cookie: tavrin_session=" + token;
  auto unguarded = server.call("POST", "/api/v1/clients", R"({"name":"x","scopes":["read"]})", {cookie});
  EXPECT_EQ(unguarded.status, 403u);
  EXPECT_EQ(code_of(unguarded), "CSRF_REQUIRED");
  EXPECT_TRUE(security_file(server).clients.empty());
  EXPECT_EQ(server.call("POST", "/api/v1/clients", R"({"name":"x","scopes":["read"]})", {cookie, "x-csrf-token: " + csrf})
                .status,
            200u);
  EXPECT_EQ(server.call("POST", "/api/v1/security/logout", "{}", {cookie}).status, 403u);

  auto out = server.call("POST", "/api/v1/security/logout", "{}", {cookie, "x-csrf-token: " + csrf});
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.body, R"({"logged_out":true})");
  EXPECT_EQ(header_of(out, "set-cookie"), "tavrin_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  auto after = server.call("GET", "/api/v1/clients", "", {bearer(token)});
  EXPECT_EQ(after.status, 401u);
  EXPECT_EQ(code_of(after), "ACCESS_DENIED");

  // Nothing to end, or something unknown: the same answer.
  for (const std::vector<std::string>& headers : {std::vector<std::string>{}, {bearer("unknown")}, {cookie}}) {
    auto again = server.call("POST", "/api/v1/security/logout", "{}", headers);
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(header_of(again, "set-cookie"), "tavrin_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  }
}

TEST(Login, BearerAndCookieOfTwoSessionsBothEnd) {
  SignedIn first;
  auto second = first.server.call("POST", "/api/v1/security/login", right_login);
  const std::string other(body_of(second).at("token").as_string());
  const std::string other_csrf(body_of(second).at("csrf").as_string());
  auto out = first.server.call("POST", "/api/v1/security/logout", "{}",
                               {bearer(first.token), "cookie: a=b; tavrin_session=" + other, "x-csrf-token: " + other_csrf});
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(first.server.call("GET", "/api/v1/clients", "", {bearer(first.token)}).status, 401u);
  EXPECT_EQ(first.server.call("GET", "/api/v1/clients", "", {bearer(other)}).status, 401u);
}

TEST(Login, TenWrongThenRefusedUntilTheWindowEnds) {
  AdminServer server;
  ASSERT_EQ(server.call("PUT", "/api/v1/security/password", first_password).status, 200u);
  for (int attempt = 1; attempt <= 10; ++attempt) {
    auto wrong = server.call("POST", "/api/v1/security/login", wrong_login);
    ASSERT_EQ(wrong.status, 401u) << attempt;
    EXPECT_EQ(code_of(wrong), "INVALID_CREDENTIALS");
    EXPECT_EQ(header_of(wrong, "set-cookie"), "<absent>");
  }
  auto limited = server.call("POST", "/api/v1/security/login", right_login);
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.body, R"({"error":{"code":"LOGIN_LIMIT","message":"LOGIN_LIMIT","type":"rate_limit_error"}})");
  EXPECT_EQ(header_of(limited, "set-cookie"), "<absent>");

  // Another caller has a window of its own (here a peer whose account cannot be read: its network's).
  EXPECT_EQ(server.send_from("::1", "POST", "/api/v1/security/login", right_login).status, 200u);

  // The window is fixed from its first attempt.
  *server.now += 59;
  EXPECT_EQ(server.call("POST", "/api/v1/security/login", right_login).status, 429u);
  *server.now += 1;
  EXPECT_EQ(server.call("POST", "/api/v1/security/login", right_login).status, 200u);
}

TEST(Login, SuccessClearsTheAttemptWindow) {
  AdminServer server;
  ASSERT_EQ(server.call("PUT", "/api/v1/security/password", first_password).status, 200u);
  for (int attempt = 0; attempt < 9; ++attempt) server.call("POST", "/api/v1/security/login", wrong_login);
  ASSERT_EQ(server.call("POST", "/api/v1/security/login", R"({"username":"  admin\n","password":"12345678"})").status,
            200u)
      << "the name is trimmed, the password not";
  for (int attempt = 0; attempt < 10; ++attempt)
    EXPECT_EQ(code_of(server.call("POST", "/api/v1/security/login", wrong_login)), "INVALID_CREDENTIALS") << attempt;
  EXPECT_EQ(code_of(server.call("POST", "/api/v1/security/login", R"({"username":"admin","password":" 12345678"})")),
            "LOGIN_LIMIT");
}

// One trier's wrong tries never use up another's limit. On loopback a
// trier is its account: a program of another account on 127.0.0.1 locks
// out only itself, on whatever address it takes, while every program of
// one account is that one trier. Elsewhere a trier is its address, within
// its network.
TEST(Login, OneCallersWrongTriesLeaveAnotherItsLimit) {
  AdminServer server(served_on_the_network);
  ASSERT_EQ(server.call("PUT", "/api/v1/security/password", first_password).status, 200u);
  const PeerAccountsForTest accounts(
      {{"127.0.0.1:40001", 65534}, {"127.0.0.1:40002", 1000}, {"127.0.0.1:40003", 65534}, {"127.7.7.7", 65534}});
  // Ten wrong tries of each attacker, side by side.
  std::vector<std::thread> attackers;
  for (const char* attacker : {"127.0.0.1:40001", "192.168.1.20"}) {
    attackers.emplace_back([&server, attacker] {
      for (int attempt = 0; attempt < 10; ++attempt)
        EXPECT_EQ(error_code(server.send_from(attacker, "POST", "/api/v1/security/login", wrong_login)),
                  "INVALID_CREDENTIALS")
            << attacker;
    });
  }
  for (auto& attacker : attackers) attacker.join();
  EXPECT_EQ(error_code(server.send_from("127.0.0.1:40003", "POST", "/api/v1/security/login", right_login)), "LOGIN_LIMIT")
      << "another program of the same account";
  EXPECT_EQ(error_code(server.send_from("127.7.7.7", "POST", "/api/v1/security/login", right_login)), "LOGIN_LIMIT")
      << "the same account from another address";
  EXPECT_EQ(server.send_from("127.0.0.1:40002", "POST", "/api/v1/security/login", right_login).status, 200u)
      << "another account from the same address";
  EXPECT_EQ(error_code(server.send_from("192.168.1.20", "POST", "/api/v1/security/login", right_login)), "LOGIN_LIMIT");
  EXPECT_EQ(server.send_from("192.168.1.77", "POST", "/api/v1/security/login", right_login).status, 200u)
      << "another machine of the same network";
  EXPECT_EQ(server.send_from("192.168.2.20", "POST", "/api/v1/security/login", right_login).status, 200u);
}

// A caller at its limit stays there for its whole window however many
// fresh addresses try meanwhile: the flood's tries are its account's, one
// window, and the table forgets none to make room.
TEST(Login, AFloodOfFreshAddressesNeverFreesACallerFromItsLimit) {
  AdminServer server;
  ASSERT_EQ(server.call("PUT", "/api/v1/security/password", first_password).status, 200u);
  std::map<std::string, std::uint32_t> owners{{"127.0.0.1", 1000}};
  auto flooder = [](int i) { return "127.8." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
  constexpr int flood_tries = 1100;
  for (int i = 0; i < flood_tries; ++i) owners[flooder(i)] = 65534;
  const PeerAccountsForTest accounts(owners);
  for (int attempt = 0; attempt < 10; ++attempt)
    ASSERT_EQ(error_code(server.send_from("127.0.0.1", "POST", "/api/v1/security/login", wrong_login)),
              "INVALID_CREDENTIALS");
  *server.now += 1;  // its window is the oldest
  // With both checks taken, the flood's tries wait in its lines or are refused at once.
  auto first = free_password_permit(server.state.password_permits);
  auto second = free_password_permit(server.state.password_permits);
  ASSERT_TRUE(first && second);
  std::atomic<int> next = 0, answered = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < flood_tries; ++answered)
        server.send_from(flooder(i), "POST", "/api/v1/security/login", wrong_login);
    });
  }
  const int waiting_at_most = 2 * static_cast<int>(server::PasswordPermits::waiting_per_caller);
  while (answered.load() < flood_tries - waiting_at_most) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  first.reset();
  second.reset();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(error_code(server.send_from("127.0.0.1", "POST", "/api/v1/security/login", right_login)), "LOGIN_LIMIT");
  *server.now += login_window_seconds;
  EXPECT_EQ(server.send_from("127.0.0.1", "POST", "/api/v1/security/login", right_login).status, 200u);
}

// Windows of 1,100 networks, one wrong try each, fill no table: a new
// network's right password gets in, and none of theirs is forgotten.
TEST(Login, ElevenHundredNetworksLeaveANewOneIn) {
  AdminServer server(served_on_the_network);
  ASSERT_EQ(server.call("PUT", "/api/v1/security/password", first_password).status, 200u);
  for (int i = 0; i < 1100; ++i) {
    const std::string network = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    count_try(server, {network + ".20", {network + ".0/24"}});
  }
  EXPECT_EQ(server.send_from("192.168.1.20", "POST", "/api/v1/security/login", right_login).status, 200u);
  std::lock_guard lock(server.state.login_windows->mutex);
  EXPECT_EQ(server.state.login_windows->value.size(), 1100u) << "none forgotten; the right password ended its own";
}

TEST(Login, PeersGroupedByNetwork) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"127.0.0.1", "127.0.0.0/8"},
      {"127.201.3.4", "127.0.0.0/8"},
      {"::ffff:127.0.0.9", "127.0.0.0/8"},
      {"192.168.1.20", "192.168.1.0/24"},
      {"::ffff:192.168.1.77", "192.168.1.0/24"},
      {"192.168.2.20", "192.168.2.0/24"},
      {"::1", "::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
  };
  for (const auto& [peer, network] : cases)
    EXPECT_EQ(server::peer_network(boost::asio::ip::make_address(peer)), network) << peer;
}

// Both password checks are taken while wrong logins of another account,
// from five addresses of its own, wait for one, and that account's line is
// full: a sixth is refused at once, the right password too. The right
// password from the administrator's account then waits behind one check of
// theirs at most, not behind all of them: with one check free, it is the
// first or second login answered.
TEST(Login, OneAccountsLoginsDelayAnothersByOneCheck) {
  AdminServer server;
  ASSERT_EQ(server.call("PUT", "/api/v1/security/password", first_password).status, 200u);
  std::map<std::string, std::uint32_t> owners{{"127.0.0.1", 0}, {"127.3.9.9", 65534}};
  for (int i = 1; i <= 5; ++i) owners["127.3.0." + std::to_string(i)] = 65534;
  const PeerAccountsForTest accounts(owners);
  auto first = free_password_permit(server.state.password_permits);
  auto second = free_password_permit(server.state.password_permits);
  ASSERT_TRUE(first && second);
  auto count_of = [&](const std::string& caller) { return tries_of(server, caller); };
  struct Login {
    std::string peer;
    std::string caller;
    std::string body;
    std::string code;
    int place = -1;
  };
  std::vector<Login> logins;
  for (int i = 1; i <= 5; ++i) logins.push_back({"127.3.0." + std::to_string(i), "account:65534", wrong_login});
  logins.push_back({"127.0.0.1", "account:0", right_login});
  std::atomic<int> answered = 0;
  std::vector<std::thread> threads;
  for (auto& login : logins) {
    if (login.caller == "account:0") {
      const auto refused = server.send_from("127.3.9.9", "POST", "/api/v1/security/login", right_login);
      EXPECT_EQ(error_code(refused), "LOGIN_BUSY") << "the line of account 65534 is full";
    }
    const std::uint32_t before = count_of(login.caller);
    threads.emplace_back([&] {
      const auto answer = server.send_from(login.peer, "POST", "/api/v1/security/login", login.body);
      login.code = answer.status == 200 ? "200" : error_code(answer);
      login.place = answered++;
    });
    // Counted, then in line at once.
    while (count_of(login.caller) == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answered.load(), 0) << "they wait for a check";
  first.reset();
  threads.back().join();
  second.reset();
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
  EXPECT_EQ(logins.back().code, "200");
  EXPECT_LE(logins.back().place, 1) << "answered as the first or second of six";
  for (std::size_t i = 0; i + 1 < logins.size(); ++i) EXPECT_EQ(logins[i].code, "INVALID_CREDENTIALS") << logins[i].peer;
}

// A caller with wrong tries in its window that finds its line full is
// refused without a check, and the refusal is not counted: a flood of its
// own retries does not use up its limit.
TEST(Login, ARetryRefusedForAFullLineIsNotCounted) {
  AdminServer server;
  ASSERT_EQ(server.call("PUT", "/api/v1/security/password", first_password).status, 200u);
  const PeerAccountsForTest accounts({{"127.0.0.1", 1000}});
  auto count = [&] { return tries_of(server, "account:1000"); };
  count_try(server, {"account:1000", {}});
  auto first = free_password_permit(server.state.password_permits);
  auto second = free_password_permit(server.state.password_permits);
  ASSERT_TRUE(first && second);
  std::vector<std::thread> waiting;
  for (std::uint32_t i = 1; i <= server::PasswordPermits::waiting_per_caller; ++i) {
    waiting.emplace_back([&] { server.send_from("127.0.0.1", "POST", "/api/v1/security/login", wrong_login); });
    while (count() < 1 + i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(error_code(server.send_from("127.0.0.1", "POST", "/api/v1/security/login", right_login)), "LOGIN_BUSY");
  EXPECT_EQ(count(), 1 + server::PasswordPermits::waiting_per_caller);
  first.reset();
  second.reset();
  for (auto& thread : waiting) thread.join();
  EXPECT_EQ(server.send_from("127.0.0.1", "POST", "/api/v1/security/login", right_login).status, 200u);
}

// Wrong logins of another account from 300 addresses, as fast as 16 clients
// send them: the right password of the administrator's account from
// 127.0.0.1 gets in on its first or second try. The attack has gone on for
// a while: its account has a wrong try in its window already.
TEST(Login, TheRightPasswordGetsInUnderAFloodOfWrongOnes) {
  AdminServer server;
  ASSERT_EQ(server.call("PUT", "/api/v1/security/password", first_password).status, 200u);
  auto attacker = [](int i) { return "127.2." + std::to_string(i % 300 / 250) + "." + std::to_string(i % 300 % 250 + 1); };
  std::map<std::string, std::uint32_t> owners{{"127.0.0.1", 0}};
  for (int i = 0; i < 300; ++i) owners[attacker(i)] = 65534;
  const PeerAccountsForTest accounts(owners);
  count_try(server, {"account:65534", {}});
  std::atomic<bool> stop = false;
  std::atomic<int> refused = 0, checked = 0;
  std::vector<std::thread> attackers;
  for (int client = 0; client < 16; ++client) {
    attackers.emplace_back([&, client] {
      for (int i = client; !stop; i += 16) {
        const std::string code =
            error_code(server.send_from(attacker(i), "POST", "/api/v1/security/login", wrong_login));
        (code == "INVALID_CREDENTIALS" ? checked : refused)++;
      }
    });
  }
  // The clock of the login rules follows the test's.
  std::thread clock([&] {
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      *server.now += 1;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::vector<unsigned> tries;
  for (int attempt = 0; attempt < 2 && (tries.empty() || tries.back() != 200u); ++attempt)
    tries.push_back(server.send_from("127.0.0.1", "POST", "/api/v1/security/login", right_login).status);
  stop = true;
  for (auto& attacker : attackers) attacker.join();
  clock.join();
  EXPECT_EQ(tries.back(), 200u) << tries.size() << " tries";
  EXPECT_GT(refused.load(), 0) << "the flood filled its line";
  EXPECT_GT(checked.load(), 0);
}

// Who tries from `peer`, as the login names it.
LoginTrierKeys lan_trier(const std::string& peer) {
  const server::LoginTrier trier = server::login_trier(make_request("POST", "/api/v1/security/login", {}, peer));
  LoginTrierKeys keys{trier.caller, trier.wider};
  if (!trier.group.empty()) keys.folds.insert(keys.folds.begin(), trier.group);
  return keys;
}

std::vector<std::string> set_cookies(const server::HttpResponse& answer) {
  std::vector<std::string> cookies;
  for (const auto& [name, value] : answer.headers)
    if (name == "set-cookie") cookies.push_back(value);
  return cookies;
}

// A browser that signed in gets, beside its session, a cookie the server
// signs: with it, its next logins have a window of their own, whatever the
// others of its network do, and it grants nothing else.
TEST(Login, ABrowserThatSignedInKeepsAWindowOfItsOwn) {
  AdminServer server(served_on_the_network);
  ASSERT_EQ(server.call("PUT", "/api/v1/security/password", first_password).status, 200u);
  const auto first = server.send_from("192.168.1.20", "POST", "/api/v1/security/login", right_login);
  ASSERT_EQ(first.status, 200u);
  const auto cookies = set_cookies(first);
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_TRUE(cookies[0].starts_with("tavrin_session=")) << cookies[0];
  const std::string& window = cookies[1];
  ASSERT_TRUE(window.starts_with("tavrin_login_window=")) << window;
  EXPECT_TRUE(window.ends_with("; HttpOnly; SameSite=Strict; Path=/api/v1/security/login; Max-Age=2592000")) << window;
  const std::string value = window.substr(window.find('=') + 1, window.find(';') - window.find('=') - 1);
  const std::string cookie = "tavrin_login_window=" + value;

  // Another device holds the network's 32 members and waits for its own window's turns.
  for (int host = 100; host < 132; ++host) count_try(server, lan_trier("192.168.1." + std::to_string(host)));
  count_try(server, lan_trier("192.168.1.140"));
  {
    std::lock_guard lock(server.state.login_windows->mutex);
    ASSERT_EQ(server.state.login_windows->value.judge(lan_trier("192.168.1.141"), server.now->load()).kind,
              LoginWindows::Judgement::Kind::limited);
  }
  const auto stranger = server.send_from("192.168.1.99", "POST", "/api/v1/security/login", right_login);
  EXPECT_EQ(error_code(stranger), "LOGIN_LIMIT");
  EXPECT_EQ(stranger.header("retry-after"), "2") << "the network's next turn";
  std::string forged = cookie;
  forged.back() = forged.back() == '0' ? '1' : '0';
  EXPECT_EQ(error_code(server.send_from("192.168.1.99", "POST", "/api/v1/security/login", right_login, {{"cookie", forged}})),
            "LOGIN_LIMIT");
  const auto known = server.send_from("192.168.1.99", "POST", "/api/v1/security/login", right_login,
                                      {{"cookie", "a=b; " + cookie}});
  EXPECT_EQ(known.status, 200u) << known.body;
  ASSERT_EQ(set_cookies(known).size(), 2u);
  EXPECT_NE(set_cookies(known)[1], window) << "a new one each time";

  // The cookie is no session and no access right.
  EXPECT_EQ(error_code(server.send_from("127.0.0.1", "GET", "/api/v1/clients", "", {{"cookie", cookie}})), "ACCESS_DENIED");
  const auto change = server.send_from("127.0.0.1", "POST", "/api/v1/clients", R"({"name":"x","scopes":["read"]})",
                                       {{"cookie", cookie}});
  EXPECT_EQ(change.status, 401u);
  EXPECT_EQ(error_code(change), "ACCESS_DENIED");
}

// A window cookie opens for the account and the password it was sealed
// for, while it lasts, and for nothing else; one of the release before,
// sealed for nobody, opens for nobody.
TEST(Login, AWindowCookieOpensOnlyAsSigned) {
  const std::string secret = "s3cr3t";
  const std::string id(43, 'a');
  const std::uint64_t now = 1'700'000'000;
  const server::LoginWindowHolder holder{"account:1000", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"};
  const std::string sealed = server::seal_login_window(secret, id, now + 100, holder);
  EXPECT_EQ(server::open_login_window(secret, sealed, now, holder), id);
  EXPECT_EQ(server::open_login_window(secret, sealed, now + 100, holder), std::nullopt) << "its time is up";
  EXPECT_EQ(server::open_login_window("another", sealed, now, holder), std::nullopt);
  EXPECT_EQ(server::open_login_window(secret, sealed, now, {"account:1001", holder.password_hash}), std::nullopt)
      << "another account";
  EXPECT_EQ(server::open_login_window(secret, sealed, now, {holder.account, "$argon2id$v=19$other"}), std::nullopt)
      << "after a password change";
  const std::string until = std::to_string(now + 100);
  const std::string before = id + "." + until + "." + keyed_hmac_hex(secret, "login_window:" + id + "." + until);
  EXPECT_EQ(server::open_login_window(secret, before, now, holder), std::nullopt) << "the release before's";
  for (const std::string& value :
       {server::seal_login_window(secret, id, now + server::login_window_cookie_seconds + 1, holder),  // longer than given
        server::seal_login_window(secret, std::string(42, 'a'), now + 100, holder),
        server::seal_login_window(secret, std::string(42, 'a') + "!", now + 100, holder),
        id + ".0" + std::to_string(now + 100) + "." + sealed.substr(sealed.rfind('.') + 1), std::string(), sealed + "0",
        sealed.substr(0, sealed.size() - 1)})
    EXPECT_EQ(server::open_login_window(secret, value, now, holder), std::nullopt) << value;
  EXPECT_TRUE(server::login_window_cookie("v", true).ends_with("; Max-Age=2592000; Secure"));
}

// Another local account that has a remembered browser's cookie tries wrong
// passwords with it: its tries count in its own window, and past its limit
// it is refused, while the browser signs in with the right password. After
// a password change the cookie is honoured no more, and one of the release
// before is read as no cookie at all.
TEST(Login, ARememberedBrowsersCookieServesItsOwnAccountAlone) {
  AdminServer server;
  const PeerAccountsForTest accounts({{"127.0.0.1", 1000}, {"127.5.0.1", 1000}, {"127.6.0.1", 1001}});
  ASSERT_EQ(server.call("PUT", "/api/v1/security/password", first_password).status, 200u);
  const auto first = server.send_from("127.0.0.1", "POST", "/api/v1/security/login", right_login);
  ASSERT_EQ(first.status, 200u);
  const std::string window = set_cookies(first).at(1);
  const server::Headers cookie{{"cookie", window.substr(0, window.find(';'))}};
  std::vector<std::string> other;
  for (std::uint32_t i = 0; i < login_attempts_per_window + 2; ++i)
    other.push_back(error_code(server.send_from("127.6.0.1", "POST", "/api/v1/security/login", wrong_login, cookie)));
  EXPECT_EQ(other.front(), "INVALID_CREDENTIALS");
  EXPECT_EQ(other.back(), "LOGIN_LIMIT") << "the other account's own ten";
  EXPECT_EQ(tries_of(server, "account:1001"), login_attempts_per_window);
  // The browser's own account, from another address, uses up its own ten: its cookie's window is its own.
  for (std::uint32_t i = 0; i < login_attempts_per_window; ++i)
    (void)server.send_from("127.5.0.1", "POST", "/api/v1/security/login", wrong_login);
  EXPECT_EQ(error_code(server.send_from("127.5.0.1", "POST", "/api/v1/security/login", right_login)), "LOGIN_LIMIT");
  const auto browser = server.send_from("127.0.0.1", "POST", "/api/v1/security/login", right_login, cookie);
  EXPECT_EQ(browser.status, 200u) << browser.body;

  const std::string renewed = set_cookies(browser).at(1);
  const server::Headers fresh{{"cookie", renewed.substr(0, renewed.find(';'))}};
  ASSERT_EQ(server.call("PUT", "/api/v1/security/password",
                        R"({"revision":2,"enabled":true,"username":"admin","password":"87654321"})",
                        {bearer(std::string(json::parse_value(browser.body)->at("token").as_string()))})
                .status,
            200u);
  EXPECT_EQ(error_code(server.send_from("127.0.0.1", "POST", "/api/v1/security/login",
                                        R"({"username":"admin","password":"87654321"})", fresh)),
            "LOGIN_LIMIT")
      << "honoured no more: the account's own window is at its limit";
  const std::string secret = server.state.security_snapshot()->secret;
  const std::string id(43, 'b');
  const std::string until = std::to_string(server.now->load() + 100);
  const server::Headers before{{"cookie", std::string(server::login_window_cookie_name) + "=" + id + "." + until + "." +
                                              keyed_hmac_hex(secret, "login_window:" + id + "." + until)}};
  EXPECT_EQ(error_code(server.send_from("127.0.0.1", "POST", "/api/v1/security/login", right_login, before)),
            "LOGIN_LIMIT")
      << "the release before's cookie is no window";
}

// A login whose client goes while it waits for a password check leaves its
// line, and is not checked: four such fill the line of a caller's window,
// and a fifth of the same caller finds a place once they have gone.
TEST(Login, AClientThatHasGoneLeavesItsLine) {
  AdminServer server;
  ASSERT_EQ(server.call("PUT", "/api/v1/security/password", first_password).status, 200u);
  const std::string caller = "account:" + std::to_string(::geteuid());
  count_try(server, {caller, {}});
  auto first = free_password_permit(server.state.password_permits);
  auto second = free_password_permit(server.state.password_permits);
  ASSERT_TRUE(first && second);
  const std::string body = wrong_login;
  const std::string request = "POST /api/v1/security/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::uint32_t i = 1; i <= server::PasswordPermits::waiting_per_caller; ++i) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(request));
    while (tries_of(server, caller) < 1 + i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  std::atomic<unsigned> status = 0;
  std::thread fifth([&] { status = server.call("POST", "/api/v1/security/login", right_login).status; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (tries_of(server, caller) < 2 + server::PasswordPermits::waiting_per_caller && status.load() == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(status.load(), 0u) << "in line, not refused";
  first.reset();
  fifth.join();
  EXPECT_EQ(status.load(), 200u);
}

TEST(Login, NoPasswordSetNeverSignsIn) {
  AdminServer server;
  auto answer = server.call("POST", "/api/v1/security/login", R"({"username":"","password":""})");
  EXPECT_EQ(answer.status, 401u);
  EXPECT_EQ(code_of(answer), "INVALID_CREDENTIALS");
  EXPECT_EQ(tries_of(server, "account:" + std::to_string(::geteuid())), 1u)
      << "the test's own account, over loopback";
}

TEST(Sessions, EndAfterEightHoursWithoutUse) {
  SignedIn in;
  const std::string token = in.token;
  *in.server.now += 28799;
  EXPECT_EQ(in.server.call("GET", "/api/v1/clients", "", {bearer(token)}).status, 200u);
  *in.server.now += 1;
  EXPECT_EQ(in.server.call("GET", "/api/v1/clients", "", {bearer(token)}).status, 401u);
}

TEST(Sessions, LimitCountsOnlyLiveOnes) {
  SignedIn in;
  {
    std::lock_guard lock(in.server.state.login->mutex);
    auto& sessions = in.server.state.login->value.sessions;
    for (int i = 0; sessions.size() < 128; ++i)
      sessions["filler" + std::to_string(i)] = Session{"c", in.server.now->load() + 10, 2};
  }
  auto full = in.server.call("POST", "/api/v1/security/login", right_login);
  EXPECT_EQ(full.status, 429u);
  EXPECT_EQ(code_of(full), "SESSION_LIMIT");
  *in.server.now += 10;  // the fillers have expired; the first session still counts
  EXPECT_EQ(in.server.call("POST", "/api/v1/security/login", right_login).status, 200u);
  EXPECT_EQ(in.server.call("GET", "/api/v1/clients", "", {bearer(in.token)}).status, 200u);
}

TEST(Sessions, RenameAndSwitchOffEndEverySession) {
  SignedIn in;
  auto other = in.server.call("POST", "/api/v1/security/login", right_login);
  const std::string second(body_of(other).at("token").as_string());

  auto renamed = in.server.call("PUT", "/api/v1/security/password", R"({"revision":2,"enabled":true,"username":"root"})",
                                {bearer(in.token)});
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  EXPECT_EQ(renamed.body, R"({"revision":3,"admin_password_enabled":true,"admin_username":"root","revoked_clients":[],"kept_clients":[]})");
  for (const auto& token : {in.token, second})
    EXPECT_EQ(in.server.call("GET", "/api/v1/clients", "", {bearer(token)}).status, 401u);
  EXPECT_EQ(in.server.call("POST", "/api/v1/security/login", right_login).status, 401u);
  auto again = in.server.call("POST", "/api/v1/security/login", R"({"username":"root","password":"12345678"})");
  ASSERT_EQ(again.status, 200u) << "the password stays";
  const std::string token(body_of(again).at("token").as_string());

  auto off = in.server.call("PUT", "/api/v1/security/password", R"({"revision":3,"enabled":false})", {bearer(token)});
  EXPECT_EQ(off.body, R"({"revision":4,"admin_password_enabled":false,"admin_username":null,"revoked_clients":[],"kept_clients":[]})");
  EXPECT_FALSE(security_file(in.server).password_hash);
  EXPECT_TRUE(in.server.state.login->value.sessions.empty());
  EXPECT_EQ(in.server.call("GET", "/api/v1/clients").status, 200u) << "open again to loopback";
}

}  // namespace
}  // namespace tavrin::testing

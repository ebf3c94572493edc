// The administration actions against the scripted server: the envelope, the
// reply checks, the session, the settings change and the probes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "ai-chat/management/management_actions.hpp"
#include "ai-chat/management/management_arguments.hpp"
#include "ai-chat/management/server_probe.hpp"
#include "ai-chat/management/tests/management_fixture.hpp"
#include "ai-core/tokens.hpp"

namespace tavrin::chat::testing {
namespace {

using test_support::answer;
using test_support::ScriptedReply;
using test_support::ScriptedRequest;
using namespace std::chrono_literals;

// Kept at namespace scope because the plain `answer()` calls, `login_reply` and the handler in
// `ServerSettingsTest` all pass it as their reply headers.
const std::vector<std::pair<std::string, std::string>> json_type{{"Content-Type", "application/json"}};

// Puts the comma before each element but the first, so there is none at the end; the caller adds
// the brackets. Two copies of `7` give `7,7`, and a count of 0 gives empty text.
std::string repeated(const std::string& element, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + element;
  return text;
}

// The codes pin the order of the checks as well as the refusals: where a request has two faults,
// the code shows which one was looked at first.
TEST_F(ManagementTest, TheEnvelopeAndTheConnectionAreCheckedFirst) {
  EXPECT_EQ(code_of(manage("no_such_action")), "INVALID_ACTION");
  // Both the action and the connection id are wrong here. The connection's code comes back, so an
  // unknown action name is judged only after the connection.
  EXPECT_EQ(code_of(manage("no_such_action", nullptr, {{"connection_id", "other"}})), "CHAT_CONNECTION_CHANGED");
  // An id of the wrong JSON type counts as a different connection, not as a malformed request.
  EXPECT_EQ(code_of(manage("status", nullptr, {{"connection_id", 7}})), "CHAT_CONNECTION_CHANGED");
  EXPECT_EQ(code_of(manage("status", nullptr, {{"ticket", "no-such-ticket"}})), "CONNECTION_TEST_EXPIRED");
  // Goes through `op()` because `manage()` takes the action as text and adds a connection id. This
  // request has no id at all and still gets INVALID_ACTION, so the type of `action` is checked
  // before the connection.
  EXPECT_EQ(code_of(op(R"({"op":"management","action":7})")), "INVALID_ACTION");
  // A ticket that is not text counts as none: the current connection serves.
  peer_->on("/api/v1/status", answer(200, R"({"name":"s"})", json_type));
  EXPECT_EQ(code_of(manage("status", nullptr, {{"ticket", 7}})), "OK");
  // A tested connection serves without the current connection's id.
  const std::string ticket = test_other_origin();
  // The null replaces the id that `manage()` fills in, since the members of `extra` are written
  // last.
  EXPECT_EQ(code_of(manage("status", nullptr, {{"ticket", ticket}, {"connection_id", nullptr}})), "OK");
}

// A refresh may carry the added repositories in place of the server's (an added one removed),
// each the hub's owner/name, as many as the server takes; anything else is refused before asking.
TEST_F(ManagementTest, ARefreshCarriesTheAddedRepositoriesItIsGiven) {
  peer_->on("/api/v1/catalog/refresh", answer(200, R"({"catalog":{"offers":[]}})", json_type));
  // Two names given in this order must reach the server in the same order, which the body
  // comparison below checks byte for byte.
  ASSERT_TRUE(manage("refresh_catalog", json::parse_value(R"({"repositories":["me/a-GGUF","Qwen/Qwen3-4B-GGUF"]})").value()));
  ASSERT_TRUE(manage("refresh_catalog", json::parse_value(R"({"repositories":[]})").value()));
  // 33 well-formed, distinct names, so the list can be refused only for its length.
  json::Array most;
  for (int i = 0; i < 33; ++i) most.emplace_back("me/r-" + std::to_string(i));
  for (const json::Value& refused : {json::parse_value(R"({"repositories":["not a repository"]})").value(),
                                     json::parse_value(R"({"repositories":"me/a"})").value(),
                                     json::parse_value(R"({"repositories":[7]})").value(),
                                     json::Value(json::Object{{"repositories", most}})})
    EXPECT_EQ(code_of(manage("refresh_catalog", refused)), "INVALID_ACTION") << json::write_compact(refused);
  const auto sent = peer_->requests_for("/api/v1/catalog/refresh");
  // Six calls were made and two requests arrived: the four refusals were decided without asking
  // the server.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"repositories":["me/a-GGUF","Qwen/Qwen3-4B-GGUF"]})");
  // An empty list is sent as `[]` and not left out. A refresh without arguments sends `{}`
  // instead, as the login test checks.
  EXPECT_EQ(sent[1].body, R"({"repositories":[]})");
}

// The replies here all come with status 200, so whether one passes rests on the shape of its body
// alone.
TEST_F(ManagementTest, ReadRepliesOfTheWrongShapeAreIncompatible) {
  // An offer with just these four members passes; the case further down that leaves out `version`
  // does not.
  const std::string offer = R"({"id":"a","name":"A","kind":"model","version":"1"})";
  // 256 devices, the longest list that passes; the case after it builds 257.
  const std::string device_list = "[" + repeated("\"d\"", 256) + "]";
  const std::string backend = R"({"backend":"cuda","availability":"available","devices":[]})";
  struct Case {
    std::string action, path, reply;
    bool passes;
  };
  // Limits are tested in pairs, the last value that passes and the first that fails: 16 and 17
  // backends, 256 and 257 devices, 10,000 and 10,001 installed entries. An optional member such as
  // `license` may be null but not an object. Whole numbers must be written as such: `gpu_layers`
  // of 12.0 is refused although its value is whole, and so is -1.
  const std::vector<Case> cases{
      {"health", "/health", R"({"status":"ok"})", true},
      {"health", "/health", R"({"version":4})", false},
      {"health", "/health", R"(["ok"])", false},
      {"status", "/api/v1/status", R"({})", true},
      {"status", "/api/v1/status", R"(null)", false},
      {"settings", "/api/v1/settings", R"({"revision":4,"idle_timeout_seconds":0,"diagnostic_logs":false})", true},
      {"settings", "/api/v1/settings", R"({"revision":-4,"idle_timeout_seconds":0,"diagnostic_logs":false})", false},
      {"settings", "/api/v1/settings", R"({"revision":4,"idle_timeout_seconds":0,"diagnostic_logs":"no"})", false},
      {"backends", "/api/v1/models/m/backends", "{\"backends\":[" + repeated(backend, 16) + "]}", true},
      {"backends", "/api/v1/models/m/backends", "{\"backends\":[" + repeated(backend, 17) + "]}", false},
      {"backends", "/api/v1/models/m/backends",
       R"({"backends":[{"backend":"cuda","availability":"available","devices":)" + device_list + "}]}", true},
      {"backends", "/api/v1/models/m/backends",
       R"({"backends":[{"backend":"cuda","availability":"available","devices":[)" + repeated("\"d\"", 257) + "]}]}",
       false},
      {"backends", "/api/v1/models/m/backends", R"({"backends":[{"backend":"cuda","availability":"available","devices":[1]}]})",
       false},
      {"installed", "/api/v1/installed", "{\"data\":[" + repeated(offer, 10'000) + "]}", true},
      {"installed", "/api/v1/installed", "{\"data\":[" + repeated(offer, 10'001) + "]}", false},
      {"installed", "/api/v1/installed", R"({"data":[{"id":"a","name":"A","kind":"model","version":"1","license":null}]})",
       true},
      {"installed", "/api/v1/installed", R"({"data":[{"id":"a","name":"A","kind":"model","version":"1","license":{}}]})",
       false},
      {"installed", "/api/v1/installed", R"({"data":[{"id":"a","name":"A","kind":"model"}]})", false},
      {"catalog", "/api/v1/catalog", "{\"catalog\":{\"offers\":[" + offer + "]}}", true},
      {"catalog", "/api/v1/catalog", R"({"catalog":{"offers":{}}})", false},
      {"refresh_catalog", "/api/v1/catalog/refresh", R"({"catalog":[]})", false},
      {"component_storage", "/api/v1/component-storage", R"({"data_root":"/var/lib/Tavrin/AI-Server"})", true},
      {"profile", "/api/v1/models/m/profile",
       R"({"profile":{"revision":1,"context":4096,"threads":0,"batch":512,"gpu_layers":40,"backend":"auto","engine":"e"}})",
       true},
      {"profile", "/api/v1/models/m/profile",
       R"({"profile":{"revision":1,"context":4096,"threads":0,"batch":512,"gpu_layers":-1,"backend":"auto","engine":"e"}})",
       false},
      {"profile", "/api/v1/models/m/profile",
       R"({"profile":{"revision":1,"context":4096,"threads":0,"batch":512,"gpu_layers":12.0,"backend":"auto","engine":"e"}})",
       false},
  };
  // Several cases share a path, so the loop relies on a later `on()` taking the place of the
  // earlier script for that path.
  for (const auto& c : cases) {
    peer_->on(c.path, answer(200, c.reply, json_type));
    // The model is passed to all the actions, including those whose path has no model in it; there
    // it must do no harm.
    const auto result = manage(c.action, json::Object{{"model", "m"}});
    if (c.passes) {
      // The reply is cut to 200 characters in the message because the largest ones, with 10,000
      // offers of 50 characters, run to about half a megabyte.
      ASSERT_TRUE(result) << c.action << " " << c.reply.substr(0, 200) << ": " << result.error().code;
      // Compares the whole document, so a reply that passes must come back with nothing dropped,
      // added or converted.
      EXPECT_EQ(*result, json::parse_value(c.reply).value()) << c.action;
    } else {
      // No HTTP status goes with this error: the server answered 200 and the refusal is the
      // backend's own. An error sent by the server carries its status, as the next test shows.
      EXPECT_EQ(result.error(), (ChatError{"SERVER_INCOMPATIBLE", std::nullopt})) << c.action << " " << c.reply.substr(0, 200);
    }
  }
}

TEST_F(ManagementTest, ServerErrorsComeBackWithTheirStatus) {
  peer_->on("/api/v1/status", answer(403, R"({"error":{"code":"ACCESS_DENIED"}})", json_type));
  EXPECT_EQ(manage("status").error(), (ChatError{"ACCESS_DENIED", 403}));
}

TEST_F(ManagementTest, ComponentIdsAreCheckedBeforeAnyRequest) {
  // Only this path gets a script of its own, so NOT_INSTALLED proves that the 160-character id
  // arrived uncut. The other well-formed id meets no script for its path and gets NOT_FOUND.
  peer_->on("/api/v1/models/" + std::string(160, 'a') + "/profile", answer(404, R"({"error":{"code":"NOT_INSTALLED"}})"));
  struct Case {
    std::string id;
    std::string code;
  };
  // 160 characters pass and 161 do not. Letters of both cases, digits, `.`, `_` and `-` are
  // accepted, yet `.` and `..` alone are refused, as they would be read as relative steps in a
  // path. The byte pair C3 A9 is a UTF-8 letter outside ASCII, and `a/b` would add a path segment.
  const std::vector<Case> cases{{std::string(160, 'a'), "NOT_INSTALLED"},
                                {"Mix.of_ids-09", "NOT_FOUND"},
                                {std::string(161, 'a'), "INVALID_COMPONENT_ID"},
                                {".", "INVALID_COMPONENT_ID"},
                                {"..", "INVALID_COMPONENT_ID"},
                                {"", "INVALID_COMPONENT_ID"},
                                {"mod\xC3\xA9l", "INVALID_COMPONENT_ID"},
                                {"a/b", "INVALID_COMPONENT_ID"}};
  // Connecting in `SetUp` may already have left requests in the log, so the test counts the
  // difference from here on.
  const std::size_t before = peer_->requests().size();
  std::size_t sent = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(manage("profile", json::Object{{"model", c.id}})), c.code) << c.id;
    // Ends at 2, for the two ids that are well formed; the six others must not add a request.
    if (c.code != "INVALID_COMPONENT_ID") ++sent;
  }
  EXPECT_EQ(peer_->requests().size() - before, sent);
  // A model that is missing or not text is a fault of the request, so it gets INVALID_ACTION and
  // not the code for a badly formed id.
  EXPECT_EQ(code_of(manage("profile", json::Object{{"model", 7}})), "INVALID_ACTION");
  EXPECT_EQ(code_of(manage("profile")), "INVALID_ACTION");
}

TEST_F(ManagementTest, AnEngineArgumentIsAQueryOnlyWhenItIsText) {
  peer_->on("/api/v1/models/m/backends", answer(200, R"({"backends":[]})", json_type));
  // The number is dropped and the call goes on without an engine; `seen[0]` below has no query.
  ASSERT_TRUE(manage("backends", json::Object{{"model", "m"}, {"engine", 7}}));
  ASSERT_TRUE(manage("backends", json::Object{{"model", "m"}, {"engine", "eng-1"}}));
  // Once the engine is text it is held to the same rule as a component id, and a bad one stops the
  // call before it is sent, hence two requests and not three.
  EXPECT_EQ(code_of(manage("backends", json::Object{{"model", "m"}, {"engine", "a/b"}})), "INVALID_COMPONENT_ID");
  const auto seen = peer_->requests_for("/api/v1/models/m/backends");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/v1/models/m/backends");
  EXPECT_EQ(seen[1].target, "/api/v1/models/m/backends?engine=eng-1");

  peer_->on("/api/v1/installations/preview", answer(200, R"({"can_install":true,"extra":[1]})", json_type));
  // The same rule for a body: an engine that is not text is left out of the JSON, not sent as null
  // or as 7.
  auto plan = manage("preview", json::Object{{"offer", "o"}, {"engine", 7}});
  ASSERT_TRUE(plan) << plan.error().code;
  // `extra` is no member the test expects anyone to know, and it still comes back with the plan.
  EXPECT_EQ(*plan, json::parse_value(R"({"can_install":true,"extra":[1]})").value());
  EXPECT_EQ(peer_->requests_for("/api/v1/installations/preview").at(0).body, R"({"offer":"o"})");
}

// A login reply with these token and CSRF texts, expiring at `expires_at`.
test_support::Script login_reply(const std::string& token, const std::string& csrf, std::int64_t expires_at) {
  // `expires_at` is in Unix seconds; callers build it from `now_unix_seconds()` or give a small
  // number for a time long past.
  return answer(200,
                json::write_compact(json::Value(json::Object{{"csrf", csrf}, {"token", token}, {"expires_at", expires_at}})),
                json_type);
}

// Follows one session through its whole life, so the steps depend on their order: log in, send
// requests with the session, fail to replace it six times, then log out.
TEST_F(ManagementTest, LoginKeepsTheSessionInTheBackendAndAdministratorModeSendsIt) {
  // One hour ahead, so the session stays active for the length of the test.
  const std::int64_t later = static_cast<std::int64_t>(now_unix_seconds()) + 3600;
  // 256 characters is the longest token accepted; the 257 further down is refused.
  const std::string token(256, 't');
  peer_->on("/api/v1/security/login", login_reply(token, "csrf-1", later));
  auto login = manage("login", json::Object{{"username", "admin"}, {"password", "secret"}});
  ASSERT_TRUE(login) << login.error().code;
  // The caller learns only that the session is active and when it ends. The token and the CSRF
  // text do not appear in the answer.
  EXPECT_EQ(*login, (json::Value(json::Object{{"active", true}, {"expires_at", later}})));
  const auto sent = peer_->requests_for("/api/v1/security/login").at(0);
  EXPECT_EQ(sent.body, R"({"username":"admin","password":"secret"})");
  // The login request carries neither the client key, although the connection has one, nor a
  // cookie.
  EXPECT_FALSE(sent.header("Authorization"));
  EXPECT_FALSE(sent.header("Cookie"));
  EXPECT_EQ(manage("admin_state").value(), (json::Value(json::Object{{"active", true}})));

  peer_->on("/api/v1/status", answer(200, "{}", json_type));
  peer_->on("/api/v1/catalog/refresh", answer(200, R"({"catalog":{"offers":[]}})", json_type));
  peer_->on("/health", answer(200, R"({"status":"ok"})", json_type));
  ASSERT_TRUE(manage("status", nullptr, {{"use_admin", true}}));
  // Only the boolean true switches to the session. The text "true" counts as not set, so this
  // request goes out with the client key, as `status[1]` shows.
  ASSERT_TRUE(manage("status", nullptr, {{"use_admin", "true"}}));
  ASSERT_TRUE(manage("refresh_catalog", nullptr, {{"use_admin", true}}));
  ASSERT_TRUE(manage("health", nullptr, {{"use_admin", true}}));
  const auto status = peer_->requests_for("/api/v1/status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].header("Cookie"), "tavrin_session=" + token);
  EXPECT_FALSE(status[0].header("Authorization"));
  // The CSRF text accompanies requests that change something: the status read goes without it, the
  // refresh POST below carries it.
  EXPECT_FALSE(status[0].header("X-CSRF-Token"));
  EXPECT_EQ(status[1].header("Authorization"), "Bearer " + key_);
  EXPECT_FALSE(status[1].header("Cookie"));
  const auto refresh = peer_->requests_for("/api/v1/catalog/refresh").at(0);
  EXPECT_EQ(refresh.method, "POST");
  EXPECT_EQ(refresh.body, "{}");
  EXPECT_EQ(refresh.header("X-CSRF-Token"), "csrf-1");
  // Health is asked with the client key even when `use_admin` is true.
  EXPECT_EQ(peer_->requests_for("/health").at(0).header("Authorization"), "Bearer " + key_);

  // Malformed replies keep the session that was there.
  for (const auto& [bad_token, bad_csrf, expires] :
       std::vector<std::tuple<std::string, std::string, std::int64_t>>{{std::string(257, 't'), "c", later},
                                                                        {"a+b", "c", later},
                                                                        {"", "c", later},
                                                                        {"t", "c d", later},
                                                                        {"t", "c", -1}}) {
    // Each reply breaks one rule: a token one character too long, a `+` in the token, an empty
    // token, a space in the CSRF text, a negative expiry.
    peer_->on("/api/v1/security/login", login_reply(bad_token, bad_csrf, expires));
    EXPECT_EQ(code_of(manage("login", json::Object{{"username", "admin"}, {"password", "x"}})),
              "INVALID_SERVER_RESPONSE")
        << bad_token << " " << bad_csrf;
  }
  peer_->on("/api/v1/security/login", answer(401, R"({"error":{"code":"INVALID_CREDENTIALS"}})", json_type));
  // A login the server refuses leaves the earlier session alone too.
  EXPECT_EQ(manage("login", json::Object{{"username", "admin"}, {"password", "x"}}).error(),
            (ChatError{"INVALID_CREDENTIALS", 401}));
  // After five malformed replies and one 401, the cookie must still hold the first token.
  ASSERT_TRUE(manage("status", nullptr, {{"use_admin", true}}));
  EXPECT_EQ(peer_->requests_for("/api/v1/status").back().header("Cookie"), "tavrin_session=" + token);

  // Logout sends the session and drops it.
  peer_->on("/api/v1/security/logout", answer(200, R"({"logged_out":true})", json_type));
  // Logout needs the session for its own request, so the cookie and the CSRF text are sent first
  // and dropped afterwards.
  EXPECT_EQ(manage("logout").value(), (json::Value(json::Object{{"active", false}})));
  const auto logout = peer_->requests_for("/api/v1/security/logout").at(0);
  EXPECT_EQ(logout.header("Cookie"), "tavrin_session=" + token);
  EXPECT_EQ(logout.header("X-CSRF-Token"), "csrf-1");
  EXPECT_EQ(manage("admin_state").value(), (json::Value(json::Object{{"active", false}})));
  ASSERT_TRUE(manage("status", nullptr, {{"use_admin", true}}));
  // With `use_admin` set and no session left, the request goes out with no credentials at all. It
  // does not fall back to the client key.
  EXPECT_FALSE(peer_->requests_for("/api/v1/status").back().header("Cookie"));
  EXPECT_FALSE(peer_->requests_for("/api/v1/status").back().header("Authorization"));
}

TEST_F(ManagementTest, LoginArgumentsAndReplySizeAreBounded) {
  // One character past 1024. Each of the two fields is tried with it in turn while the other is
  // empty, so either one alone is enough for the refusal.
  const std::string long_text(1025, 'x');
  EXPECT_EQ(code_of(manage("login", json::Object{{"username", long_text}, {"password", ""}})), "INVALID_CREDENTIALS");
  EXPECT_EQ(code_of(manage("login", json::Object{{"username", ""}, {"password", long_text}})), "INVALID_CREDENTIALS");
  EXPECT_EQ(code_of(manage("login", json::Object{{"username", "a"}})), "INVALID_ACTION");
  // All three refusals above were made before anything was sent.
  EXPECT_EQ(requests_to("/api/v1/security/login"), 0u);
  // The reply is a well-formed login but for its padding of 8,200 characters, so its size is the
  // only ground for refusing it.
  peer_->on("/api/v1/security/login",
            answer(200, R"({"csrf":"c","token":"t","expires_at":9999999999,"pad":")" + std::string(8200, 'p') + "\"}",
                   json_type));
  EXPECT_EQ(code_of(manage("login", json::Object{{"username", "a"}, {"password", "b"}})), "SERVER_RESPONSE_TOO_LARGE");
  // A session that has already expired is kept but not active.
  peer_->on("/api/v1/security/login", login_reply("t", "c", 1000));
  // The expiry of 1000 lies in 1970. The login itself succeeds, and it is `admin_state` that
  // compares the expiry with the clock.
  ASSERT_TRUE(manage("login", json::Object{{"username", "a"}, {"password", "b"}}));
  EXPECT_EQ(manage("admin_state").value(), (json::Value(json::Object{{"active", false}})));
}

TEST_F(ManagementTest, LogoutAgainstAnUnreachableServerStillEndsTheSession) {
  peer_->on("/api/v1/security/login", login_reply("t", "c", static_cast<std::int64_t>(now_unix_seconds()) + 3600));
  ASSERT_TRUE(manage("login", json::Object{{"username", "a"}, {"password", "b"}}));
  // Destroys the scripted server, so nothing after this line may use `peer_`.
  peer_.reset();
  // The failure is reported to the caller, but the session is gone all the same, so a server that
  // cannot be reached does not leave administrator mode on.
  EXPECT_EQ(code_of(manage("logout")), "SERVER_UNREACHABLE");
  EXPECT_EQ(manage("admin_state").value(), (json::Value(json::Object{{"active", false}})));
}

// Saving settings reads the server's document and then writes it back to the same path, so one
// handler has to answer both methods and the tests tell them apart by `puts()`.
class ServerSettingsTest : public ManagementTest {
 protected:
  // The handler copies `text` because it runs after this call has returned, when the argument may
  // be gone. Calling this again changes what later reads see.
  void serve_settings(const std::string& text) {
    peer_->on("/api/v1/settings", [text](const ScriptedRequest& request, ScriptedReply& reply) {
      const std::string body = request.method == "PUT" ? R"({"settings":"saved"})" : text;
      reply.head(200, json_type, body.size());
      reply.send(body);
    });
  }
  // Returns the writes in the order they arrived, from the whole test and not just since the last
  // `serve_settings()`; later checks therefore look at `back()`.
  std::vector<ScriptedRequest> puts() const {
    std::vector<ScriptedRequest> found;
    for (auto& request : peer_->requests_for("/api/v1/settings"))
      if (request.method == "PUT") found.push_back(request);
    return found;
  }
};

// The bodies are compared as text, so a member that moved, or an unknown one such as `queue` or
// `z` that got lost, fails the test.
TEST_F(ServerSettingsTest, OnlyTheTwoMembersChangeInTheirPlaces) {
  serve_settings(R"({"name":"s","revision":4,"idle_timeout_seconds":300,"queue":{"max":3},"diagnostic_logs":false,"z":[1]})");
  auto saved = manage("save_server_settings",
                      json::Object{{"revision", 4}, {"idle_timeout_seconds", 10}, {"diagnostic_logs", true}},
                      {{"use_admin", true}});
  ASSERT_TRUE(saved) << saved.error().code;
  EXPECT_EQ(*saved, json::parse_value(R"({"settings":"saved"})").value());
  ASSERT_EQ(puts().size(), 1u);
  EXPECT_EQ(puts()[0].body,
            R"({"name":"s","revision":4,"idle_timeout_seconds":10,"queue":{"max":3},"diagnostic_logs":true,"z":[1]})");
  // Members the server left out are added at the end; null reads as nothing.
  serve_settings(R"({"revision":"r"})");
  // The revision need not be a number. It is compared with the server's as a JSON value, and "r"
  // matches "r".
  ASSERT_TRUE(manage("save_server_settings",
                     json::Object{{"revision", "r"}, {"idle_timeout_seconds", 0}, {"diagnostic_logs", false}}));
  EXPECT_EQ(puts().back().body, R"({"revision":"r","idle_timeout_seconds":0,"diagnostic_logs":false})");
  serve_settings("null");
  // Neither side has a revision here, which counts as a match, and none is added to the body.
  // 86,400 is the highest timeout accepted, and 0 passed just above.
  ASSERT_TRUE(manage("save_server_settings", json::Object{{"idle_timeout_seconds", 86'400}, {"diagnostic_logs", false}}));
  EXPECT_EQ(puts().back().body, R"({"idle_timeout_seconds":86400,"diagnostic_logs":false})");
}

TEST_F(ServerSettingsTest, ConflictsBadValuesAndOddRepliesSendNoPut) {
  serve_settings(R"({"revision":4,"idle_timeout_seconds":300,"diagnostic_logs":false})");
  struct Case {
    // A null `idle` means that the argument is left out, not sent as null; the loop below sees to
    // that.
    json::Value revision, idle, logs;
    std::string code;
  };
  // The server holds revision 4. Not only 3 but also 4.0 and null conflict, since the comparison
  // is by type and value. For the timeout, 10 passes in the other test and 5 does not, so small
  // values other than 0 are refused; 86,401 is one past the top.
  const std::vector<Case> cases{{3, 10, true, "SETTINGS_REVISION_CONFLICT"},
                                {4.0, 10, true, "SETTINGS_REVISION_CONFLICT"},
                                {nullptr, 10, true, "SETTINGS_REVISION_CONFLICT"},
                                {4, 5, true, "INVALID_PREFERENCES"},
                                {4, 86'401, true, "INVALID_PREFERENCES"},
                                {4, -1, true, "INVALID_PREFERENCES"},
                                {4, 10.5, true, "INVALID_PREFERENCES"},
                                {4, 10, "true", "INVALID_PREFERENCES"},
                                {4, nullptr, true, "INVALID_PREFERENCES"}};
  for (const auto& c : cases) {
    json::Object args{{"revision", c.revision}, {"diagnostic_logs", c.logs}};
    if (!c.idle.is_null()) args["idle_timeout_seconds"] = c.idle;
    EXPECT_EQ(code_of(manage("save_server_settings", args)), c.code) << json::write_compact(json::Value(args));
  }
  // An object inside an array is not unwrapped: the settings document itself has to be an object.
  serve_settings(R"([{"revision":4}])");
  EXPECT_EQ(code_of(manage("save_server_settings",
                           json::Object{{"revision", 4}, {"idle_timeout_seconds", 10}, {"diagnostic_logs", true}})),
            "SERVER_INCOMPATIBLE");
  // Covers the nine cases and the array reply together.
  EXPECT_TRUE(puts().empty());
  peer_->on("/api/v1/settings", answer(401, R"({"error":{"code":"ACCESS_DENIED"}})", json_type));
  // The arguments are empty and would be refused themselves, yet the server's 401 comes back: the
  // settings are read before the arguments are judged.
  EXPECT_EQ(manage("save_server_settings", json::Object{}).error(), (ChatError{"ACCESS_DENIED", 401}));
}

TEST_F(ManagementTest, ProfileAndRemovalGoOutAsGivenAndAnswerUnchecked) {
  peer_->on("/api/v1/models/m/profile", answer(200, R"({"applies_to":"new_jobs"})", json_type));
  peer_->on("/api/v1/installed/m", answer(200, R"({"removed":true})", json_type));
  // Holds a null, a list and a member of no known meaning. The PUT body must equal this text
  // exactly, so nothing may be checked away, reordered or filled in.
  const std::string profile = R"({"revision":2,"engine":"e","z":null,"a":[1,2]})";
  auto saved = manage("save_profile", json::Object{{"model", "m"}, {"profile", json::parse_value(profile).value()}},
                      {{"use_admin", true}});
  ASSERT_TRUE(saved) << saved.error().code;
  EXPECT_EQ(*saved, json::parse_value(R"({"applies_to":"new_jobs"})").value());
  const auto put = peer_->requests_for("/api/v1/models/m/profile").at(0);
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.body, profile);
  EXPECT_EQ(manage("remove_model", json::Object{{"model", "m"}}).value(),
            json::parse_value(R"({"removed":true})").value());
  EXPECT_EQ(peer_->requests_for("/api/v1/installed/m").at(0).method, "DELETE");

  // The text alone fills the limit, and `{"engine":""}` around it adds 13 bytes, so the written
  // profile is too large.
  const json::Object big{{"engine", std::string(max_profile_bytes, 'e')}};
  EXPECT_EQ(code_of(manage("save_profile", json::Object{{"model", "m"}, {"profile", big}})), "INVALID_PROFILE");
  // `"{}"` is text that looks like an object; it is not parsed and is refused.
  EXPECT_EQ(code_of(manage("save_profile", json::Object{{"model", "m"}, {"profile", "{}"}})), "INVALID_PROFILE");
  EXPECT_EQ(code_of(manage("save_profile", json::Object{{"model", "m/x"}, {"profile", json::Object{}}})),
            "INVALID_COMPONENT_ID");
  // Only the first save reached the server; the refused ones sent nothing to this path.
  EXPECT_EQ(requests_to("/api/v1/models/m/profile"), 1u);
}

TEST_F(ManagementTest, DiscoveryIsStoredOnlyForTheCurrentConnectionWithoutATicket) {
  auto found = manage("discovery", nullptr, {{"use_admin", true}});
  ASSERT_TRUE(found) << found.error().code;
  EXPECT_EQ(found->at("connection_id"), json::Value(connection_id()));
  EXPECT_EQ(found->at("connected"), true);
  EXPECT_EQ(backend_->discovery_copy(), *found);

  // The test of the other origin comes before the stored copy is cleared, so that nothing it does
  // can be mistaken for the result of the discovery below.
  const std::string ticket = test_other_origin();
  {
    // The copy is shared with the backend's own work, so it is changed under its mutex. Starting
    // from null makes a wrongly stored result visible.
    std::lock_guard lock(backend_->discovery_mutex);
    backend_->discovery = nullptr;
  }
  // `manage()` still sends the current connection's id, so the ticket alone makes the difference:
  // the discovery succeeds but is not stored.
  auto tested = manage("discovery", nullptr, {{"ticket", ticket}});
  ASSERT_TRUE(tested) << tested.error().code;
  EXPECT_TRUE(backend_->discovery_copy().is_null());
}

// Lets several probes run at once: answers are held back, probes are started without waiting for
// them, and the backend's own table shows when they have taken or left their places.
class ManagementProbeTest : public ManagementTest {
 protected:
  // Answers stall until the peer goes.
  void stall_answers() {
    peer_->on("/v1/responses", [](const ScriptedRequest&, ScriptedReply& reply) { reply.pause(60s); });
  }
  // Unlike `manage()`, returns at once with a future. The coroutine runs on `io_`, which another
  // thread must be running, because the tests block while they wait.
  std::future<ChatResult<json::Value>> start_probe(const std::string& request_id) {
    json::Object request{{"op", "management"},
                         {"action", "probe"},
                         {"connection_id", connection_id()},
                         {"args", json::Object{{"model", "m"}, {"text", "Say hi"}, {"request_id", request_id}}}};
    return boost::asio::co_spawn(io_, run_application_op(backend_, json::Value(std::move(request))),
                                 boost::asio::use_future);
  }
  // Polls for up to 1000 times 10 ms, about ten seconds, then makes one last check that fails the
  // test. It waits for the exact number, so it serves for probes starting and for probes ending.
  // The assertion leaves only this function, so callers wrap it in `ASSERT_NO_FATAL_FAILURE`.
  void wait_for_probes(std::size_t count) {
    for (int i = 0; i < 1000; ++i) {
      {
        // The inner block releases the mutex before the sleep; held across it, it would keep the
        // probes from being added or removed.
        std::lock_guard lock(backend_->probes_mutex);
        if (backend_->probes.size() == count) return;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(backend_->probes_mutex);
    ASSERT_EQ(backend_->probes.size(), count);
  }
};

TEST_F(ManagementProbeTest, AProbeAnswersTheServersReply) {
  auto probe = manage("probe", json::Object{{"model", "m"}, {"text", "Say hi"}, {"request_id", new_uuid_v4()}});
  ASSERT_TRUE(probe) << probe.error().code;
  EXPECT_EQ(probe->at("text"), "Hello world");
  EXPECT_EQ(probe->at("status"), "completed");
  EXPECT_EQ(probe->at("input_tokens"), 12);
  // The place is already free when the answer arrives, not some time later.
  EXPECT_TRUE(no_probes_running(*backend_));
}

TEST_F(ManagementProbeTest, BadIdsAndEmptyTextsAreRefused) {
  // 32 hex digits without hyphens, in mixed case. This form, the one in braces and the `urn:uuid:`
  // one are accepted along with the usual form.
  const std::string simple = "0123456789abcdef0123456789ABCDEF";
  for (const auto& [id, text, code] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"not-a-uuid", "hi", "INVALID_TEST_REQUEST"},
           {new_uuid_v4(), " \n\t\r\n ", "INVALID_TEST_REQUEST"},
           {new_uuid_v4(), std::string(max_probe_text_bytes + 1, 'x'), "INVALID_TEST_REQUEST"},
           {simple, "hi", "OK"},
           {"{" + new_uuid_v4() + "}", "hi", "OK"},
           {"urn:uuid:" + new_uuid_v4(), "hi", "OK"}}) {
    EXPECT_EQ(code_of(manage("probe", json::Object{{"model", "m"}, {"text", text}, {"request_id", id}})), code) << id;
  }
  // Stopping a probe that is not running is no error and answers null, so a stop that comes too
  // late does no harm. Only a missing id is refused.
  EXPECT_EQ(manage("stop_probe", json::Object{{"request_id", "unknown"}}).value(), json::Value(nullptr));
  EXPECT_EQ(code_of(manage("stop_probe")), "INVALID_ACTION");
}

// Four places exist. The test fills them, is refused a fifth, frees one, and then checks that an
// id in use is refused even with a place free.
TEST_F(ManagementProbeTest, AFifthProbeWaitsForAPlaceAndAStoppedProbeFreesIts) {
  stall_answers();
  std::vector<std::string> ids;
  std::vector<std::future<ChatResult<json::Value>>> running;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(new_uuid_v4());
    running.push_back(start_probe(ids.back()));
  }
  // A started probe takes its place only once its coroutine runs. Without this wait the fifth
  // could get in before the fourth.
  ASSERT_NO_FATAL_FAILURE(wait_for_probes(4));
  EXPECT_EQ(code_of(manage("probe", json::Object{{"model", "m"}, {"text", "hi"}, {"request_id", new_uuid_v4()}})),
            "ACTIVE_CHAT_LIMIT");
  EXPECT_EQ(manage("stop_probe", json::Object{{"request_id", ids[0]}}).value(), json::Value(nullptr));
  EXPECT_EQ(code_of(running[0].get()), "REQUEST_CANCELLED");
  // Makes sure that one place is free, so the refusal that follows comes from the repeated id and
  // not from the limit, although both give the same code.
  ASSERT_NO_FATAL_FAILURE(wait_for_probes(3));
  // The same id while it runs is refused too.
  EXPECT_EQ(code_of(manage("probe", json::Object{{"model", "m"}, {"text", "hi"}, {"request_id", ids[1]}})),
            "ACTIVE_CHAT_LIMIT");
  // Starts at 1 because the first probe has been stopped and its future already read; `get()` may
  // be called only once.
  for (std::size_t i = 1; i < ids.size(); ++i) manage("stop_probe", json::Object{{"request_id", ids[i]}});
  for (std::size_t i = 1; i < running.size(); ++i) EXPECT_EQ(code_of(running[i].get()), "REQUEST_CANCELLED");
  EXPECT_TRUE(no_probes_running(*backend_));

  // No probe is running by now, so the refusal can come only from this flag.
  backend_->closing = true;
  EXPECT_EQ(code_of(manage("probe", json::Object{{"model", "m"}, {"text", "hi"}, {"request_id", new_uuid_v4()}})),
            "APP_CLOSING");
  backend_->closing = false;
}

}  // namespace
}  // namespace tavrin::chat::testing

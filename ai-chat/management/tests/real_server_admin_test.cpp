// Administration of the built server with an administrator password: a data
// directory laid out by tavrin-server-fixture (the stand-in engine, model
// "m1", one inference key), the session's life, the read actions' checks on
// the real replies, and the settings change.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "ai-chat/management/tests/management_fixture.hpp"
#include "ai-server/tests/server_process.hpp"
#include "test-support/catalog_fixtures.hpp"
#include "test-support/fake_https_service.hpp"
#include "test-support/test_ca.hpp"
#include "test-support/zip_fixture.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::chat::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both the PUT that sets the password and each successful login send this value, so the two stay
// in step.
const std::string password = "admin-password-1";

// Tests call start_server(), then open_backend(), then connect_and_set_password(): the last needs
// the url_ and key_ that the first fills in and the backend the second opens. The calls that hold
// ASSERT macros are wrapped in ASSERT_NO_FATAL_FAILURE, because a fatal failure only returns from
// the helper and the test body would otherwise carry on.
class RealServerAdminTest : public BackendHarness {
 protected:
  // The harness is torn down while the server still runs, then the server is ended, and its data
  // directory goes last, once no process is using it. server_ is null here when the start failed
  // or the test ended the server itself.
  void TearDown() override {
    BackendHarness::TearDown();
    if (server_) {
      server_->signal(SIGTERM);
      server_->wait(30s);
      server_.reset();
    }
    // The path is still empty when a test fails before start_server() runs.
    if (!server_data_.empty()) fs::remove_all(server_data_);
  }

  // `scenario` is the stand-in's; with GPU runtimes its CUDA and Vulkan
  // backends are available.
  void start_server(const std::string& scenario = "{}", bool gpu_runtimes = false,
                    std::vector<std::string> environment = {}) {
    // Stored in the member before anything can fail, so TearDown() removes the folder even when a
    // later assertion returns early.
    server_data_ = tavrin::testing::temp_folder("chat-admin-server");
    const std::string command = std::string(TAVRIN_SERVER_FIXTURE) + " --data-dir " + server_data_.string() +
                                " --engine " + TAVRIN_STANDIN_ENGINE + " --model m1 --capability text" +
                                (gpu_runtimes ? " --gpu-runtimes yes" : "");
    // The fixture lays out the directory and prints the inference key as its first line of output,
    // which is the one line read here.
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {};
    // The result is kept and not asserted at once: pclose() has to run first to reap the child,
    // and a bad exit status explains more than a missing line.
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ASSERT_EQ(::pclose(pipe), 0) << "the fixture failed";
    ASSERT_TRUE(read);
    key_ = line;
    while (!key_.empty() && (key_.back() == '\n' || key_.back() == '\r')) key_.pop_back();
    // Written before the launch, so the scenario is in place for whatever the server starts.
    tavrin::testing::write_file(server_data_ / "engines" / "standin" / "runtime" / "standin-scenario.json", scenario);
    // A port that free_port() found may be taken by another process before the server binds it.
    // Only that failure, seen as PORT_UNAVAILABLE in the error output, is tried again, up to three
    // launches in all; any other one ends the test with the server's own text.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const unsigned short port = tavrin::testing::free_port();
      server_ = std::make_unique<tavrin::testing::ServerProcess>(
          std::vector<std::string>{"--data-dir", server_data_.string(), "--port", std::to_string(port)},
          tavrin::testing::test_server_launch(environment));
      const auto ready = server_->read_line(60s);
      // The whole line is compared, so a server that reports another port or transport counts as
      // not ready.
      if (ready == "SERVER_READY port=" + std::to_string(port) + " transport=http") {
        url_ = "http://127.0.0.1:" + std::to_string(port);
        return;
      }
      // The text is copied out before reset() destroys the process object it comes from.
      const std::string error = server_->stderr_text();
      server_.reset();
      ASSERT_NE(error.find("PORT_UNAVAILABLE"), std::string::npos) << error;
    }
    FAIL() << "no free port could be bound";
  }

  // Blocks the calling thread until the coroutine ends, so another thread must be running io_;
  // called from that thread it would wait for itself.
  ChatResult<json::Value> run(boost::asio::awaitable<ChatResult<json::Value>> awaitable) {
    return boost::asio::co_spawn(io_, std::move(awaitable), boost::asio::use_future).get();
  }

  // Connects with the inference key, then sets the administrator password
  // while the server still has none.
  void connect_and_set_password() {
    // The key is pasted into the JSON text without escaping, so it must hold no quote or
    // backslash.
    auto tested = op(R"({"op":"test_connection","url":")" + url_ + R"(","key":")" + key_ + "\"}");
    ASSERT_TRUE(tested) << tested.error().code;
    // Testing a connection only yields a ticket; saving that ticket is what makes it the current
    // connection, which current_client() below relies on.
    auto saved = op(R"({"op":"save_connection","ticket":")" + std::string(tested->at("ticket").as_string()) + "\"}");
    ASSERT_TRUE(saved) << saved.error().code;
    const auto client = backend_->current_client();
    // The password change has to name the security revision it is based on, so that revision is
    // read first.
    auto security = run(execute_capped_request(*client, "GET", "/api/v1/security", std::nullopt, false));
    ASSERT_TRUE(security) << security.error().code;
    json::Object body;
    body["revision"] = security->at("revision");
    body["enabled"] = true;
    body["username"] = "admin";
    body["password"] = password;
    auto set = run(execute_capped_request(*client, "PUT", "/api/v1/security/password", json::Value(body), false));
    ASSERT_TRUE(set) << set.error().code;
    ASSERT_EQ(set->at("admin_password_enabled"), true);
  }

  // Sends a management action over the current connection in administrator mode. current_client()
  // is dereferenced, so a connection must have been saved before.
  ChatResult<json::Value> manage(const std::string& action, json::Value args = nullptr, json::Object extra = {}) {
    json::Object request{{"op", "management"},
                         {"action", action},
                         {"connection_id", backend_->current_client()->connection.id},
                         {"use_admin", true}};
    // A null args leaves the member out of the request altogether instead of sending null.
    if (!args.is_null()) request["args"] = std::move(args);
    // Applied last, so extra can replace a member set above as well as add one: {"use_admin",
    // "true"} overwrites the boolean with a string.
    for (auto& member : extra) request[member.key()] = member.value();
    return op(json::write_compact(json::Value(std::move(request))));
  }

  fs::path server_data_;
  std::string key_;
  std::string url_;
  std::unique_ptr<tavrin::testing::ServerProcess> server_;
};

TEST_F(RealServerAdminTest, TheSessionOpensServesTheReadActionsAndCloses) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  open_backend();
  ASSERT_NO_FATAL_FAILURE(connect_and_set_password());

  // The password is set but nobody has logged in: administrator mode without a session is refused
  // with 401.
  EXPECT_EQ(manage("status").error(), (ChatError{"ACCESS_DENIED", 401}));
  EXPECT_EQ(manage("login", json::Object{{"username", "admin"}, {"password", "wrong-password"}}).error(),
            (ChatError{"INVALID_CREDENTIALS", 401}));
  auto login = manage("login", json::Object{{"username", "admin"}, {"password", password}});
  ASSERT_TRUE(login) << login.error().code;
  // Exactly two members, active and expires_at, so anything more, such as a session token, would
  // fail here.
  ASSERT_EQ(login->as_object().size(), 2u);
  EXPECT_EQ(login->at("active"), true);
  const auto expires_at = login->at("expires_at").to_number<std::uint64_t>();
  // The session lasts at most 28,800 seconds, which is eight hours. The clock is read after the
  // login, so the upper bound holds even if time passed in between; the lower bound leaves 800
  // seconds of slack.
  EXPECT_GT(expires_at, now_unix_seconds() + 28'000);
  EXPECT_LE(expires_at, now_unix_seconds() + 28'800);
  EXPECT_EQ(manage("admin_state").value(), (json::Value(json::Object{{"active", true}})));

  for (const std::string action : {"health", "status", "hardware", "settings", "installed"}) {
    auto reply = manage(action);
    EXPECT_TRUE(reply) << action << ": " << code_of(reply);
  }
  auto profile = manage("profile", json::Object{{"model", "m1"}});
  ASSERT_TRUE(profile) << profile.error().code;
  EXPECT_EQ(profile->at("profile").at("engine"), "standin");
  auto installed = manage("installed");
  ASSERT_TRUE(installed);
  bool listed = false;
  for (const auto& offer : installed->at("data").as_array()) listed = listed || offer.at("id") == "m1";
  EXPECT_TRUE(listed);
  auto backends = manage("backends", json::Object{{"model", "m1"}});
  EXPECT_TRUE(backends) << code_of(backends);
  auto catalog = manage("catalog");
  // No catalog service is set up for this test, so the action may fail. What must not happen is
  // that the server's reply is taken for an incompatible one.
  EXPECT_TRUE(catalog || catalog.error().code != "SERVER_INCOMPATIBLE") << code_of(catalog);

  // A string "true" is no administrator mode: the inference key goes out.
  EXPECT_EQ(manage("status", nullptr, {{"use_admin", "true"}}).error(), (ChatError{"ACCESS_DENIED", 403}));

  EXPECT_EQ(manage("logout").value(), (json::Value(json::Object{{"active", false}})));
  EXPECT_EQ(manage("admin_state").value(), (json::Value(json::Object{{"active", false}})));
  EXPECT_EQ(manage("status").error(), (ChatError{"ACCESS_DENIED", 401}));

  // With the server gone, logout fails and the session is gone all the same.
  ASSERT_TRUE(manage("login", json::Object{{"username", "admin"}, {"password", password}}));
  // The server is ended by the test itself and must exit with 0. Resetting the pointer keeps
  // TearDown() from signalling it a second time.
  server_->signal(SIGTERM);
  ASSERT_EQ(server_->wait(30s), 0);
  server_.reset();
  EXPECT_EQ(code_of(manage("logout")), "SERVER_UNREACHABLE");
  EXPECT_EQ(manage("admin_state").value(), (json::Value(json::Object{{"active", false}})));
}

TEST_F(RealServerAdminTest, TheSettingsChangeKeepsEveryOtherSetting) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  open_backend();
  ASSERT_NO_FATAL_FAILURE(connect_and_set_password());
  ASSERT_TRUE(manage("login", json::Object{{"username", "admin"}, {"password", password}}));
  auto before = manage("settings");
  ASSERT_TRUE(before) << before.error().code;
  const json::Value revision = before->at("revision");
  const bool logs = before->at("diagnostic_logs").as_bool();

  // One past the current revision, so if the server is at 3 this sends 4, a revision it does not
  // hold.
  json::Value stale = revision.to_number<std::uint64_t>() + 1;
  EXPECT_EQ(code_of(manage("save_server_settings",
                           json::Object{{"revision", stale}, {"idle_timeout_seconds", 600}, {"diagnostic_logs", !logs}})),
            "SETTINGS_REVISION_CONFLICT");
  // One value too small and one too large, 86,400 being the seconds of a day. Both go with the
  // right revision, so the range is the only reason to refuse them.
  for (const int bad : {5, 86'401})
    EXPECT_EQ(code_of(manage("save_server_settings",
                             json::Object{{"revision", revision}, {"idle_timeout_seconds", bad}, {"diagnostic_logs", logs}})),
              "INVALID_PREFERENCES");
  // The revision read at the start is still accepted, which shows that the refused attempts
  // changed nothing.
  auto saved = manage("save_server_settings",
                      json::Object{{"revision", revision}, {"idle_timeout_seconds", 600}, {"diagnostic_logs", !logs}});
  ASSERT_TRUE(saved) << saved.error().code;
  auto after = manage("settings");
  ASSERT_TRUE(after);
  // Starts from the full settings read before and replaces only the two changed members and the
  // revision, so a setting that was lost, added or altered on the way breaks the comparison.
  json::Object expected = before->as_object();
  expected["idle_timeout_seconds"] = 600;
  expected["diagnostic_logs"] = !logs;
  expected["revision"] = after->at("revision");
  EXPECT_EQ(*after, json::Value(expected));
  // The new revision was copied from the reply into the expected value, so its change needs a
  // check of its own.
  EXPECT_NE(after->at("revision"), revision);
}

TEST_F(RealServerAdminTest, ACalibrationOfTheStandInIsTrackedToItsResult) {
  ASSERT_NO_FATAL_FAILURE(start_server(R"({"oom_above_layers":40})", true));
  open_backend();
  ASSERT_NO_FATAL_FAILURE(connect_and_set_password());
  ASSERT_TRUE(manage("login", json::Object{{"username", "admin"}, {"password", password}}));
  // Apart from having to succeed, this reply only serves the message below, where it helps to
  // explain a calibration that did not start.
  auto backends = manage("backends", json::Object{{"model", "m1"}});
  ASSERT_TRUE(backends) << backends.error().code;
  auto profile = manage("profile", json::Object{{"model", "m1"}});
  ASSERT_TRUE(profile) << profile.error().code;

  auto started = manage("calibrate", json::Object{{"model", "m1"}, {"backend", "cuda"}, {"profile", profile->at("profile")}});
  ASSERT_TRUE(started) << started.error().code;
  ASSERT_EQ(started->at("status"), "tracking") << json::write_compact(*started) << json::write_compact(*backends);
  EXPECT_EQ(started->at("parameters").at("backend"), "cuda");
  EXPECT_EQ(started->at("parameters").at("engine"), "standin");
  // The journal's own handle for the entry; tracking and forgetting name the operation by it.
  const json::Value reference = started->at("reference");

  json::Value tracked;
  // Up to 600 rounds with a pause of 200 ms, so at least two minutes before giving up. If the
  // status is still open then, the assertion after the loop fails and prints the last reply.
  for (int i = 0; i < 600; ++i) {
    auto step = manage("track", nullptr, {{"reference", reference}});
    ASSERT_TRUE(step) << step.error().code;
    tracked = *step;
    if (!operation_status_is_open(tracked.at("record").at("status").as_string())) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(tracked.at("record").at("status"), "completed") << json::write_compact(tracked);
  const auto& result = tracked.at("operation").at("result");
  // The scenario passed to start_server() sets oom_above_layers to 40, and the calibration ends on
  // that same number.
  EXPECT_EQ(result.at("gpu_layers"), 40);
  EXPECT_EQ(result.at("backend"), "cuda");
  EXPECT_EQ(result.at("device"), "CUDA0");
  EXPECT_EQ(result.at("applies_to"), "draft_only");
  EXPECT_EQ(manage("journal").value().as_array().at(0).at("status"), "completed");
  // The stored profile is unchanged; a completed entry may be forgotten.
  EXPECT_EQ(manage("profile", json::Object{{"model", "m1"}}).value(), *profile);
  EXPECT_TRUE(manage("forget_operation", nullptr, {{"reference", reference}}).value().is_null());
  EXPECT_EQ(manage("journal").value(), json::Value(json::Array()));

  // A profile saved from a read that the server has moved past is refused.
  const json::Value read = profile->at("profile");
  // This save succeeds and moves the profile's revision on, so sending the very same profile again
  // is a conflict, although its content did not change.
  auto saved = manage("save_profile", json::Object{{"model", "m1"}, {"profile", read}});
  ASSERT_TRUE(saved) << saved.error().code;
  EXPECT_EQ(saved->at("applies_to"), "new_jobs");
  EXPECT_EQ(manage("save_profile", json::Object{{"model", "m1"}, {"profile", read}}).error(),
            (ChatError{"REVISION_CONFLICT", 409}));
}

// The catalog service the server installs from, on loopback HTTPS under a
// name of its own, with one model and one engine published.
class CatalogInstallTest : public RealServerAdminTest {
 protected:
  // The test certificate is issued for this name, and catalog_environment() maps it to the
  // loopback port.
  static constexpr const char* host = "catalog.test";
  static constexpr const char* credential = "AbYhJzYeArMcPaVvEpYuWcXdZj3235684089nkgzdxwxbnzhoq";

  // Builds what the server will download before any test starts it: a certificate, the HTTPS
  // service using it, and the signed catalog on top of that service. A fatal failure here skips
  // the test body, but TearDown() still runs.
  void SetUp() override {
    RealServerAdminTest::SetUp();
    ca_folder_ = tavrin::testing::temp_folder("chat-admin-ca");
    auto ca = test_support::make_test_ca(ca_folder_, {host});
    ASSERT_TRUE(ca);
    ca_ = *ca;
    service_ = std::make_unique<test_support::FakeHttpsService>(ca_);
    fixture_ = std::make_unique<test_support::CatalogFixture>(*service_, host);
    test_support::EngineRelease engine;
    std::vector<test_support::ZipEntry> entries;
    // 493 is octal 0755, so such files are stored as executable regular files (0100755); every
    // other mode becomes 0100644.
    for (const auto& file : engine.files)
      entries.push_back(test_support::unix_entry(file.path, file.content, file.mode == 493 ? 0100755 : 0100644));
    // The package has to be filled in before put_engine() publishes the release.
    engine.package = test_support::make_zip(entries);
    fixture_->put_lists({fixture_->put_model(test_support::ModelRelease{})}, {fixture_->put_engine(engine)});
  }
  void TearDown() override {
    // The base class stops the server first, so the catalog service does not vanish under a
    // running one.
    RealServerAdminTest::TearDown();
    service_.reset();
    if (!ca_folder_.empty()) fs::remove_all(ca_folder_);
  }

  // The variables that point the server at the fake service. It may only be called after SetUp(),
  // since it uses the port, the key and the folder made there, and it also writes the public key
  // file that the last variable names.
  std::vector<std::string> catalog_environment() const {
    const fs::path key_file = ca_folder_ / "keldo-key.pem";
    tavrin::testing::write_file(key_file, fixture_->key().public_pem());
    return {"TAVRIN_TEST_CA_FILE=" + ca_.ca_file.string(),
            "TAVRIN_TEST_CONNECT_TO=" + std::string(host) + ":443:127.0.0.1:" + std::to_string(service_->port()),
            "TAVRIN_TEST_KELDO_HOST=" + std::string(host),
            "TAVRIN_TEST_KELDO_CREDENTIAL=" + std::string(credential),
            "TAVRIN_TEST_KELDO_KEY_ID=" + fixture_->key().key_id(),
            "TAVRIN_TEST_KELDO_PUBLIC_KEY_FILE=" + key_file.string()};
  }

  fs::path ca_folder_;
  test_support::TestCa ca_;
  std::unique_ptr<test_support::FakeHttpsService> service_;
  std::unique_ptr<test_support::CatalogFixture> fixture_;
};

TEST_F(CatalogInstallTest, AnInstallationIsTrackedToCompletionAndTheModelIsListed) {
  ASSERT_NO_FATAL_FAILURE(start_server("{}", false, catalog_environment()));
  open_backend();
  ASSERT_NO_FATAL_FAILURE(connect_and_set_password());
  ASSERT_TRUE(manage("login", json::Object{{"username", "admin"}, {"password", password}}));
  auto refreshed = manage("refresh_catalog");
  ASSERT_TRUE(refreshed) << refreshed.error().code;
  auto catalog = manage("catalog");
  ASSERT_TRUE(catalog) << catalog.error().code;

  auto plan = manage("preview", json::Object{{"offer", "basic-7"}});
  ASSERT_TRUE(plan) << plan.error().code;
  ASSERT_EQ(plan->at("can_install"), true) << json::write_compact(*plan);
  // A plan the server no longer has is refused: the entry is closed with its code.
  auto stale = manage("install", json::Object{{"offer", "basic-7"}, {"plan_token", std::string(64, '0')}});
  ASSERT_TRUE(stale) << stale.error().code;
  EXPECT_EQ(stale->at("status"), "rejected");
  EXPECT_EQ(stale->at("error"), "INSTALLATION_PLAN_CHANGED");
  // The refused attempt above did not use up the plan, so its real token still starts the
  // installation.
  auto started = manage("install", json::Object{{"offer", "basic-7"}, {"plan_token", plan->at("plan_token")}});
  ASSERT_TRUE(started) << started.error().code;
  ASSERT_EQ(started->at("status"), "tracking") << json::write_compact(*started);
  const json::Value reference = started->at("reference");
  json::Value tracked;
  // The same bounded wait as for the calibration: at most 600 rounds, 200 ms apart.
  for (int i = 0; i < 600; ++i) {
    auto step = manage("track", nullptr, {{"reference", reference}});
    ASSERT_TRUE(step) << step.error().code;
    tracked = *step;
    if (!operation_status_is_open(tracked.at("record").at("status").as_string())) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(tracked.at("record").at("status"), "completed") << json::write_compact(tracked);
  EXPECT_EQ(tracked.at("operation").at("kind"), "install");
  EXPECT_EQ(tracked.at("operation").at("target"), "basic-7");
  auto installed = manage("installed");
  ASSERT_TRUE(installed) << installed.error().code;
  bool listed = false;
  for (const auto& offer : installed->at("data").as_array()) listed = listed || offer.at("id") == "basic-7";
  EXPECT_TRUE(listed) << json::write_compact(*installed);
  // Entries stand in the order they were started, the refused one first. The array is copied,
  // because the result it comes from is a temporary.
  const auto journal = manage("journal").value().as_array();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].at("status"), "rejected");
  EXPECT_EQ(journal[1].at("status"), "completed");
}

}  // namespace
}  // namespace tavrin::chat::testing

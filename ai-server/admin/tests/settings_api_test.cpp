/*
 * Checks how a PUT of the settings is validated, serialised against a configuration lock and
 * saved. A caller reads the settings, changes them and sends them back with the revision it read;
 * a successful save raises that revision by one, so the next PUT must carry the new number.
 * Refusals are judged by error code, and several tests also check that the file or revision stayed
 * as it was. The stored TLS state and the lock file are prepared on disk, because the save
 * consults both.
 */
#include "ai-server/admin/settings_api.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fcntl.h>

#include <thread>

#include "ai-core/json/record.hpp"
#include "ai-server/admin/tests/admin_support.hpp"

namespace tavrin::testing {
namespace {

using namespace tavrin::server;
namespace fs = std::filesystem;

class SettingsApi : public AdminRoutes {
 protected:
  // The password is set before each test body, and put acts as the administrator unless told
  // otherwise.
  SettingsApi() { set_password(); }

  Settings current() {
    const HttpResponse answer = send("GET", "/api/v1/settings");
    EXPECT_EQ(answer.status, 200);
    return json::read_json<Settings>(answer.body).value();
  }
  HttpResponse put(const Settings& settings, Auth auth = administrator()) {
    return send("PUT", "/api/v1/settings", json::to_compact(settings), std::move(auth));
  }
  // A missing file reads as an empty string, so content can be compared without first checking
  // that a save has taken place.
  std::string saved_file() { return fs::exists(dir / "settings.json") ? read_file(dir / "settings.json") : ""; }
  // The enabled flag and the configuration are stored independently, which lets a test keep a
  // configuration on disk while HTTPS is switched off.
  void store_tls(bool enabled, TlsConfig config) {
    TlsState tls;
    tls.enabled = enabled;
    tls.config = std::move(config);
    write_file(dir / "tls" / "state.json", json::to_pretty(tls));
  }
  fs::path lock_file() const { return dir / "firewall-plans" / "configuration.lock"; }
  // The domain, mail and challenge fields are the same for every mode, so cases built from this
  // differ by mode alone unless a test alters more.
  static TlsConfig config_in_mode(std::string mode) {
    TlsConfig config;
    config.mode = std::move(mode);
    config.domain = "ai.example.org";
    config.email = "ops@example.org";
    config.terms_accepted = true;
    config.challenge_method = "http-01";
    return config;
  }
};

TEST_F(SettingsApi, PutOfTheGetRaisesTheRevisionAndNotifiesTheWatcher) {
  const Settings read = current();
  EXPECT_EQ(read.revision, 1u);
  const HttpResponse answer = put(read);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Only the revision may differ from what was read. The answer, the file and the next GET are all
  // held to this one value.
  Settings expected = read;
  expected.revision = 2;
  EXPECT_EQ(answer.body,
            R"({"settings":)" + json::to_compact(expected) + R"(,"listener_change":"applied_after_response"})");
  EXPECT_EQ(json::read_json<Settings>(saved_file()).value(), expected);
  EXPECT_EQ(current(), expected);
  // A wait of zero milliseconds is a poll: the notification must already have been given when the
  // PUT has answered.
  const bool notified = run_sync(state.network_change->wait_for(std::chrono::milliseconds(0)));
  EXPECT_TRUE(notified);

  // The old revision is now stale, and nothing is written.
  const std::string file = saved_file();
  // The copy still carries revision 1 while the stored settings are at 2.
  const HttpResponse stale = put(read);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(error_code(stale), "REVISION_CONFLICT");
  EXPECT_EQ(saved_file(), file);
}

TEST_F(SettingsApi, RefusalsInTheirOrder) {
  {
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.installed = {installed_offer("llm", "model", {"e"}), installed_offer("e", "engine")};
  }
  const Settings base = current();
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::uint16_t status;
    const char* code;
  };
  // Cases with two faults show which check comes first. Port 0 with revision 7 reports the invalid
  // settings, and revision 0 with an unknown model reports the conflict, so the order is validity,
  // revision, model.
  const Case cases[] = {
      {"invalid and stale", [](Settings& s) { s.port = 0; s.revision = 7; }, 400, "INVALID_SETTINGS"},
      {"stale", [](Settings& s) { s.revision = 0; }, 409, "REVISION_CONFLICT"},
      {"stale with an unknown model", [](Settings& s) { s.revision = 0; s.default_model = "x"; }, 409,
       "REVISION_CONFLICT"},
      {"an engine as the default", [](Settings& s) { s.default_model = "e"; }, 400, "MODEL_NOT_INSTALLED"},
      {"ids compare exactly", [](Settings& s) { s.default_model = "LLM"; }, 400, "MODEL_NOT_INSTALLED"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy. The base revision stays current throughout because a
    // refused save does not raise it.
    Settings settings = base;
    c.change(settings);
    const HttpResponse answer = put(settings);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(error_code(answer), c.code) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / "settings.json"));
  EXPECT_EQ(current(), base);

  Settings model = base;
  model.default_model = "llm";
  ASSERT_EQ(put(model).status, 200);
  // The save just made moved the revision from 1 to 2. Clearing the default model is then
  // accepted, as no model needs to be looked up.
  model.revision = 2;
  model.default_model.reset();
  EXPECT_EQ(put(model).status, 200);
}

TEST_F(SettingsApi, TheHttpsConfigurationInForceIsConsulted) {
  struct Case {
    const char* name;
    bool enabled;
    TlsConfig config;
    AccessMode access;
    std::uint16_t port;
    const char* code;  // empty: saved
  };
  // Local access satisfies the proxy rule, so the only clash left in the case using this is the
  // HTTPS port 40000 against the same new settings port.
  TlsConfig same_port = config_in_mode("reverse_proxy");
  same_port.https_port = 40000;
  TlsConfig bad_external = config_in_mode("external");  // no files: refused once consulted
  // A reverse proxy configuration is consulted even when switched off, whereas the letsencrypt and
  // external ones matter only while enabled. The external configuration shows both sides: refused
  // when on, saved when off.
  const Case cases[] = {
      {"proxy, even off, needs local access", false, config_in_mode("reverse_proxy"), AccessMode::network, 32180,
       "REVERSE_PROXY_REQUIRES_LOCAL"},
      {"proxy with local access", false, config_in_mode("reverse_proxy"), AccessMode::local, 32180, ""},
      {"http-01 in force needs network access", true, config_in_mode("letsencrypt"), AccessMode::local, 32180,
       "HTTP01_REQUIRES_NETWORK"},
      {"http-01 switched off is not consulted", false, config_in_mode("letsencrypt"), AccessMode::local, 32180, ""},
      {"the new port against the HTTPS port", false, same_port, AccessMode::local, 40000, "INVALID_HTTPS_PORT"},
      {"an invalid configuration in force", true, bad_external, AccessMode::local, 32180, "INVALID_TLS_CONFIGURATION"},
      {"an invalid configuration switched off", false, bad_external, AccessMode::network, 32180, ""},
  };
  for (const auto& c : cases) {
    store_tls(c.enabled, c.config);
    // Some cases save and raise the revision, so the settings are read again each time. Access and
    // port are both overwritten, which keeps one case's values out of the next.
    Settings settings = current();
    settings.access = c.access;
    settings.port = c.port;
    const HttpResponse answer = put(settings);
    if (*c.code == '\0') {
      EXPECT_EQ(answer.status, 200) << c.name << " " << answer.body;
    } else {
      EXPECT_EQ(answer.status, 400) << c.name;
      EXPECT_EQ(error_code(answer), c.code) << c.name;
    }
  }
  // A damaged state file blocks the save instead of counting as no HTTPS configuration. Reading
  // the settings still works, as the inner call shows.
  write_file(dir / "tls" / "state.json", "{broken");
  EXPECT_EQ(error_code(put(current())), "STORAGE_CORRUPT");
}

TEST_F(SettingsApi, WithoutALockFileTheSaveTakesNoLock) {
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_EQ(put(current()).status, 200);
  // The save must not create the lock file as a side effect.
  EXPECT_FALSE(fs::exists(lock_file()));
}

// The whole ten seconds, on the monotonic clock, whatever the wall clock does.
TEST_F(SettingsApi, AHeldLockIsBusyOnceTheWholeWaitHasPassed) {
  write_file(lock_file(), "");
  // A flock belongs to the open file description, so this descriptor conflicts with one the server
  // opens itself, even within the same process.
  const int held = ::open(lock_file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // A wall clock that leaps forward does not end the wait.
  auto now = std::make_shared<std::uint64_t>(1'000'000);
  // Each reading advances the clock by 100, so a deadline measured with it would pass after very
  // few readings, long before ten real seconds.
  state.clock = [now] { return *now += 100; };
  const Settings read = current();
  const auto began = std::chrono::steady_clock::now();
  const HttpResponse busy = put(read);
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(error_code(busy), "NETWORK_CONFIGURATION_BUSY");
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_EQ(current().revision, 1u);
  ::close(held);
}

TEST_F(SettingsApi, ALockReleasedBeforeTheDeadlineLetsTheSaveThrough) {
  write_file(lock_file(), "");
  const int held = ::open(lock_file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // Closing the only descriptor of that open file releases the lock. It has to happen on another
  // thread because this one is blocked inside the PUT, and 300 milliseconds falls well within the
  // ten-second wait.
  std::thread releaser([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(held);
  });
  const HttpResponse saved = put(current());
  // Joined before the checks, since destroying a thread that is still joinable ends the process.
  releaser.join();
  EXPECT_EQ(saved.status, 200) << saved.body;
  // The lock went with the answer.
  const int after = ::open(lock_file().c_str(), O_RDONLY | O_CLOEXEC);
  // A non-blocking exclusive lock succeeds only if the save has given up its own.
  EXPECT_EQ(::flock(after, LOCK_EX | LOCK_NB), 0);
  ::close(after);
}

TEST_F(SettingsApi, ALockFileThatIsNotPlainIsRefused) {
  fs::create_directories(lock_file().parent_path());
  write_file(dir / "elsewhere.lock", "");
  // The path now names a regular file that also has a second name, so a check of the file type
  // alone would let it through.
  fs::create_hard_link(dir / "elsewhere.lock", lock_file());
  const HttpResponse linked = put(current());
  EXPECT_EQ(linked.status, 400);
  EXPECT_EQ(error_code(linked), "FIREWALL_PLAN_UNSAFE");

  // Removes just this name; elsewhere.lock remains and becomes the symlink's target further down.
  fs::remove(lock_file());
  fs::create_directory(lock_file());
  EXPECT_EQ(error_code(put(current())), "FIREWALL_PLAN_UNSAFE");

  fs::remove(lock_file());
  fs::create_symlink(dir / "elsewhere.lock", lock_file());
  const HttpResponse symlinked = put(current());
  EXPECT_EQ(symlinked.status, 400);
  // For a symlink the test asks for status 400 and some error code, without fixing which one.
  EXPECT_FALSE(error_code(symlinked).empty());
  EXPECT_FALSE(fs::exists(dir / "settings.json"));
}

TEST_F(SettingsApi, TheSaveIsLoggedWhenTheNewSettingsAskForIt) {
  const fs::path log = dir / "diagnostics" / "server.jsonl";
  Settings settings = current();
  // The values being saved decide whether the save is logged, not the ones they replace: switching
  // logging on records this very save.
  settings.diagnostic_logs = true;
  ASSERT_EQ(put(settings).status, 200);
  ASSERT_TRUE(fs::exists(log));
  EXPECT_NE(read_file(log).find(R"("event":"settings_saved")"), std::string::npos);
  const std::string first = read_file(log);

  settings.revision = 2;
  settings.diagnostic_logs = false;
  ASSERT_EQ(put(settings).status, 200);
  // Switching logging off leaves no entry for that save, so the log is unchanged to the byte.
  EXPECT_EQ(read_file(log), first);
}

}  // namespace
}  // namespace tavrin::testing

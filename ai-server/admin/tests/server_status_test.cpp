/*
 * Checks the JSON that the status route assembles from the settings, the job list, the installed
 * offers, the engine's record, the catalog settings and the stored TLS state. The tests write
 * these sources directly and then send a request, so each answer shows how one source maps to its
 * fields. Several tests change a source between two requests and expect the next answer to follow.
 * Writes to the shared value and the engine record happen under their mutexes, and those locks are
 * released before the request goes out.
 */
#include "ai-server/admin/server_status.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <utility>

#include "ai-server/admin/tests/admin_support.hpp"
#include "ai-server/catalog/keldo_settings.hpp"
#include "ai-server/tls/tls_status.hpp"

namespace tavrin::testing {
namespace {

using namespace tavrin::server;

class Status : public AdminRoutes {
 protected:
  // Uses EXPECT because the fatal ASSERT macros work only in functions returning void. A body that
  // is not an object becomes an empty one, so the failure shows up when a test looks up a field.
  json::Object status(Auth auth = anonymous()) {
    const HttpResponse answer = send("GET", "/api/v1/status", "", std::move(auth));
    EXPECT_EQ(answer.status, 200) << answer.body;
    json::Value body = body_of(answer);
    return body.is_object() ? body.as_object() : json::Object{};
  }
  // The id comes from the current list size, job-0 then job-1 and so on. Size and push happen
  // under one lock, so ids stay distinct until the list is cleared.
  void add_job(JobStatus status) {
    std::lock_guard lock(state.shared->mutex);
    Job job;
    job.metadata.id = "job-" + std::to_string(state.shared->value.jobs.size());
    job.metadata.status = status;
    state.shared->value.jobs.push_back(std::move(job));
  }
  // Replaces the whole list, so offers from an earlier case cannot make a later one pass.
  void install(std::vector<Offer> offers) {
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.installed = std::move(offers);
  }
};

TEST_F(Status, FreshServerAnswersTheWholeDocument) {
  const HttpResponse answer = send("GET", "/api/v1/status", "", anonymous());
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type").value_or(""), "application/json");
  // The comparison is on text, so it pins the order of the fields and the explicit nulls as well
  // as the values. Doubled braces are literal braces to fmt; the single pair takes the
  // architecture, which varies by machine.
  EXPECT_EQ(answer.body,
            fmt::format(R"({{"name":"Tavrin AI Server","version":"1.0.4","platform":"linux","architecture":"{}",)"
                        R"("access":"local","port":32180,"default_model":null,"resident":null,"engine_busy":false,)"
                        R"("maintenance":false,"component_storage_busy":false,"queue":0,"queued_requests":0,)"
                        R"("inference_ready":false,"restart_required":false,"tls":{{"enabled":false,"active":false,)"
                        R"("domain":null,"expires_at":null,"last_error":null,"canonical_url":null,"pending":false,)"
                        R"("mode":null,"config":null,"renew_at":null,"retry_at":null}},"admin_password_enabled":false,)"
                        R"("require_client_keys":false,"catalog_service":true,"job_file_damage":[]}})",
                        own_architecture()));
}

// Two queued jobs and one running job give a queue of 3, while queued_requests counts just the 2
// still waiting. The completed, failed and cancelled jobs count in neither.
TEST_F(Status, CountsJobsByStatus) {
  for (auto s : {JobStatus::queued, JobStatus::queued, JobStatus::running, JobStatus::completed, JobStatus::failed,
                 JobStatus::cancelled})
    add_job(s);
  json::Object busy = status();
  EXPECT_EQ(busy.at("engine_busy"), true);
  EXPECT_EQ(busy.at("queue"), 3);
  EXPECT_EQ(busy.at("queued_requests"), 2);

  {
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.jobs.clear();
  }
  // A loading job makes the engine busy and is part of the queue, but is no longer a waiting
  // request, hence 1 and 0.
  add_job(JobStatus::loading);
  add_job(JobStatus::completed);
  json::Object loading = status();
  EXPECT_EQ(loading.at("engine_busy"), true);
  EXPECT_EQ(loading.at("queue"), 1);
  EXPECT_EQ(loading.at("queued_requests"), 0);
}

// The public hub serves a build that names no catalog service; a build that
// names one has a source only with its credential, a blank one being none.
TEST_F(Status, SaysWhetherTheCatalogHasASource) {
  const struct {
    const char* host;
    const char* credential;
    bool source;
  } cases[] = {{"", "", true}, {"catalog.test", "", false}, {"catalog.test", " \t", false}, {"catalog.test", "secret", true}};
  for (const auto& c : cases) {
    // The settings sit behind a pointer to const, so a changed copy is published under a new
    // pointer instead of editing the object in place. The copy starts from the previous case, but
    // both fields that matter are overwritten each time.
    auto keldo = *state.keldo;
    keldo.host = c.host;
    keldo.credential = c.credential;
    state.keldo = std::make_shared<const KeldoSettings>(keldo);
    EXPECT_EQ(status().at("catalog_service"), c.source) << '"' << c.host << "\" \"" << c.credential << '"';
  }
}

TEST_F(Status, ReflectsSettingsFlagsAndThePassword) {
  change_settings([](Settings& s) {
    s.access = AccessMode::network;
    s.port = 40000;
    s.default_model = "m";
    s.require_client_keys = true;
  });
  {
    std::lock_guard lock(state.shared->mutex);
    // These flags appear under other names in the answer: updating as maintenance, storage_busy as
    // component_storage_busy.
    state.shared->value.updating = true;
    state.shared->value.storage_busy = true;
  }
  set_password();
  // With a password set and client keys required, a key holding just the read scope still gets the
  // document.
  json::Object answer = status(key_with({"read"}));
  EXPECT_EQ(answer.at("access"), "network");
  EXPECT_EQ(answer.at("port"), 40000);
  EXPECT_EQ(answer.at("default_model"), "m");
  EXPECT_EQ(answer.at("maintenance"), true);
  EXPECT_EQ(answer.at("component_storage_busy"), true);
  EXPECT_EQ(answer.at("admin_password_enabled"), true);
  EXPECT_EQ(answer.at("require_client_keys"), true);
  // Changing the access mode and the port does not by itself ask for a restart.
  EXPECT_EQ(answer.at("restart_required"), false);
}

TEST_F(Status, InferenceReadyNeedsOneModelThatResolves) {
  struct Case {
    const char* name;
    std::vector<Offer> installed;
    bool ready;
  };
  // Readiness needs an offer of kind "model" whose listed engine is also installed. In "one of
  // several", m1 asks for the absent "gone" and m2 for the installed e, so one resolving model is
  // enough. "Model" with a capital does not count as a model.
  const Case cases[] = {
      {"nothing", {}, false},
      {"engine only", {installed_offer("e", "engine")}, false},
      {"model without its engine", {installed_offer("m", "model", {"other"}), installed_offer("e", "engine")}, false},
      {"one of several",
       {installed_offer("m1", "model", {"gone"}), installed_offer("m2", "model", {"e"}), installed_offer("e", "engine")},
       true},
      {"kind is exact", {installed_offer("m", "Model", {"e"}), installed_offer("e", "engine")}, false},
  };
  for (const auto& c : cases) {
    install(c.installed);
    EXPECT_EQ(status().at("inference_ready"), c.ready) << c.name;
  }
}

TEST_F(Status, ShowsTheResidentRecord) {
  {
    // The engine's record has its own mutex, separate from the one guarding the shared value.
    std::lock_guard lock(state.engine->engine.status->mutex);
    state.engine->engine.status->value = json::Object{{"model", "m"}, {"engine", "e"}};
  }
  EXPECT_EQ(json::write_compact(status().at("resident")), R"({"model":"m","engine":"e"})");
}

// ---------------------------------------------------------------- the TLS view

TEST(CanonicalUrl, PortShownUnless443) {
  TlsConfig config;
  config.domain = "ai.example.org";
  config.https_port = 32181;
  EXPECT_EQ(canonical_url(config), "https://ai.example.org:32181");
  // The public port takes precedence over the listening port when it is set. Here 32181 gives way
  // to 443, and 443 is left out of the address as the https default.
  config.public_https_port = 443;
  EXPECT_EQ(canonical_url(config), "https://ai.example.org");
  // The reverse case: listening on 443 does not hide the port when the public one is 8443.
  config.https_port = 443;
  config.public_https_port = 8443;
  EXPECT_EQ(canonical_url(config), "https://ai.example.org:8443");
}

class TlsView : public AdminRoutes {
 protected:
  json::Value tls() { return body_of(send("GET", "/api/v1/status")).at("tls"); }
  // Writes the file that the route reads. A rewrite between two requests is seen by the second,
  // without any reload step.
  void write_state(const std::string& text) { write_file(dir / "tls" / "state.json", text); }
};

TEST_F(TlsView, StateInForce) {
  TlsState stored;
  stored.enabled = true;
  stored.domain = "ai.example.org";
  stored.expires_at = 1'000'001;  // the test clock reads 1'000'000
  stored.last_error = "ACME_ORDER_FAILED";
  TlsConfig config;
  config.mode = "letsencrypt";
  config.domain = "ai.example.org";
  config.public_https_port = 443;
  stored.config = config;
  // The view reduces the pending configuration to a boolean, unlike the configuration in force,
  // which it shows in full.
  stored.pending_config = config;
  // The certificate material and the failure count must stay out of the answer: neither appears in
  // the expected text, and the member count of 11 confirms that nothing was added.
  stored.material = Material{"CERT", "KEY"};
  stored.renew_at = 5;
  stored.retry_at = 6;
  stored.failures = 3;
  write_state(json::to_pretty(stored));
  state.https_active->store(true);
  const json::Value view = tls();
  EXPECT_EQ(json::write_compact(view),
            R"({"enabled":true,"active":true,"domain":"ai.example.org","expires_at":1000001,)"
            R"("last_error":"ACME_ORDER_FAILED","canonical_url":"https://ai.example.org","pending":true,)"
            R"("mode":"letsencrypt","config":)" +
                json::to_compact(config) + R"(,"renew_at":5,"retry_at":6})");
  EXPECT_EQ(view.as_object().size(), 11u);

  // Active only while the listeners serve a certificate that has not expired.
  state.https_active->store(false);
  EXPECT_EQ(tls().at("active"), false);
  state.https_active->store(true);
  // Expiry equal to the current time already counts as expired. At 1'000'001 the certificate was
  // active; at 1'000'000, the clock's own reading, it is not.
  stored.expires_at = 1'000'000;
  write_state(json::to_pretty(stored));
  EXPECT_EQ(tls().at("active"), false);
}

TEST_F(TlsView, UnreadableStateIsReportedInsideTheStatus) {
  // A state file that cannot be parsed shrinks the TLS object to two members and leaves the
  // surrounding status document available.
  write_state("{not json");
  EXPECT_EQ(json::write_compact(tls()), R"({"enabled":false,"last_error":"TLS_STATE_UNAVAILABLE"})");
}

}  // namespace
}  // namespace tavrin::testing

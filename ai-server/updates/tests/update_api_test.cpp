#include "ai-server/updates/update_api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include "ai-core/config/security_record.hpp"
#include "ai-platform/service_host.hpp"
#include "ai-server/updates/release_check.hpp"
#include "ai-server/updates/tests/update_support.hpp"
#include "ai-updater/platform/updater_settings.hpp"

namespace tavrin::testing {
namespace {

using namespace tavrin::server;
using test_support::ReleaseFixture;
using test_support::Resource;
using test_support::StandinUpdater;

class UpdateApi : public UpdateTest {};

// The two reading routes answer 200 and give the reason in a member, while the request to update,
// which cannot do without the updater, fails with 503.
TEST_F(UpdateApi, UpdaterAbsentIsReportedNotRaised) {
  updater_absent();
  auto status = send("GET", "/api/v1/updates");
  EXPECT_EQ(status.status, 200);
  // Whole bodies are compared as text here, so the order of members and the explicit nulls are
  // part of the check.
  EXPECT_EQ(status.body,
            R"({"platform":"linux","pending":null,"transaction":null,"unavailable_reason":"UPDATER_NOT_INSTALLED"})");

  auto releases = send("GET", "/api/v1/releases");
  ASSERT_EQ(releases.status, 200) << releases.body;
  EXPECT_EQ(releases.body,
            R"({"data":[],"installed_version":"1.0.4","channel":"stable","can_apply":false,"platform":"linux",)"
            R"("unavailable_reason":"UPDATER_NOT_INSTALLED"})");

  auto request = send("POST", "/api/v1/updates", R"({"offer":"1.0.5"})");
  EXPECT_EQ(request.status, 503);
  EXPECT_EQ(error_code(request), "UPDATER_NOT_INSTALLED");
}

TEST_F(UpdateApi, StatusShowsRecordAndTransactionSideBySide) {
  // The updater has a finished transaction while the server has no record: the two are shown
  // independently, neither filling in for the other.
  updater->set_journal(StandinUpdater::transaction("9b2e4c1a-0000-4000-8000-000000000001", "completed"));
  write_pending("null");
  auto none = body_of(send("GET", "/api/v1/updates"));
  EXPECT_TRUE(none.at("pending").is_null());
  EXPECT_EQ(none.at("transaction").at("phase"), "completed");
  // Pins the number of members shown, so one added to or dropped from the transaction is noticed.
  EXPECT_EQ(none.at("transaction").as_object().size(), 16u);
  EXPECT_TRUE(none.at("unavailable_reason").is_null());

  write_pending(R"({"operation":"o","transaction":"t","maintenance":false,"drain_started":0,"later":[1]})");
  auto with = body_of(send("GET", "/api/v1/updates"));
  // The unknown member "later" is accepted when the record is read but does not appear in the
  // answer.
  EXPECT_EQ(json::write_compact(with.at("pending")),
            R"({"operation":"o","transaction":"t","maintenance":false,"drain_started":0})");

  // A malformed record fails the status, not the release list.
  write_pending(R"({"operation":"o","transaction":"t","maintenance":false})");
  // drain_started is missing, which makes the record corrupt rather than giving it a default.
  auto corrupt = send("GET", "/api/v1/updates");
  EXPECT_EQ(corrupt.status, 503);
  EXPECT_EQ(error_code(corrupt), "STORAGE_CORRUPT");
  EXPECT_EQ(send("GET", "/api/v1/releases").status, 200);

  // Installed for another data directory: probe refused, status still answered.
  updater->set_data_directory("/elsewhere");
  auto releases = body_of(send("GET", "/api/v1/releases"));
  // The release list still arrives in full; only can_apply and the reason change.
  EXPECT_EQ(releases.at("can_apply"), false);
  EXPECT_EQ(releases.at("unavailable_reason"), "UPDATE_DATA_DIRECTORY_UNSUPPORTED");
}

TEST_F(UpdateApi, ReleaseFeed) {
  // No release published: nothing offered, and the result is kept.
  auto empty = body_of(send("GET", "/api/v1/releases"));
  EXPECT_EQ(empty.at("data").as_array().size(), 0u);
  EXPECT_EQ(empty.at("can_apply"), true);

  fixture.publish(test_support::sample_release("1.0.5"), json::Value("fixes"));
  // The release is already published, but the empty answer from before is still the one served.
  EXPECT_EQ(body_of(send("GET", "/api/v1/releases")).at("data").as_array().size(), 0u) << "kept for 60 s";
  // Exactly 60 seconds is enough, because a result of that age no longer counts as fresh.
  advance(std::chrono::seconds(60));
  auto offered = send("GET", "/api/v1/releases");
  ASSERT_EQ(offered.status, 200) << offered.body;
  EXPECT_EQ(json::write_compact(body_of(offered).at("data")),
            R"([{"id":"1.0.5","version":"1.0.5","notes":"fixes","size":73400320,"target":"linux-x86_64-deb",)"
            R"("channel":"stable"}])");
  // Counted before the repeated call, so an unchanged count afterwards proves that the kept result
  // answered it.
  const auto asked = service.requests_for(ReleaseFixture::latest_path("stable")).size();
  send("GET", "/api/v1/releases");
  EXPECT_EQ(service.requests_for(ReleaseFixture::latest_path("stable")).size(), asked) << "two checks, one request";

  // Pre-releases switch the channel; the kept stable result is not used.
  {
    std::lock_guard lock(state.shared->mutex);
    // The settings are copied, changed and replaced as a whole under the lock, not edited in
    // place.
    Settings settings = *state.shared->value.settings;
    settings.update_prereleases = true;
    state.shared->value.settings.replace(settings);
  }
  fixture.publish(test_support::sample_release("1.0.5-beta.1", "development"));
  auto development = body_of(send("GET", "/api/v1/releases"));
  // No time has passed since the stable check, so it is the different channel alone that forces
  // this new one.
  EXPECT_EQ(development.at("channel"), "development");
  ASSERT_EQ(development.at("data").as_array().size(), 1u);
  EXPECT_EQ(development.at("data").at(0).at("version"), "1.0.5-beta.1");
  EXPECT_TRUE(development.at("data").at(0).at("notes").is_null());

  // The catalog entry disagrees with the signed manifest.
  advance(std::chrono::seconds(61));
  auto release = test_support::sample_release("1.0.6", "development");
  fixture.put_release(release);
  // put_latest returns the document it published. Changing the size to 1 and publishing it again
  // leaves the signed manifest as it was, so the two contradict each other.
  auto document = fixture.put_latest(release);
  document.at("downloads").at("linux-x86_64-deb").as_object()["size"] = 1;
  fixture.put_latest_document("development", document);
  auto mismatch = send("GET", "/api/v1/releases");
  EXPECT_EQ(mismatch.status, 503);
  EXPECT_EQ(error_code(mismatch), "UPDATE_CATALOG_MISMATCH");

  // A failed check leaves the kept result in place for later checks.
  service.put(ReleaseFixture::latest_path("development"), Resource{500, ""});
  // The mismatch above was not kept either. The last good result is over 60 seconds old by now, so
  // the catalog is asked again and its 500 comes through as this code.
  EXPECT_EQ(error_code(send("GET", "/api/v1/releases")), "UPDATE_KELDO_UNAVAILABLE");
}

// The release list trusts the authorities of the updater's download: those
// the build names, a private one among them, though the system's store does
// not know it; the system's where the build names none; and roots that do
// not hold the catalog's authority refuse it. The updater's client, under
// the same trust, gets the same answer.
TEST_F(UpdateApi, TheReleaseListTrustsTheAuthoritiesTheBuildNames) {
  fixture.publish(test_support::sample_release("1.0.5"));
  // A second, unrelated authority: its roots are well formed but did not issue the catalog's
  // certificate.
  const auto other = test_support::make_test_ca(data.path() / "other-ca", {"other.test"});
  ASSERT_TRUE(other);
  const std::string connect_to = catalog_connect_to();
  // A case without a code is expected to succeed. All three connect to the same catalog, so the
  // roots alone decide the result.
  const struct {
    std::string name;
    updater::CatalogTrust trust;
    std::optional<std::string> code;
  } cases[] = {
      {"the build's roots, a private authority",
       {platform::testing::read_file(release_test_ca().ca_file), "", {connect_to}},
       std::nullopt},
      {"no roots named: the system's store", {"", "", {connect_to}}, "UPDATE_DOWNLOAD_FAILED"},
      {"roots of another authority", {platform::testing::read_file(other->ca_file), "", {connect_to}},
       "UPDATE_DOWNLOAD_FAILED"},
  };
  // Saved because the loop replaces the updater's settings, which outlast a round; they are put
  // back after it.
  const updater::UpdaterSettings kept = updater::updater_settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.updates->catalog_trust = c.trust;
    // Without this step the first case's result would still be fresh and would answer the later
    // ones, with no connection made under their trust.
    advance(std::chrono::seconds(61));
    const auto releases = send("GET", "/api/v1/releases");
    if (c.code) {
      EXPECT_EQ(releases.status, 503);
      EXPECT_EQ(error_code(releases), *c.code);
    } else {
      ASSERT_EQ(releases.status, 200) << releases.body;
      EXPECT_EQ(body_of(releases).at("data").at(0).at("version"), "1.0.5");
    }
    updater::UpdaterSettings settings = kept;
    settings.catalog_trust = c.trust;
    updater::set_updater_settings(settings);
    // Built from the settings just replaced, so this client takes its trust the way the updater
    // does, not from the server's state.
    auto client = updater::build_updater_catalog_client();
    ASSERT_TRUE(client);
    const auto document = updater::fetch_json_document(*client, fixture.settings(),
                                                       updater::latest_release_url(fixture.settings(), "stable",
                                                                                   "linux-x86_64-deb"));
    // Success is mapped to nullopt, so one comparison covers the accepted case and the refused
    // ones.
    EXPECT_EQ(document ? std::nullopt : std::optional(document.error()), c.code);
  }
  updater::set_updater_settings(kept);
}

TEST_F(UpdateApi, KeptResultSurvivesAnUnreachableCatalog) {
  fixture.publish(test_support::sample_release("1.0.5"));
  ASSERT_EQ(send("GET", "/api/v1/releases").status, 200);
  service.put(ReleaseFixture::latest_path("stable"), Resource{500, ""});
  // Passing true skips the kept result, so the catalog's 500 is met directly.
  EXPECT_EQ(run(check_for_update(state, true)).error().code, "UPDATE_KELDO_UNAVAILABLE");
  // The clock has not moved since the first check. The ordinary request is served from the result
  // that the failed check left alone.
  auto kept = send("GET", "/api/v1/releases");
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(body_of(kept).at("data").as_array().size(), 1u);
}

// Follows one request from refusal to staging: a wrong offer, a malformed body, the accepted
// offer, then a repeat while the record exists.
TEST_F(UpdateApi, RequestStagesTheOfferedReleaseOnly) {
  fixture.publish(test_support::sample_release("1.0.5"));
  // Only 1.0.5 is on offer. The mismatch is found before anything is staged, so the updater sees
  // no "stage".
  auto changed = send("POST", "/api/v1/updates", R"({"offer":"9.9.9"})");
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(error_code(changed), "UPDATE_OFFER_CHANGED");
  EXPECT_EQ(updater->count("stage"), 0u);

  updater->clear_log();
  // An unknown member in the body is refused with 422 before the updater is even probed.
  EXPECT_EQ(send("POST", "/api/v1/updates", R"({"offer":"1.0.5","more":1})").status, 422);
  EXPECT_EQ(updater->count("probe"), 0u) << "refused before the handler";

  // Stop the task from following at once: the stand-in leaves status silent.
  updater->set_script([](const std::string& tag, const json::Value&) -> std::optional<test_support::StandinAnswer> {
    if (tag == "status") return test_support::StandinAnswer{.silent = true};
    return std::nullopt;
  });
  auto staged = send("POST", "/api/v1/updates", R"({"offer":"1.0.5"})");
  ASSERT_EQ(staged.status, 200) << staged.body;
  const auto body = body_of(staged);
  ASSERT_EQ(body.as_object().size(), 2u);
  const std::string operation_id(body.at("operation").as_string());
  const std::string transaction_id(body.at("transaction").as_string());
  EXPECT_EQ(transaction_id, updater->journal()->id);
  // The record on disk names both ids. maintenance false and drain_started 0 show that no drain
  // has begun yet.
  EXPECT_EQ(pending_text(), "{\n  \"operation\": \"" + operation_id + "\",\n  \"transaction\": \"" + transaction_id +
                                "\",\n  \"maintenance\": false,\n  \"drain_started\": 0\n}");
  EXPECT_TRUE(state.update_pending->load());
  const auto op = operation(operation_id);
  EXPECT_EQ(op.kind, "update");
  EXPECT_EQ(op.target, "1.0.5");
  // The size from the catalog entry, 73400320 bytes, is the total against which progress is
  // counted.
  EXPECT_EQ(op.total, 73400320u);
  const auto commands = updater->commands();
  // At least two, not exactly two: the task that follows the update may already have sent a status
  // request.
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], "probe");
  EXPECT_EQ(commands[1], "stage");
  // Frames and commands share their index, so frame 1 is the "stage" command; it must carry the
  // channel and the health timeout.
  EXPECT_NE(updater->frames()[1].find(R"("channel":"stable","health_timeout_seconds":120)"), std::string::npos);

  // A record exists: refused, whoever holds the lock.
  auto again = send("POST", "/api/v1/updates", R"({"offer":"1.0.5"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error_code(again), "UPDATE_IN_PROGRESS");
}

// The two requests differ in nothing, so one has to lose whichever comes first.
TEST_F(UpdateApi, TwoRequestsAtOnceOneIsRefused) {
  fixture.publish(test_support::sample_release("1.0.5"));
  updater->set_script([](const std::string& tag, const json::Value&) -> std::optional<test_support::StandinAnswer> {
    if (tag == "status") return test_support::StandinAnswer{.silent = true};
    return std::nullopt;
  });
  // Builds a new request per call, as the router takes each one over.
  auto request = [&] {
    server::HttpRequest r = make_request("POST", "/api/v1/updates", {{"content-type", "application/json"}});
    r.body = R"({"offer":"1.0.5"})";
    return r;
  };
  // Both are started before either result is waited for; otherwise they would simply run one after
  // the other.
  auto first = start(router(request()));
  auto second = start(router(request()));
  std::vector<unsigned> statuses{first.get().status, second.get().status};
  // Sorted because either request may win: the test fixes the pair of statuses, not their order.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 409}));
  EXPECT_EQ(updater->count("stage"), 1u);
}

TEST_F(UpdateApi, UpdaterRefusalsKeepTheirStatus) {
  fixture.publish(test_support::sample_release("1.0.5"));
  // The updater is already busy with a transaction that this server has no record of. Its refusal
  // reaches the client as a 409.
  updater->set_journal(StandinUpdater::transaction("9b2e4c1a-0000-4000-8000-000000000001", "downloading"));
  auto busy = send("POST", "/api/v1/updates", R"({"offer":"1.0.5"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(error_code(busy), "UPDATE_IN_PROGRESS");
  // Empty text, not "null": the refused request wrote no record at all.
  EXPECT_EQ(pending_text(), "");

  // A stage reply without a transaction records nothing.
  updater->set_script([](const std::string& tag, const json::Value&) -> std::optional<test_support::StandinAnswer> {
    // The stage command appears to succeed but names no transaction, so there is no id to put in a
    // record.
    if (tag == "stage") return test_support::StandinAnswer{StandinUpdater::reply(std::nullopt)};
    return std::nullopt;
  });
  auto empty = send("POST", "/api/v1/updates", R"({"offer":"1.0.5"})");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(error_code(empty), "STORAGE_UNAVAILABLE");
  std::lock_guard lock(state.shared->mutex);
  // Checked after both requests, so it covers the refusal as well as the reply without a
  // transaction: neither leaves an operation behind.
  EXPECT_TRUE(state.shared->value.operations.empty());
}

TEST_F(UpdateApi, CancelByOperationOrTransactionId) {
  const std::string transaction = "9b2e4c1a-0000-4000-8000-000000000001";
  updater->set_journal(StandinUpdater::transaction(transaction, "downloading"));
  // The id is refused for its form alone, which is why the command log must stay empty.
  auto bad = send("DELETE", "/api/v1/updates/not-a-uuid");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error_code(bad), "UNKNOWN_OPERATION");
  EXPECT_TRUE(updater->commands().empty()) << "nothing read or sent";

  const auto record = stage_record(transaction);
  // The operation's id and the transaction's id are both accepted, and the updater is sent the
  // transaction's id in either case.
  for (const auto& id : {record.operation, record.transaction}) {
    updater->set_phase("ready");
    updater->clear_log();
    auto cancelled = send("DELETE", "/api/v1/updates/" + id);
    ASSERT_EQ(cancelled.status, 200) << id << cancelled.body;
    EXPECT_EQ(cancelled.body, R"({"accepted":true})");
    // A single command: the record already names the transaction, so no probe is needed to find
    // it.
    EXPECT_EQ(updater->commands(), std::vector<std::string>{"cancel"});
    EXPECT_NE(updater->frames()[0].find(R"({"command":"cancel","id":")" + transaction + R"(","by":")"),
              std::string::npos)
        << updater->frames()[0];
    EXPECT_EQ(updater->journal()->phase, "cancelled");
  }
  // Nothing is recorded by the cancellation itself.
  EXPECT_EQ(operation(record.operation).status, "running");
  // The record must outlive the request: cancelling only tells the updater, and finishing the
  // operation is a separate step.
  EXPECT_TRUE(server::read_pending_update(state.data_dir()).value());

  // Once the release is being applied the update can no longer be stopped, and the client gets a
  // 409 instead of an acceptance.
  updater->set_phase("applying");
  auto applying = send("DELETE", "/api/v1/updates/" + record.operation);
  EXPECT_EQ(applying.status, 409);
  EXPECT_EQ(error_code(applying), "UPDATE_CANNOT_CANCEL");

  // Other ids: the transaction is looked for with one probe.
  updater->clear_log();
  auto unknown = send("DELETE", "/api/v1/updates/11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(error_code(unknown), "UNKNOWN_OPERATION");
  EXPECT_EQ(updater->commands(), std::vector<std::string>{"probe"});
  std::string upper = record.operation;
  // The same id in capitals matches neither the record nor the updater's transaction, because
  // letter case counts.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(error_code(send("DELETE", "/api/v1/updates/" + upper)), "UNKNOWN_OPERATION") << "compared as text";
}

TEST_F(UpdateApi, CancelOfATransactionOnlyTheUpdaterKnows) {
  const std::string transaction = "9b2e4c1a-0000-4000-8000-0000000000aa";
  updater->set_journal(StandinUpdater::transaction(transaction, "ready"));
  // No record was staged here, so the id is first looked up with a probe and the cancel follows
  // once the updater reports that transaction.
  auto cancelled = run(cancel_update_by_id(state, transaction, "a test"));
  ASSERT_TRUE(cancelled) << cancelled.error().code;
  EXPECT_EQ(json::write_compact(*cancelled), R"({"accepted":true})");
  EXPECT_EQ(updater->commands(), (std::vector<std::string>{"probe", "cancel"}));

  updater_absent();
  auto absent = run(cancel_update_by_id(state, transaction, "a test"));
  // With no record and no updater the id cannot be looked up. The answer is the updater's absence,
  // not an unknown operation.
  EXPECT_EQ(absent.error().code, "UPDATER_NOT_INSTALLED");
  EXPECT_EQ(absent.error().status, 503);
}

// Who cancels, as the updater's log names them: the console by its session
// cookie, a client key by its name, a local command by its account.
TEST_F(UpdateApi, TheCancellerAsTheUpdatersLogNamesThem) {
  {
    std::lock_guard lock(state.shared->mutex);
    // A copy receives the key and then replaces the shared value, so the stored record is not
    // edited in place.
    Security security = *state.shared->value.security;
    ClientKey key = make_client_key("k-1", "release bot", "t", {"admin"}, 1);
    ASSERT_TRUE(insert_client_key(security, key));
    state.shared->value.security.replace(std::move(security));
  }
  const std::string uid = std::to_string(::geteuid());
  // The account running the test is used, so the expected text holds on any machine; "?" stands in
  // when the account has no name.
  const std::string account = platform::account_name(::geteuid()).value_or("?");
  struct Case {
    std::string subject;
    server::Headers headers;
    std::string by;
  };
  // The two administrator cases differ only in their headers: the session cookie means the
  // console, a bearer token a program. "key:gone" has no stored key, so its id stands alone,
  // without a name.
  for (const Case& c : std::vector<Case>{
           {"administrator", {{"cookie", "tavrin_session=abc"}}, "the web console"},
           {"administrator", {{"authorization", "Bearer abc"}}, "a program signed in as the administrator"},
           {"key:k-1", {}, "client key \"release bot\" (k-1)"},
           {"key:gone", {}, "client key (gone)"},
           {"account:" + uid, {}, "a command of account " + account + " (uid " + uid + "), without a key"},
       }) {
    // The input is built by hand, which gives each case exactly the subject and headers it names
    // without signing in.
    server::RouteInput input{state, Auth{c.subject, {}, false, true, true}, "", make_request("DELETE", "/", c.headers)};
    EXPECT_EQ(server::update_canceller(input), c.by) << c.subject;
  }
}

}  // namespace
}  // namespace tavrin::testing

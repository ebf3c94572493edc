/*
 * Exercises the refresh of capability knowledge against a fake catalog, from a single descriptor
 * fetch to the task that repeats whole passes. A typical test adds revisions to the fixture,
 * publishes one on the service, calls pass(), and then compares entry(), the cache file and the
 * request log. What one pass stores is what the next is judged against, so the order of publish
 * and pass() within a test matters. The tests of the task either swap its waits for recorded ones
 * or run it on a second thread and stop it through shutdown.
 */
#include "ai-server/capabilities/capability_refresh.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "ai-core/tokens.hpp"
#include "ai-platform/task_handle.hpp"
#include "ai-server/capabilities/capability_cache.hpp"
#include "ai-server/capabilities/capability_descriptor.hpp"
#include "ai-server/capabilities/tests/capability_support.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/startup/storage.hpp"
#include "ai-server/tests/kept_job_records.hpp"

namespace tavrin::testing {
namespace {

namespace asio = boost::asio;
using server::RefreshTiming;
using server::RefreshWaitEnd;

class CapabilityRefresh : public CapabilityServiceTest {
 protected:
  bool pass() { return run_sync(server::refresh_capability_knowledge(state)); }

  // Without a revision this is the path of the current head, with one the path of that revision.
  // The query string takes no part in the match, and document downloads are not included.
  std::vector<test_support::LoggedRequest> descriptor_requests(std::optional<std::uint64_t> revision = {}) const {
    return service.requests_for(knowledge.descriptor_path(revision));
  }
};

TEST_F(CapabilityRefresh, FirstPassStoresTheRevisionWithExactCacheBytes) {
  knowledge.add_revision();
  knowledge.publish(service, 1, "active", {{"ETag", "\"r1\""}});
  ASSERT_TRUE(pass());

  const auto requests = descriptor_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, knowledge.descriptor_path() + "?platform=linux&architecture=x86_64");
  EXPECT_EQ(requests[0].header("x-server-ai"), std::string(catalog_credential));
  EXPECT_FALSE(requests[0].header("if-none-match"));
  // Documents go without the credential.
  for (const auto& request : service.requests()) {
    if (request.target.starts_with("/local-ai-metadata/")) {
      EXPECT_FALSE(request.header("x-server-ai")) << request.target;
    }
  }

  const auto stored = entry();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->freshness, "verified-at-read");
  EXPECT_EQ(stored->observed_at, now);
  EXPECT_FALSE(stored->refresh_error);
  EXPECT_EQ(stored->cache.etag, "\"r1\"");
  EXPECT_EQ(stored->root, knowledge.revision(1).root_value);
  EXPECT_EQ(json::write_compact(stored->availability),
            R"({"subject":{"state":"available"},"builds":[{"build":"engine-cpu","state":"available"}]})");

  const std::string file = read_file(cache_file());
  EXPECT_EQ(file, server::capability_cache_text(knowledge.cache(1, "\"r1\"")));
  EXPECT_TRUE(file.starts_with("{\n  \"descriptor\": {\n    \"revision\": 1,"));
  EXPECT_FALSE(file.ends_with("\n"));
  // References in ascending byte order of their digests.
  std::vector<std::string> digests;
  for (const auto& [digest, bytes] : knowledge.documents()) digests.push_back(digest);
  // Each search starts at the previous hit, so a digest that stood only ahead of its predecessor
  // would give npos. The order demanded is the one in which documents() yields them.
  std::size_t at = file.find("\"references\"");
  for (const auto& digest : digests) {
    const std::size_t next = file.find("\"" + digest + "\"", at);
    ASSERT_NE(next, std::string::npos);
    at = next;
  }
}

TEST_F(CapabilityRefresh, NotModifiedConfirmsAndNotFoundKeepsTheKnowledge) {
  knowledge.add_revision();
  knowledge.publish(service, 1, "active", {{"ETag", "\"r1\""}});
  ASSERT_TRUE(pass());
  const std::string before = read_file(cache_file());
  const auto modified = std::filesystem::last_write_time(cache_file());

  service.put(knowledge.descriptor_path(), test_support::Resource{304, "", {{"ETag", "\"r1\""}}});
  now += 900;
  service.clear_log();
  ASSERT_TRUE(pass());
  EXPECT_EQ(descriptor_requests().at(0).header("if-none-match"), "\"r1\"");
  EXPECT_EQ(service.requests().size(), 1u) << "nothing but the descriptor";
  auto stored = entry();
  EXPECT_EQ(stored->freshness, "verified-at-read");
  EXPECT_EQ(stored->observed_at, now);
  // A 304 renews the entry in memory only. Equal bytes alone would not show that, since a rewrite
  // could produce the same ones, hence the comparison of write times.
  EXPECT_EQ(read_file(cache_file()), before);
  EXPECT_EQ(std::filesystem::last_write_time(cache_file()), modified);

  enable_diagnostics();
  service.put(knowledge.descriptor_path(), test_support::Resource{404, "{}"});
  EXPECT_FALSE(pass());
  stored = entry();
  EXPECT_EQ(stored->freshness, "unknown");
  EXPECT_EQ(stored->refresh_error, "KELDO_UNAVAILABLE");
  EXPECT_EQ(stored->observed_at, now);
  EXPECT_EQ(stored->root, knowledge.revision(1).root_value);
  EXPECT_EQ(read_file(cache_file()), before);
  EXPECT_NE(diagnostics().find(R"("event":"capability_refresh_failed","model":"basic-3","engine":null,)"
                               R"("code":"KELDO_UNAVAILABLE")"),
            std::string::npos)
      << diagnostics();
}

TEST_F(CapabilityRefresh, NotModifiedWithoutAnEntryFails) {
  // 304 says that the copy already held is current. Nothing is held here, so there is nothing to
  // confirm and the pass fails.
  service.put(knowledge.descriptor_path(), test_support::Resource{304, ""});
  EXPECT_FALSE(pass());
  EXPECT_FALSE(entry());
}

TEST_F(CapabilityRefresh, RevisionChainFetchesEachIntermediateOnce) {
  knowledge.add_revision();
  knowledge.publish(service, 1);
  ASSERT_TRUE(pass());

  knowledge.add_revision();
  knowledge.add_revision();
  knowledge.publish(service, 3);
  service.clear_log();
  ASSERT_TRUE(pass());
  // The head moved from 1 to 3. Revision 2 is fetched by its own path to link the two, and
  // revision 1 is not asked for because it is already stored.
  EXPECT_EQ(descriptor_requests(2).size(), 1u);
  EXPECT_EQ(descriptor_requests(1).size(), 0u);
  EXPECT_EQ(member_revision(), 3u);
  EXPECT_EQ(read_file(cache_file()), server::capability_cache_text(knowledge.cache(3)));
}

TEST_F(CapabilityRefresh, RefusedHeads) {
  knowledge.add_revision();
  knowledge.add_revision();
  knowledge.publish(service, 2);
  ASSERT_TRUE(pass());
  const std::string stored = read_file(cache_file());

  // A step back.
  knowledge.publish(service, 1);
  // Revision 1 was accepted as a head in other tests, but here 2 is already held, and a pass does
  // not go backwards.
  EXPECT_FALSE(pass());
  EXPECT_EQ(entry()->refresh_error, "INVALID_CAPABILITY_KNOWLEDGE");
  // The same revision under another digest.
  json::Value envelope = knowledge.descriptor_envelope(2, 2);
  envelope.at("data").at("head").at("sha256") = std::string(64, '0');
  service.put(knowledge.descriptor_path(), test_support::Resource{200, json::write_compact(envelope)});
  EXPECT_FALSE(pass());
  // The status and the root's lifecycle disagree.
  knowledge.publish(service, 2, "withdrawn");
  EXPECT_FALSE(pass());
  EXPECT_EQ(read_file(cache_file()), stored);
  EXPECT_EQ(entry()->root, knowledge.revision(2).root_value);

  // The same revision and digest again is stored again.
  knowledge.publish(service, 2);
  EXPECT_TRUE(pass());
  EXPECT_EQ(entry()->freshness, "verified-at-read");
}

TEST_F(CapabilityRefresh, ChainThatSkipsTheCachedRevisionIsRefused) {
  knowledge.add_revision();
  knowledge.publish(service, 1);
  ASSERT_TRUE(pass());
  knowledge.add_revision({.edit_root = [](json::Object& root) {
    // Points the link at revision 0 with a digest of zeros, so going back from 2 does not meet the
    // stored revision 1.
    root["previous"] = json::Object{{"revision", 0}, {"sha256", std::string(64, '0')}};
  }});
  knowledge.publish(service, 2);
  EXPECT_FALSE(pass());
  EXPECT_EQ(member_revision(), 1u);
}

TEST_F(CapabilityRefresh, HeadlessUnknownIsQuietOnlyWithoutKnowledge) {
  knowledge.add_revision();
  json::Value envelope = knowledge.descriptor_envelope(1, std::nullopt, "unknown");
  service.put(knowledge.descriptor_path(), test_support::Resource{200, json::write_compact(envelope)});
  // With no entry, an unknown answer without a head counts as success and stores nothing. Further
  // down the same answer fails, because knowledge was already held.
  EXPECT_TRUE(pass());
  EXPECT_FALSE(entry());

  knowledge.publish(service, 1);
  ASSERT_TRUE(pass());
  service.put(knowledge.descriptor_path(), test_support::Resource{200, json::write_compact(envelope)});
  EXPECT_FALSE(pass());
  EXPECT_EQ(entry()->freshness, "unknown");
}

TEST_F(CapabilityRefresh, BlankCredentialSendsNothing) {
  knowledge.add_revision();
  knowledge.publish(service, 1);
  auto settings = *state.keldo;
  settings.credential = "";
  state.keldo = std::make_shared<const server::KeldoSettings>(settings);
  auto fetched = run_sync(server::fetch_capability_descriptor(state, knowledge.subject(), std::nullopt, std::nullopt));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().code, "KELDO_CREDENTIAL_MISSING");
  EXPECT_EQ(fetched.error().status, 503);
  EXPECT_FALSE(pass());
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(CapabilityRefresh, DescriptorAnswers) {
  knowledge.add_revision();
  const json::Value envelope = knowledge.descriptor_envelope(1, 1);
  const std::string body = json::write_compact(envelope);
  // Replaces what the service answers at that path and fetches it straight away, without a tag to
  // compare. It bypasses pass(), so the cases do not build on each other's stored knowledge.
  const auto fetch = [&](test_support::Resource resource, std::optional<std::uint64_t> revision = {}) {
    service.put(knowledge.descriptor_path(revision), std::move(resource));
    return run_sync(server::fetch_capability_descriptor(state, knowledge.subject(), revision, std::nullopt));
  };
  // 203 is accepted like 200. A tag of 512 bytes is kept; at 513 bytes, or with a control
  // character, the tag is dropped but the answer still counts.
  auto accepted = fetch({203, body, {{"ETag", std::string(512, 'e')}}});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 203);
  EXPECT_EQ(accepted->etag, std::string(512, 'e'));
  EXPECT_EQ(accepted->descriptor, envelope.at("data"));
  EXPECT_FALSE(fetch({200, body, {{"ETag", std::string(513, 'e')}}})->etag);
  EXPECT_FALSE(fetch({200, body, {{"ETag", "a\x01z"}}})->etag);
  // The body describes revision 1 although 7 was asked for. The fetch takes it, so a successful
  // fetch alone does not prove that the revision matches.
  EXPECT_EQ(fetch({200, body, {}}, 7)->status, 200);
  EXPECT_EQ(service.requests().back().target,
            knowledge.descriptor_path() + "/revisions/7?platform=linux&architecture=x86_64");

  auto not_modified = fetch({304, "ignored", {}});
  EXPECT_EQ(not_modified->status, 304);
  EXPECT_TRUE(not_modified->descriptor.is_null());
  EXPECT_FALSE(not_modified->etag);

  const auto code = [&](test_support::Resource resource) {
    auto result = fetch(std::move(resource));
    return result ? std::string("ok") : result.error().code;
  };
  EXPECT_EQ(code({500, body}), "KELDO_UNAVAILABLE");
  // One byte more than 1,048,576. A run of spaces is not JSON either, so the code shows that size
  // is judged first.
  EXPECT_EQ(code({200, std::string(1'048'577, ' ')}), "KELDO_RESPONSE_TOO_LARGE");
  EXPECT_EQ(code({200, body + " x"}), "INVALID_CAPABILITY_JSON");
  for (const char* version : {R"("1.0.0")", "1.0"}) {
    json::Value changed = envelope;
    changed.at("schemaVersion") = *json::parse_value(version);
    EXPECT_EQ(code({200, json::write_compact(changed)}), "INVALID_CAPABILITY_KNOWLEDGE") << version;
  }
  json::Value other_subject = envelope;
  other_subject.at("data").at("subject").at("version") = 3.5;
  EXPECT_EQ(code({200, json::write_compact(other_subject)}), "INVALID_CAPABILITY_KNOWLEDGE");
  json::Value wider_subject = envelope;
  wider_subject.at("data").at("subject").as_object()["manifest"] = json::Object{};
  EXPECT_EQ(code({200, json::write_compact(wider_subject)}), "ok");
  test_support::Resource cut{200, body};
  // The connection ends after 10 bytes, which counts as an unavailable service and not as bad
  // JSON.
  cut.cut_after = 10;
  EXPECT_EQ(code(cut), "KELDO_UNAVAILABLE");
}

TEST_F(CapabilityRefresh, WithdrawalFailsQueuedJobsAndFlagsRunningOnes) {
  knowledge.add_revision();
  knowledge.publish(service, 1);
  ASSERT_TRUE(pass());
  {
    std::lock_guard lock(state.shared->mutex);
    auto& jobs = state.shared->value.jobs;
    // One job per outcome: a queued one for the model, a running one for it, and a queued one for
    // another model. The checks at the end index them in this order.
    for (auto [id, status, model] : {std::tuple{"queued", JobStatus::queued, "basic-3"},
                                     std::tuple{"running", JobStatus::running, "basic-3"},
                                     std::tuple{"other", JobStatus::queued, "another-1"}}) {
      Job job;
      job.metadata.id = id;
      job.metadata.status = status;
      job.metadata.model = model;
      job.metadata.owner = "key:k";
      InferenceTarget target{knowledge.model_offer(), knowledge.engine_offer(), {}, std::nullopt};
      target.model.id = model;
      job.target = std::make_shared<const InferenceTarget>(std::move(target));
      job.request = json::Object{};
      jobs.push_back(std::move(job));
    }
  }
  // The root's state and the published status both say withdrawn, since a pass refuses the two
  // when they disagree.
  knowledge.add_revision({.state = "withdrawn"});
  knowledge.publish(service, 2, "withdrawn");
  ASSERT_TRUE(pass());

  // The owner sees the failure on the job's own route.
  server::HttpRequest request = make_request("GET", "/api/v1/jobs/queued");
  request.auth = Auth{"key:k", {"inference"}, false, true, true};
  server::RouteDispatch dispatch{server::route_table(), server::live_routes()};
  const server::HttpResponse response = run_sync(dispatch(state, std::move(request)));
  ASSERT_EQ(response.status, 200) << response.body;
  const auto job_view = json::parse_value(response.body)->at("job");
  EXPECT_EQ(job_view.at("status"), "failed");
  EXPECT_EQ(job_view.at("error"), "CAPABILITY_QUALIFICATION_WITHDRAWN");

  std::lock_guard lock(state.shared->mutex);
  const auto& jobs = state.shared->value.jobs;
  EXPECT_EQ(jobs[0].metadata.status, JobStatus::failed);
  EXPECT_EQ(jobs[0].metadata.error, "CAPABILITY_QUALIFICATION_WITHDRAWN");
  EXPECT_EQ(jobs[0].metadata.completed_at, now);
  // A running job keeps its status and only gets the cancel flag; a queued one is failed outright,
  // with a completion time.
  EXPECT_EQ(jobs[1].metadata.status, JobStatus::running);
  EXPECT_TRUE(jobs[1].cancel_requested);
  EXPECT_EQ(jobs[2].metadata.status, JobStatus::queued);
  EXPECT_FALSE(jobs[2].cancel_requested);
  // Reads the records back from disk, because the failure has to be saved and not just held in
  // memory.
  auto saved = server::read_job_records(data.path());
  ASSERT_TRUE(saved);
  ASSERT_FALSE(saved->empty());
  EXPECT_EQ(saved->front().error, "CAPABILITY_QUALIFICATION_WITHDRAWN");
}

TEST_F(CapabilityRefresh, WithdrawnAssertionHitsOnlyJobsThatNameIt) {
  knowledge.add_revision();
  knowledge.publish(service, 1);
  ASSERT_TRUE(pass());
  {
    std::lock_guard lock(state.shared->mutex);
    auto& jobs = state.shared->value.jobs;
    for (auto [id, assertion] : {std::pair{"names-it", "a-count"}, std::pair{"does-not", "a-text"}}) {
      Job job;
      job.metadata.id = id;
      InferenceTarget target{knowledge.model_offer(), knowledge.engine_offer(), {}, std::nullopt};
      // The assertion ids in the target are what ties a job to a withdrawn assertion. Here the
      // jobs differ in nothing else but their id.
      target.qualification = json::Object{{"assertion_ids", json::Array{assertion}}, {"evidence_ids", json::Array{}}};
      job.target = std::make_shared<const InferenceTarget>(std::move(target));
      jobs.push_back(std::move(job));
    }
  }
  // The count assertion becomes unknown and is withdrawn.
  knowledge.add_revision({.withdrawn_assertions = {"a-count"}, .edit_root = [](json::Object& root) {
    // Brings the assertion's own status into line with its place in the withdrawn list. a-text is
    // left alone, so the second job stays queued.
    auto& assertions = root["qualifications"].at(0).at("assertions").as_array();
    for (auto& assertion : assertions)
      if (assertion.at("id") == "a-count") assertion.as_object()["status"] = "unknown";
  }});
  knowledge.publish(service, 2);
  ASSERT_TRUE(pass()) << entry()->refresh_error.value_or("");
  std::lock_guard lock(state.shared->mutex);
  const auto& jobs = state.shared->value.jobs;
  EXPECT_EQ(jobs[0].metadata.status, JobStatus::failed);
  EXPECT_EQ(jobs[1].metadata.status, JobStatus::queued);
}

// ---------------------------------------------------------------- the task

struct RecordedWaits {
  std::vector<std::chrono::seconds> waits;
  // The wait with this number also reports shutdown. At 0 the first wait does, since 1 >= 0.
  std::size_t stop_after = 0;
};

RefreshTiming recording(std::shared_ptr<RecordedWaits> record) {
  RefreshTiming timing;
  // Records the length and completes at once, so the test does not sleep. The coroutine reaches
  // record through the lambda object, not through a copy in its own frame, so timing.wait has to
  // outlive each wait.
  timing.wait = [record](const server::AppState&, std::chrono::seconds wait) -> asio::awaitable<RefreshTiming::Ready> {
    record->waits.push_back(wait);
    RefreshTiming::Ready ready;
    ready.elapsed = true;
    ready.shutdown = record->waits.size() >= record->stop_after;
    co_return ready;
  };
  // Shutdown first, as one of the random orders would have it.
  timing.order = [] {
    // In the last wait both elapsed and shutdown are ready. Shutdown comes first in this order, so
    // the task ends there and adds no further wait.
    return std::array{RefreshWaitEnd::shutdown, RefreshWaitEnd::wake, RefreshWaitEnd::elapsed};
  };
  return timing;
}

TEST_F(CapabilityRefresh, BackOffDoublesToItsCeilingAndSuccessWaitsLong) {
  connect_to_port(unused_loopback_port());
  auto record = std::make_shared<RecordedWaits>();
  record->stop_after = 7;
  run_sync(server::capability_refresh_task(state, recording(record)));
  using std::chrono::seconds;
  // From 30 the wait doubles after each failure. The sixth would be 960 and is held at 900.
  EXPECT_EQ(record->waits, (std::vector<seconds>{seconds(30), seconds(60), seconds(120), seconds(240), seconds(480),
                                                 seconds(900), seconds(900)}));
  EXPECT_FALSE(entry());

  {
    std::lock_guard lock(state.shared->mutex);
    // With only the engine installed there is no model to refresh, so the pass succeeds without
    // the network and waits the long interval.
    state.shared->value.installed = {knowledge.engine_offer()};
  }
  record->waits.clear();
  record->stop_after = 2;
  run_sync(server::capability_refresh_task(state, recording(record)));
  EXPECT_EQ(record->waits, (std::vector<seconds>{seconds(900), seconds(900)}));
}

TEST(RefreshWaitOrder, FirstReadyEventInTheGivenOrder) {
  RefreshTiming::Ready both{.shutdown = true, .wake = true, .elapsed = false};
  EXPECT_EQ(server::first_ready(both, {RefreshWaitEnd::wake, RefreshWaitEnd::shutdown, RefreshWaitEnd::elapsed}),
            RefreshWaitEnd::wake);
  // Elapsed is first in the order but not ready, so it is passed over.
  EXPECT_EQ(server::first_ready(both, {RefreshWaitEnd::elapsed, RefreshWaitEnd::shutdown, RefreshWaitEnd::wake}),
            RefreshWaitEnd::shutdown);
}

// The task on a runtime of its own thread, as the main body runs it.
class RunningTask {
 public:
  // The task is spawned before the thread starts to run io_. The copied state still refers to the
  // same shared part, so what a test changes there reaches the task.
  explicit RunningTask(server::AppState state) : state_(state) {
    handle_ = platform::TaskHandle::spawn(io_.get_executor(), server::capability_refresh_task(state_));
    thread_ = std::thread([this] { io_.run(); });
  }
  // The order matters: the cancel lets the task finish, dropping the guard lets run() return once
  // nothing is left, and only then can join() come back.
  ~RunningTask() {
    state_.shutdown.cancel();
    work_.reset();
    thread_.join();
  }
  // True when the task ended within the limit after shutdown.
  bool stop_within(std::chrono::milliseconds limit) {
    state_.shutdown.cancel();
    // The wait runs on the task's own io_context while the calling thread blocks on the future, so
    // this must not be called from that thread.
    auto ended = asio::co_spawn(io_, handle_.wait_for(limit), asio::use_future);
    return ended.get();
  }

 private:
  server::AppState state_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  platform::TaskHandle handle_;
  std::thread thread_;
};

// Polls at intervals of 10 ms, 500 times at most, so it gives up after about 5 s.
template <class Predicate>
bool eventually(Predicate predicate) {
  for (int i = 0; i < 500; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(CapabilityRefresh, InstallationWakesAPass) {
  knowledge.add_revision();
  knowledge.publish(service, 1);
  {
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.installed = {knowledge.engine_offer()};
  }
  RunningTask task(state);
  // The first pass has nothing to do and the task waits its 900 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(descriptor_requests().empty());
  // Registering the model ends the wait early. The poll below lasts far less than 900 s, so an
  // entry can only come from this wake.
  ASSERT_TRUE(server::register_installed_component(state, knowledge.model_offer()));
  EXPECT_TRUE(eventually([&] { return entry().has_value(); }));
  EXPECT_EQ(descriptor_requests().size(), 1u);
  EXPECT_TRUE(task.stop_within(std::chrono::seconds(10)));
}

TEST_F(CapabilityRefresh, StalledCatalogDoesNotHoldShutdown) {
  knowledge.add_revision();
  knowledge.publish(service, 1);
  ASSERT_TRUE(pass());
  test_support::Resource stalled{200, json::write_compact(knowledge.descriptor_envelope(1, 1))};
  stalled.cut_after = 5;
  stalled.stall = true;
  service.put(knowledge.descriptor_path(), stalled);
  // Removes the first pass's requests, so that the poll below sees the task's own.
  service.clear_log();
  RunningTask task(state);
  // Shutdown is to arrive in the middle of a request, so the test waits until one has been logged.
  ASSERT_TRUE(eventually([&] { return !descriptor_requests().empty(); }));
  // Well inside the request's own 30 s.
  EXPECT_TRUE(task.stop_within(std::chrono::seconds(10)));
  // The model in progress is left as it was.
  EXPECT_EQ(entry()->freshness, "verified-at-read");
  EXPECT_FALSE(entry()->refresh_error);
}

}  // namespace
}  // namespace tavrin::testing

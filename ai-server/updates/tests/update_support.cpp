#include "ai-server/updates/tests/update_support.hpp"

#include <fstream>
#include <iterator>
#include <mutex>

#include "ai-core/jobs/job_table.hpp"

namespace tavrin::testing {

const test_support::TestCa& release_test_ca() {
  return test_support::process_test_ca(std::string(release_host));
}

// The runner thread already runs io here, but this body spawns nothing on it. The services go into
// the state before the router is built from it.
UpdateTest::UpdateTest() : state(make_test_state(data.path())) {

  updater = std::make_unique<test_support::StandinUpdater>(sockets.path() / "updater.sock");
  auto services = std::make_shared<server::UpdateServices>();
  services->catalog = fixture.settings();
  services->catalog_trust = {.ca_file = release_test_ca().ca_file.string(), .connect_to = {catalog_connect_to()}};
  services->updater.socket_path = updater->socket_path();
  // The stand-in serves from this process.
  services->updater.service_pid = []() -> boost::asio::awaitable<updater::CodeResult<pid_t>> { co_return ::getpid(); };
  services->updater.limit = std::chrono::milliseconds(1000);
  // Captures the shared pointer, not the time, so advance() also moves the clock the services
  // read.
  services->monotonic = [clock = now] { return *clock; };
  services->times = {std::chrono::milliseconds(10), std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
  state.updates = services;
  router = server::build_router(state);
}

std::string UpdateTest::catalog_connect_to() const {
  return std::string(release_host) + ":443:127.0.0.1:" + std::to_string(service.port());
}

UpdateTest::~UpdateTest() {
  // The order matters: tasks waiting on shutdown must end and the work guard must go, or io.run()
  // never returns and the join hangs.
  state.shutdown.cancel();
  work.reset();
  runner.join();
}

bool UpdateTest::eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

server::HttpResponse UpdateTest::send(std::string method, std::string target, std::string body) {
  server::Headers headers;
  if (method != "GET") headers.emplace_back("content-type", "application/json");
  server::HttpRequest request = make_request(std::move(method), std::move(target), std::move(headers));
  request.body = std::move(body);
  // Blocks until the runner thread has the answer, so calling this from a coroutine on that thread
  // would deadlock.
  return run(router(std::move(request)));
}

json::Value UpdateTest::body_of(const server::HttpResponse& response) {
  auto parsed = json::parse_value(response.body);
  EXPECT_TRUE(parsed) << response.body;
  return parsed ? *parsed : json::Value();
}

void UpdateTest::updater_absent() {
  // From here on updater is null, so the test can no longer ask it for commands or its journal.
  updater.reset();
  state.updates->updater.socket_path = sockets.path() / "nobody.sock";
}

std::string UpdateTest::pending_text() {
  // A missing file reads as an empty string, unlike the text "null" that an ended update leaves.
  std::ifstream in(data.path() / "updates/pending.json", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void UpdateTest::write_pending(const std::string& text) {
  std::filesystem::create_directories(data.path() / "updates");
  std::ofstream(data.path() / "updates/pending.json", std::ios::binary | std::ios::trunc) << text;
}

server::Operation UpdateTest::operation(const std::string& id) {
  std::lock_guard lock(state.shared->mutex);
  const auto found = state.shared->value.operations.find(id);
  EXPECT_NE(found, state.shared->value.operations.end()) << id;
  return found == state.shared->value.operations.end() ? server::Operation{} : found->second;
}

server::Pending UpdateTest::stage_record(const std::string& transaction, bool maintenance,
                                         std::uint64_t drain_started) {
  // The operation comes first because the record carries its id; the file, the pending flag and
  // the maintenance flag then agree.
  auto id = server::start_operation(state, "update", "1.0.5", 73400320);
  EXPECT_TRUE(id);
  server::Pending record{*id, transaction, maintenance, drain_started};
  EXPECT_TRUE(server::save_pending_update(state.data_dir(), record));
  state.update_pending->store(true);
  std::lock_guard lock(state.shared->mutex);
  state.shared->value.updating = maintenance;
  return record;
}

void UpdateTest::add_job(const std::string& id, JobStatus status) {
  Job job;
  job.metadata.id = id;
  job.metadata.owner = "client";
  job.metadata.status = status;
  std::lock_guard lock(state.shared->mutex);
  // Jobs keep the order of adding; the drain test reaches its running job through front().
  state.shared->value.jobs.push_back(std::move(job));
}

JobStatus UpdateTest::job_status(const std::string& id) {
  std::lock_guard lock(state.shared->mutex);
  const Job* job = find_job(state.shared->value.jobs, id);
  EXPECT_NE(job, nullptr);
  return job ? job->metadata.status : JobStatus::queued;
}

}  // namespace tavrin::testing

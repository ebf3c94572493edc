// The job routes through the built server, curl and the stand-in engine.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/config/security_record.hpp"
#include "ai-core/config/settings.hpp"
#include "ai-core/jobs/job_records.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/cgroup_folder.hpp"
#include "ai-platform/cpu_allowance.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/jobs/job_file.hpp"
#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/startup/storage.hpp"
#include "ai-server/tests/kept_job_records.hpp"
#include "ai-server/tests/server_process.hpp"
#include "ai-core/jobs/job_journal.hpp"
#include "ai-server/tests/small_disk.hpp"
#include "test-support/test_paths.hpp"

using namespace tavrin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tavrin::testing::CurlResult;
using tavrin::testing::SmallDisk;
using tavrin::testing::keys_of;
using tavrin::server::read_job_records;

namespace {

void install_component(const fs::path& folder, Offer offer, const std::string& file) {
  const std::string bytes = platform::testing::read_file(folder / file);
  offer.artifacts.push_back(Artifact{file, bytes.size(), sha256_hex(bytes), std::nullopt});
  offer.download_bytes = 1;
  offer.sha256 = std::string(64, '0');
  offer.version = "1.0.0";
  platform::testing::write_file(folder / "offer.json", json::to_pretty(offer));
}

// A data directory with the stand-in engine and the model m1 installed,
// client keys required, and the keys of two owners.
class JobsServer {
 public:
  explicit JobsServer(const std::function<void(Settings&)>& edit = {}) {
    const fs::path engine_dir = data_ / "engines" / "standin";
    fs::create_directories(engine_dir / "runtime");
    fs::copy_file(TAVRIN_STANDIN_ENGINE, engine_dir / "runtime" / "llama-server");
    fs::permissions(engine_dir / "runtime" / "llama-server", fs::perms::owner_all);
    Offer engine;
    engine.id = "standin";
    engine.kind = "engine";
    engine.name = "Stand-in engine";
    engine.platform = "linux";
    engine.distribution = std::string(engine_distribution);
    engine.executable = "runtime/llama-server";
    install_component(engine_dir, engine, "runtime/llama-server");
    const fs::path model_dir = data_ / "models" / "m1";
    platform::testing::write_file(model_dir / "model.gguf", "GGUF stand-in weights");
    Offer model;
    model.id = "m1";
    model.kind = "model";
    model.name = "m1";
    model.weights = "model.gguf";
    model.compatible_engines = {"standin"};
    model.context = 8192;
    install_component(model_dir, model, "model.gguf");

    Settings settings = default_settings();
    settings.require_client_keys = true;
    if (edit) edit(settings);
    platform::testing::write_file(data_ / "settings.json", json::to_pretty(settings));
    Security security = fresh_security(random_token());
    key_a = random_token();
    key_b = random_token();
    key_a_id = new_uuid_v4();
    (void)insert_client_key(security, make_client_key(key_a_id, "owner-a", key_a, {"inference"}, 1));
    (void)insert_client_key(security, make_client_key(new_uuid_v4(), "owner-b", key_b, {"inference"}, 1));
    key_admin = random_token();
    (void)insert_client_key(security, make_client_key(new_uuid_v4(), "operator", key_admin, {"admin"}, 1));
    platform::testing::write_file(data_ / "security.json", json::to_pretty(security));
  }

  void scenario(std::string_view text) const {
    platform::testing::write_file(data_ / "engines" / "standin" / "runtime" / "standin-scenario.json", std::string(text));
  }

  // `data_dir` names the data directory as the command line gives it, the fixture's folder by default;
  // `same_port`: on the port of the last start, so that settings.json stays as it is.
  void start(const tavrin::testing::ServerLaunch& launch = {}, std::optional<std::string> data_dir = {},
             bool same_port = false) {
    if (!same_port || port_ == 0) port_ = tavrin::testing::free_port();
    server_.emplace(std::vector<std::string>{"--data-dir", data_dir.value_or(data_.path().string()), "--port",
                                             std::to_string(port_)},
                    launch);
    ASSERT_EQ(server_->read_line(), "SERVER_READY port=" + std::to_string(port_) + " transport=http")
        << server_->stderr_text();
  }

  tavrin::testing::ServerProcess& process() { return *server_; }
  unsigned short port() const { return port_; }
  const fs::path& data() const { return data_.path(); }

  CurlResult call(std::string method, const std::string& path, const std::string& key = "", std::string body = "",
                  const std::vector<std::string>& headers = {}) const {
    std::vector<std::string> args{"-X", std::move(method), "-H", "content-type: application/json", "-N"};
    if (!key.empty()) args.insert(args.end(), {"-H", "authorization: Bearer " + key});
    for (const auto& header : headers) args.insert(args.end(), {"-H", header});
    if (!body.empty()) args.insert(args.end(), {"--data-binary", std::move(body)});
    args.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    return tavrin::testing::run_curl(args);
  }

  // curl with exactly these arguments, then the address of the path.
  CurlResult raw(std::vector<std::string> args, const std::string& path) const {
    args.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    return tavrin::testing::run_curl(args);
  }

  // A streamed POST that the client gives up after `seconds`, as a user's Stop.
  CurlResult call_for(const std::string& path, const std::string& key, std::string body, int seconds) const {
    return tavrin::testing::run_curl({"-X", "POST", "-H", "content-type: application/json", "-N", "-H",
                                      "authorization: Bearer " + key, "--data-binary", std::move(body), "-m",
                                      std::to_string(seconds), "http://127.0.0.1:" + std::to_string(port_) + path});
  }

  // The engine processes the stand-in saw start, by pid.
  std::vector<std::int64_t> engine_starts() const {
    std::vector<std::int64_t> pids;
    const fs::path record = data_ / "engines" / "standin" / "runtime" / "standin-record.jsonl";
    std::istringstream lines(platform::testing::read_file(record));
    for (std::string line; std::getline(lines, line);) {
      auto value = json::parse_value(line);
      const json::Object* record = value ? value->if_object() : nullptr;
      const json::Value* kind = record ? record->if_contains("record") : nullptr;
      const json::Value* pid = record ? record->if_contains("pid") : nullptr;
      if (kind && kind->is_string() && kind->as_string() == "start" && pid) pids.push_back(pid->to_number<std::int64_t>());
    }
    return pids;
  }

  json::Value list() const {
    auto answer = call("GET", "/api/v1/jobs");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    if (answer.status != 200u) return *json::parse_value(R"({"data":[]})");
    return *json::parse_value(answer.body);
  }

  // The job's record, polled until `done` says so.
  json::Value wait_job(const std::string& id, const std::function<bool(const json::Value&)>& done) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (true) {
      const json::Value listed = list();
      for (const json::Value& job : listed.at("data").as_array())
        if (job.at("id").as_string() == id && (done(job) || std::chrono::steady_clock::now() > deadline)) return job;
      if (std::chrono::steady_clock::now() > deadline) return json::Value();
      std::this_thread::sleep_for(20ms);
    }
  }
  json::Value wait_status(const std::string& id, std::string_view status) const {
    return wait_job(id, [&](const json::Value& job) { return job.at("status").as_string() == status; });
  }

  std::string key_a;
  std::string key_a_id;
  std::string key_b;
  std::string key_admin;

 private:
  platform::testing::TempDir data_;
  unsigned short port_ = 0;
  std::optional<tavrin::testing::ServerProcess> server_;
};

const std::string chat = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";
const std::string streamed_chat = R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true})";
const std::string slow = R"({"chunks":3,"chunk_interval_ms":3000})";

std::string job_body(const std::string& request) { return R"({"request":)" + request + "}"; }

bool health_ok(unsigned short port) {
  auto answer = tavrin::testing::http_get("127.0.0.1", port, "/health");
  return answer && answer->starts_with("HTTP/1.1 200 ");
}

TEST(JobsServer, SubmissionAcceptanceRepeatsAndAccess) {
  JobsServer server;
  server.start();

  // A caller without the inference scope is refused on its head, whatever its body says.
  for (const std::string body : {R"({"kind":"count","request":{}})", R"({"kind":)"}) {
    auto anonymous = server.call("POST", "/api/v1/jobs", "", body);
    EXPECT_EQ(anonymous.status, 401u) << body;
    EXPECT_EQ(code_of(anonymous), "ACCESS_DENIED") << body;
  }
  auto count = server.call("POST", "/api/v1/jobs", server.key_a, R"({"kind":"count","request":{}})");
  EXPECT_EQ(count.status, 400u);
  EXPECT_EQ(code_of(count), "COUNT_ROUTE_REMOVED_USE_RESPONSES_INPUT_TOKENS");
  EXPECT_TRUE(server.list().at("data").as_array().empty()) << "no job is made";

  const std::vector<std::string> idempotent{"idempotency-key: order-7"};
  auto first = server.call("POST", "/api/v1/jobs", server.key_a, job_body(chat), idempotent);
  ASSERT_EQ(first.status, 202u) << first.body;
  const json::Value accepted = body_of(first);
  EXPECT_EQ(keys_of(accepted),
            (std::vector<std::string>{"id", "status", "receipt", "model_fingerprint", "context", "links"}));
  EXPECT_EQ(accepted.at("status").as_string(), "queued");
  EXPECT_EQ(accepted.at("model_fingerprint").as_string().size(), 64u);
  EXPECT_EQ(json::write_compact(accepted.at("context")), "8192");
  const std::string id(accepted.at("id").as_string());
  const std::string receipt(accepted.at("receipt").as_string());
  EXPECT_EQ(json::write_compact(accepted.at("links")),
            R"({"self":"/api/v1/jobs/)" + id + R"(","events":"/api/v1/jobs/)" + id + R"(/events"})");

  auto repeat = server.call("POST", "/api/v1/jobs", server.key_a, job_body(chat), idempotent);
  ASSERT_EQ(repeat.status, 202u);
  EXPECT_EQ(body_of(repeat).at("id"), accepted.at("id"));
  EXPECT_EQ(body_of(repeat).at("receipt"), accepted.at("receipt"));

  const std::string other_chat = R"({"model":"m1","messages":[{"role":"user","content":"other"}]})";
  auto conflict = server.call("POST", "/api/v1/jobs", server.key_a, job_body(other_chat), idempotent);
  EXPECT_EQ(conflict.status, 409u);
  EXPECT_EQ(code_of(conflict), "IDEMPOTENCY_CONFLICT");

  auto changed = server.call("POST", "/api/v1/jobs", server.key_a, job_body(chat),
                             {"x-tavrin-model-fingerprint: " + std::string(64, 'a')});
  EXPECT_EQ(changed.status, 409u);
  EXPECT_EQ(code_of(changed), "MODEL_CONFIGURATION_CHANGED");
  auto matching = server.call("POST", "/api/v1/jobs", server.key_a, job_body(chat),
                              {"x-tavrin-model-fingerprint: " + std::string(accepted.at("model_fingerprint").as_string())});
  EXPECT_EQ(matching.status, 202u) << matching.body;

  auto foreign = server.call("GET", "/api/v1/jobs/" + id, server.key_b);
  EXPECT_EQ(foreign.status, 404u);
  EXPECT_EQ(code_of(foreign), "UNKNOWN_JOB");
  EXPECT_EQ(code_of(server.call("GET", "/api/v1/jobs/no-such-job", server.key_b)), "UNKNOWN_JOB");
  auto with_receipt = server.call("GET", "/api/v1/jobs/" + id, server.key_b, "", {"x-job-receipt: " + receipt});
  EXPECT_EQ(with_receipt.status, 200u);
  EXPECT_EQ(keys_of(body_of(with_receipt)), (std::vector<std::string>{"job", "result"}));
  EXPECT_EQ(server.call("GET", "/api/v1/jobs/" + id, server.key_a).status, 200u);
}

TEST(JobsServer, FullQueueRefusesUntilTheRunningJobEnds) {
  JobsServer server([](Settings& s) {
    s.max_queue = 1;
    s.max_per_client = 1;
  });
  server.scenario(slow);
  server.start();
  auto running = server.call("POST", "/api/v1/jobs", server.key_a, job_body(streamed_chat));
  ASSERT_EQ(running.status, 202u) << running.body;
  auto refused = server.call("POST", "/api/v1/jobs", server.key_b, job_body(chat));
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(code_of(refused), "QUEUE_FULL");
  EXPECT_EQ(server.list().at("data").as_array().size(), 1u);
}

TEST(JobsServer, ListingShowsTheNewest500AndRestartRulesApply) {
  JobsServer server;
  json::Array records;
  for (int i = 0; i < 501; ++i) {
    Metadata record;
    record.id = "job-" + std::to_string(i);
    record.owner = "key:x";
    record.created_at = 4'000'000'000;  // never old enough to be pruned
    record.status = i == 0 ? JobStatus::running : JobStatus::completed;
    record.model = "m1";
    record.engine = "standin";
    record.priority = "interactive";
    record.kind = "inference";
    records.push_back(job_metadata_value(record));
  }
  platform::testing::write_file(server.data() / "jobs.json", json::write_pretty(json::Value(std::move(records))));
  server.start();
  const json::Value listed = server.list();
  const json::Array& data = listed.at("data").as_array();
  ASSERT_EQ(data.size(), 500u);
  EXPECT_EQ(data.front().at("id").as_string(), "job-500");
  EXPECT_EQ(data.back().at("id").as_string(), "job-1");
  EXPECT_TRUE(listed.at("truncated").as_bool());
  EXPECT_EQ(json::write_compact(listed.at("counts")), R"({"active":0,"history":501})");
  EXPECT_EQ(keys_of(listed), (std::vector<std::string>{"data", "maintenance", "counts", "truncated"}));
  EXPECT_EQ(data.front().at("result_info").at("state").as_string(), "lost_after_restart");
}

TEST(JobsServer, KilledMidRunThenRestarted) {
  JobsServer server;
  server.start();
  auto done = server.call("POST", "/api/v1/jobs", server.key_a, job_body(chat));
  ASSERT_EQ(done.status, 202u) << done.body;
  const std::string done_id(body_of(done).at("id").as_string());
  EXPECT_EQ(server.wait_status(done_id, "completed").at("status").as_string(), "completed");
  server.process().signal(SIGKILL);
  server.process().wait();

  server.scenario(slow);
  server.start();
  auto running = server.call("POST", "/api/v1/jobs", server.key_a, job_body(streamed_chat));
  ASSERT_EQ(running.status, 202u) << running.body;
  const std::string running_id(body_of(running).at("id").as_string());
  EXPECT_EQ(server.wait_status(running_id, "running").at("status").as_string(), "running");
  server.process().signal(SIGKILL);
  server.process().wait();

  server.start();
  const json::Value failed = server.wait_status(running_id, "failed");
  EXPECT_EQ(failed.at("error").as_string(), "SERVER_RESTARTED");
  EXPECT_FALSE(failed.at("completed_at").is_null());
  const json::Value completed = server.wait_status(done_id, "completed");
  EXPECT_EQ(json::write_compact(completed.at("result_info")),
            R"({"state":"lost_after_restart","reason":"RESULT_LOST_AFTER_RESTART","expires_at":null})");
  auto read = server.call("GET", "/api/v1/jobs/" + done_id, server.key_a);
  EXPECT_TRUE(body_of(read).at("result").is_null());
}

// The application names of the records a start reads, in their order.
std::vector<std::string> kept_names(const fs::path& data) {
  auto records = read_job_records(data);
  EXPECT_TRUE(records) << (records ? "" : records.error().code);
  std::vector<std::string> names;
  if (records)
    for (const Metadata& record : *records)
      if (record.client_metadata && record.client_metadata->application) names.push_back(*record.client_metadata->application);
  return names;
}

// Several clients submit while the server is killed at a random moment
// after its first acknowledgement, 30 times over, on a small disk, with a
// journal folded every few changes. In every third round the disk is full
// for a moment after the start: each write of the journal fails and refuses
// the admissions it held. Every fourth round the server stops itself just
// after a fold's new jobs.json is in place.
// After every round, what a start reads holds each acknowledged job and no
// refused one, in their order: the records of earlier rounds as they were,
// then this round's, each client's in the order it sent them. Each
// submission names itself as its application; the short queue refuses some.
TEST(JobsServer, KilledAtRandomKeepsEveryAcknowledgedJobAndNoRefusedOne) {
  JobsServer server([](Settings& settings) {
    settings.require_client_keys = false;
    settings.max_queue = 2;
    settings.max_per_client = 2;
  });
  server.scenario(R"({"chunks":2,"chunk_interval_ms":300})");
  SmallDisk disk(server.data(), 12 << 20);
  if (!disk.ready()) GTEST_SKIP() << "a small disk of the test's own needs root";
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::mutex mutex;
  std::set<std::string> acknowledged;
  std::set<std::string> refused;
  std::map<std::string, int> answers;
  std::vector<std::string> kept_before;
  int stopped_at_fold = 0;
  for (int round = 0; round < 30; ++round) {
    const bool stop_at_fold = round % 4 == 3;
    const bool fill = round % 3 == 1;
    std::vector<std::string> environment{"TAVRIN_TEST_JOB_FOLD_BYTES=2048"};
    if (stop_at_fold) environment.push_back("TAVRIN_TEST_KILL_AFTER_STEP=jobs-folded");
    server.start(disk.launch(tavrin::testing::test_server_launch(environment)));
    if (fill) disk.fill();
    std::atomic<bool> killed{false};
    std::atomic<bool> answered{false};
    std::vector<std::thread> clients;
    for (int client = 0; client < 4; ++client)
      clients.emplace_back([&, round, client] {
        for (int n = 0; !killed; ++n) {
          const std::string name = "r" + std::to_string(round) + "c" + std::to_string(client) + "n" + std::to_string(n);
          const CurlResult answer = server.call(
              "POST", "/api/v1/jobs", "",
              R"({"request":)" + chat + R"(,"client_metadata":{"application":")" + name + R"("}})");
          std::lock_guard lock(mutex);
          ++answers[std::to_string(answer.status) + " " + code_of(answer)];
          if (answer.status == 202) {
            acknowledged.insert(name);
            answered = true;
          }
          // An answer with an error code refused the job; a cut connection told nothing.
          else if (answer.status >= 400 && !code_of(answer).empty())
            refused.insert(name);
        }
      });
    if (fill) {
      // Every write of the journal fails until there is room again.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(50, 200)(random)));
      disk.make_room();
    }
    for (int wait = 0; !answered && wait < 1000 && server.process().wait(10ms) == -1; ++wait) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(0, 400)(random)));
    // Stopped at its fold, the server has usually ended by itself.
    if (stop_at_fold && server.process().wait(3s) == 128 + SIGKILL) ++stopped_at_fold;
    server.process().signal(SIGKILL);
    server.process().wait();
    killed = true;
    for (std::thread& client : clients) client.join();

    const std::vector<std::string> kept = kept_names(disk.data());
    const std::string context = "round " + std::to_string(round) + ", seed " + std::to_string(seed);
    std::lock_guard lock(mutex);
    const std::set<std::string> kept_set(kept.begin(), kept.end());
    ASSERT_EQ(kept_set.size(), kept.size()) << "a record twice, " << context;
    for (const std::string& name : acknowledged) ASSERT_TRUE(kept_set.contains(name)) << name << " lost, " << context;
    for (const std::string& name : refused) ASSERT_FALSE(kept_set.contains(name)) << name << " was refused, " << context;
    ASSERT_GE(kept.size(), kept_before.size()) << context;
    ASSERT_EQ(std::vector<std::string>(kept.begin(), kept.begin() + kept_before.size()), kept_before)
        << "the records of earlier rounds moved, " << context;
    std::map<std::string, int> last_of_client;
    for (std::size_t i = kept_before.size(); i < kept.size(); ++i) {
      const std::string& name = kept[i];
      const std::string prefix = "r" + std::to_string(round) + "c";
      ASSERT_TRUE(name.starts_with(prefix)) << name << " after the records of round " << round << ", " << context;
      const std::size_t at = name.find('n');
      const std::string client = name.substr(0, at);
      const int n = std::stoi(name.substr(at + 1));
      ASSERT_TRUE(!last_of_client.contains(client) || last_of_client[client] < n) << name << " out of order, " << context;
      last_of_client[client] = n;
    }
    kept_before = kept;
  }
  std::string tally;
  for (const auto& [answer, count] : answers) tally += answer + ": " + std::to_string(count) + "\n";
  EXPECT_GE(acknowledged.size(), 20u) << "an acknowledgement before most kills\n" << tally;
  EXPECT_GT(answers["429 QUEUE_FULL"], 0) << "the queue's limit refused some\n" << tally;
  EXPECT_GT(answers["507 STORAGE_SPACE_EXHAUSTED"], 0) << "the full disk refused some\n" << tally;
  EXPECT_GT(stopped_at_fold, 0) << "no round stopped at a fold";
  // The start reads what is left as it is.
  server.start(disk.launch());
  EXPECT_TRUE(health_ok(server.port()));
}

const std::string scripted_chunks =
    R"({"stream_pieces":["data: {\"n\":1}\n\n","data: {\"n\":2}\n\n","data: {\"n\":3}\n\ndata: [DONE]\n\n"]})";

TEST(JobsServer, JobEventsCarryIdsAndResume) {
  JobsServer server;
  server.scenario(scripted_chunks);
  server.start();
  auto accepted = server.call("POST", "/api/v1/jobs", server.key_a, job_body(streamed_chat));
  const std::string id(body_of(accepted).at("id").as_string());
  server.wait_status(id, "completed");

  auto events = server.call("GET", "/api/v1/jobs/" + id + "/events", server.key_a);
  EXPECT_EQ(events.status, 200u);
  const std::string state_prefix = "event: state\ndata: {";
  ASSERT_EQ(events.body.rfind(state_prefix, 0), 0u) << events.body;
  const std::string after_state = events.body.substr(events.body.find("\n\n") + 2);
  EXPECT_EQ(after_state,
            "event: content\nid: 1\ndata: {\"n\":1}\n\n"
            "event: content\nid: 2\ndata: {\"n\":2}\n\n"
            "event: content\nid: 3\ndata: {\"n\":3}\n\n"
            "event: end\ndata: {}\n\n");

  auto resumed = server.call("GET", "/api/v1/jobs/" + id + "/events", server.key_a, "", {"Last-Event-ID: 2"});
  const std::string resumed_tail = resumed.body.substr(resumed.body.find("\n\n") + 2);
  EXPECT_EQ(resumed_tail, "event: content\nid: 3\ndata: {\"n\":3}\n\nevent: end\ndata: {}\n\n");

  EXPECT_EQ(code_of(server.call("GET", "/api/v1/jobs/" + id + "/events", server.key_b)), "UNKNOWN_JOB");
}

TEST(JobsServer, ChatStreamCancelledWhileQueued) {
  JobsServer server;
  server.scenario(slow);
  server.start();
  auto running = server.call("POST", "/api/v1/jobs", server.key_a, job_body(streamed_chat));
  const std::string running_id(body_of(running).at("id").as_string());
  server.wait_status(running_id, "running");

  CurlResult stream;
  std::thread client([&] { stream = server.call("POST", "/v1/chat/completions", server.key_a, streamed_chat); });
  std::string queued_id;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (queued_id.empty() && std::chrono::steady_clock::now() < deadline) {
    const json::Value listed = server.list();
    for (const json::Value& job : listed.at("data").as_array())
      if (job.at("status").as_string() == "queued") queued_id = std::string(job.at("id").as_string());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(queued_id.empty());
  EXPECT_EQ(server.call("DELETE", "/api/v1/jobs/" + queued_id, server.key_a).body, R"({"accepted":true})");
  client.join();
  // Before its first chunk, as the same request unstreamed is answered.
  EXPECT_EQ(stream.status, 503u);
  EXPECT_EQ(stream.body, R"({"error":{"code":"REQUEST_CANCELLED","message":"REQUEST_CANCELLED","type":"server_error"}})");
  EXPECT_EQ(server.wait_status(queued_id, "cancelled").at("error").as_string(), "REQUEST_CANCELLED");
}

// The administrator's cancel reaches any owner's job, queued or running.
TEST(JobsServer, AdministratorCancel) {
  JobsServer server;
  server.scenario(slow);
  server.start();
  const auto submit = [&](const std::string& key) {
    auto accepted = server.call("POST", "/api/v1/jobs", key, job_body(streamed_chat));
    EXPECT_EQ(accepted.status, 202u) << accepted.body;
    return std::string(body_of(accepted).at("id").as_string());
  };
  const std::string running = submit(server.key_a);
  server.wait_status(running, "running");
  const std::string queued = submit(server.key_b);
  for (const std::string& id : {queued, running}) {
    const CurlResult cancelled = server.call("DELETE", "/api/v1/admin/jobs/" + id, server.key_admin);
    EXPECT_EQ(cancelled.status, 200u);
    EXPECT_EQ(cancelled.body, R"({"accepted":true})");
    EXPECT_EQ(server.wait_status(id, "cancelled").at("error").as_string(), "REQUEST_CANCELLED") << id;
  }
  // A finished job is accepted and stays as it is.
  EXPECT_EQ(server.call("DELETE", "/api/v1/admin/jobs/" + queued, server.key_admin).status, 200u);
  EXPECT_EQ(server.wait_status(queued, "cancelled").at("status").as_string(), "cancelled");

  const CurlResult unknown = server.call("DELETE", "/api/v1/admin/jobs/no-such-job", server.key_admin);
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(code_of(unknown), "UNKNOWN_JOB");
  // Without the JSON content type the guard refuses it before the route.
  const CurlResult untyped =
      server.raw({"-X", "DELETE", "-H", "authorization: Bearer " + server.key_admin}, "/api/v1/admin/jobs/" + running);
  EXPECT_EQ(untyped.status, 415u);
  EXPECT_EQ(code_of(untyped), "JSON_REQUIRED");
}

TEST(JobsServer, ChatAnswersAndFailures) {
  JobsServer server;
  server.scenario(scripted_chunks);
  server.start();
  auto streamed = server.call("POST", "/v1/chat/completions", server.key_a, streamed_chat);
  EXPECT_EQ(streamed.status, 200u);
  EXPECT_EQ(streamed.body, "data: {\"n\":1}\n\ndata: {\"n\":2}\n\ndata: {\"n\":3}\n\ndata: [DONE]\n\n");
  bool fingerprint = false;
  for (const auto& [name, value] : streamed.headers)
    fingerprint = fingerprint || (name == "x-tavrin-model-fingerprint" && value.size() == 64);
  EXPECT_TRUE(fingerprint);

  auto plain = server.call("POST", "/v1/chat/completions", server.key_a, chat);
  EXPECT_EQ(plain.status, 200u);
  EXPECT_EQ(body_of(plain).at("object").as_string(), "chat.completion");

}

// A request fault is told as one (no client retries it); a job that met a
// passing trouble is still 503.
TEST(JobsServer, ChatAnswersAFailedJobWithTheStatusOfItsCode) {
  JobsServer server;
  server.scenario(R"({"prompt_tokens":100000})");
  server.start();
  auto exceeded = server.call("POST", "/v1/chat/completions", server.key_a, chat);
  EXPECT_EQ(exceeded.status, 400u) << exceeded.body;
  EXPECT_EQ(exceeded.body,
            R"({"error":{"code":"CONTEXT_EXCEEDED","message":"CONTEXT_EXCEEDED","type":"invalid_request_error"}})");
}

// An engine whose runtime cannot start says why where the administrator
// looks, and is not started again for every retry: six chats in three
// seconds start it at most twice, each refusal says when to try again, and
// a profile saved again tries at once.
TEST(JobsServer, AnEngineThatCannotStartSaysWhyAndIsNotStartedForEveryRetry) {
  const std::string line = "error: libfoo.so.1: cannot open shared object file";
  JobsServer server([](Settings& settings) { settings.diagnostic_logs = true; });
  server.scenario(R"({"exit_at_start_status":1,"log_lines":[")" + line + R"("]})");
  server.start();
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_until(began + i * 500ms);
    const auto refused = server.call("POST", "/v1/chat/completions", server.key_a, chat);
    EXPECT_EQ(refused.status, 503u) << refused.body;
    EXPECT_EQ(code_of(refused), "ENGINE_START_FAILED");
    // Whole seconds until the hold ends, at most its 15.
    const std::string retry_after = header_of(refused, "retry-after");
    const auto seconds = retry_after.find_first_not_of("0123456789") == std::string::npos && !retry_after.empty()
                             ? std::stoul(retry_after)
                             : 0;
    EXPECT_TRUE(seconds >= 1 && seconds <= 15) << retry_after;
  }
  EXPECT_LE(server.engine_starts().size(), 2u);

  // The client has the code alone; the administrator has the engine's line.
  const json::Value listed = server.list();
  ASSERT_EQ(listed.at("data").as_array().size(), 6u);
  for (const json::Value& job : listed.at("data").as_array()) {
    EXPECT_EQ(job.at("error"), json::Value("ENGINE_START_FAILED"));
    EXPECT_TRUE(job.at("engine_output").as_string().ends_with(line)) << json::write_compact(job);
  }
  const json::Value failure = body_of(server.call("GET", "/api/v1/installed")).at("start_failures").at("m1");
  EXPECT_EQ(failure.at("code"), json::Value("ENGINE_START_FAILED"));
  EXPECT_TRUE(failure.at("output").as_string().ends_with(line));
  const std::string log = platform::testing::read_file(server.data() / "diagnostics" / "server.jsonl");
  EXPECT_NE(log.find(R"("event":"engine_exited","model":"m1","engine":"standin","code":"EXIT_STATUS_1","output":")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(line + R"("})"), std::string::npos) << log;

  const std::size_t starts = server.engine_starts().size();
  const json::Value profile = body_of(server.call("GET", "/api/v1/models/m1/profile")).at("profile");
  ASSERT_EQ(server.call("PUT", "/api/v1/models/m1/profile", "", json::write_compact(profile)).status, 200u);
  EXPECT_EQ(server.call("POST", "/v1/chat/completions", server.key_a, chat).status, 503u);
  EXPECT_EQ(server.engine_starts().size(), starts + 1) << "a saved profile is tried at once";
}

// An administrator types a relative data directory; the engine, which runs
// in its own folder, is handed paths that still name the same files.
TEST(JobsServer, ARelativeDataDirectoryServesChats) {
  JobsServer server;
  tavrin::testing::ServerLaunch in_parent;
  in_parent.launcher = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh",
                        server.data().parent_path().string()};
  server.start(in_parent, server.data().filename().string());
  const CurlResult answered = server.call("POST", "/v1/chat/completions", server.key_a, chat);
  EXPECT_EQ(answered.status, 200u) << answered.body;
  EXPECT_EQ(body_of(answered).at("object").as_string(), "chat.completion") << answered.body;
}

TEST(JobsServer, ARequestThatAloneExceedsTheMemoryBudgetIs413) {
  JobsServer server([](Settings& settings) { settings.max_memory_bytes = 25'169'920 + 5 * 40'000; });
  server.start();
  // On an empty queue neither can ever fit: 100 kB of prompt is refused on
  // its head, unread; 44 kB is within the head's allowance for escapes and
  // is refused once its estimate is known.
  for (const std::size_t prompt : {100'000, 44'000}) {
    const std::string huge = R"({"model":"m1","messages":[{"role":"user","content":")" + std::string(prompt, 'x') + R"("}]})";
    auto refused = server.call("POST", "/v1/chat/completions", server.key_a, huge);
    EXPECT_EQ(refused.status, 413u) << prompt << ": " << refused.body;
    EXPECT_EQ(code_of(refused), "REQUEST_TOO_LARGE") << prompt;
  }
  // One that fits alone passes.
  EXPECT_EQ(server.call("POST", "/v1/chat/completions", server.key_a, chat).status, 200u);
}

// The answer to a submission, tried until it is `status` or the time is up.
CurlResult submit_until(const JobsServer& server, unsigned status, std::chrono::seconds within = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    auto answer = server.call("POST", "/api/v1/jobs", server.key_a, job_body(chat));
    if (answer.status == status || std::chrono::steady_clock::now() > deadline) return answer;
    std::this_thread::sleep_for(100ms);
  }
}

// A user's Stop on a Responses stream, a request the engine refuses and a
// prompt over the window all leave the one engine process loaded.
TEST(JobsServer, TheEngineStaysLoadedThroughAStopARefusalAndAnOverflow) {
  JobsServer server;
  server.scenario(R"({"chunks":30,"chunk_interval_ms":100,"refuse_text":"refuse this"})");
  server.start();
  const auto responses = [](const std::string& input, bool stream) {
    return R"({"model":"m1","store":false,"stream":)" + std::string(stream ? "true" : "false") + R"(,"input":")" +
           input + R"("})";
  };
  // Loaded first, so that the stopped stream has answered before its second ends, however slow the start.
  const CurlResult loaded = server.call("POST", "/v1/responses", server.key_a, responses("hi", false));
  ASSERT_EQ(loaded.status, 200u) << loaded.body;
  const CurlResult stopped = server.call_for("/v1/responses", server.key_a, responses("hi", true), 1);
  EXPECT_NE(stopped.body.find("response.output_text.delta"), std::string::npos) << stopped.body;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool cancelled = false;
  while (!cancelled && std::chrono::steady_clock::now() < deadline) {
    const json::Value listed = server.list();
    for (const json::Value& job : listed.at("data").as_array()) {
      const json::Value* status = job.as_object().if_contains("status");
      cancelled = cancelled || (status && status->is_string() && status->as_string() == "cancelled");
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(cancelled);
  // The device listing at start-up is a run of the program too.
  const auto before = server.engine_starts();
  ASSERT_FALSE(before.empty());

  EXPECT_EQ(code_of(server.call("POST", "/v1/responses", server.key_a, responses("refuse this", false))),
            "ENGINE_REQUEST_REJECTED");
  EXPECT_EQ(code_of(server.call("POST", "/v1/responses", server.key_a, responses(std::string(40'000, 'x'), false))),
            "CONTEXT_EXCEEDED");
  const CurlResult answered = server.call("POST", "/v1/responses", server.key_a, responses("hi", true));
  EXPECT_NE(answered.body.find("response.completed"), std::string::npos) << answered.body;
  EXPECT_EQ(server.engine_starts(), before) << "no engine started again";
  EXPECT_EQ(::kill(static_cast<pid_t>(before.back()), 0), 0) << "the first engine still runs";
}

// A streamed answer of `count` content deltas `interval_ms` apart; a plain
// answer is at once.
std::string long_streams(int count, int interval_ms) {
  const std::string delta = R"(data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":1,)"
                            R"(\"model\":\"m1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"w \"},)"
                            R"(\"finish_reason\":null}]}\n\n)";
  std::string pieces;
  for (int i = 0; i < count; ++i) pieces += (i ? ",\"" : "\"") + delta + "\"";
  return R"({"stream_pieces":[)" + pieces + R"(,"data: [DONE]\n\n"],"piece_interval_ms":)" +
         std::to_string(interval_ms) + "}";
}

// A client that stops its stream, of either API, stops the engine's work on
// it: its job ends cancelled, and the next chat is answered by the same
// engine at once, not after the 50 seconds the stopped answer had left.
TEST(JobsServer, AClientThatStopsItsStreamFreesTheEngineForTheNextChat) {
  JobsServer server;
  server.scenario(long_streams(5000, 10));
  server.start();
  ASSERT_EQ(server.call("POST", "/v1/chat/completions", server.key_a, chat).status, 200u) << "the engine is loaded";
  const auto engines = server.engine_starts();
  const std::string responses = R"({"model":"m1","store":false,"stream":true,"input":"hi"})";
  for (const auto& [path, body] : {std::pair{"/v1/chat/completions", streamed_chat}, {"/v1/responses", responses}}) {
    const CurlResult stopped = server.call_for(path, server.key_a, body, 1);
    EXPECT_NE(stopped.body.find("w "), std::string::npos) << path << ": " << stopped.body;
    const CurlResult next = server.raw({"-X", "POST", "-H", "content-type: application/json", "-H",
                                        "authorization: Bearer " + server.key_a, "--data-binary", chat, "-m", "20"},
                                       "/v1/chat/completions");
    EXPECT_EQ(next.status, 200u) << path << ": " << next.body;
    const json::Value listed = server.list();
    std::vector<std::string> statuses;
    for (const json::Value& job : listed.at("data").as_array()) statuses.emplace_back(job.at("status").as_string());
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "cancelled"), path == std::string("/v1/responses") ? 2 : 1);
  }
  EXPECT_EQ(server.engine_starts(), engines) << "the same engine served every chat";
}

// As `taskset -c` starts a service on two CPUs: a profile without threads
// gives its engine those two, and the console's view says so.
TEST(JobsServer, AProfileWithoutThreadsGivesTheEngineTheCpusTheServerMayUse) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  std::string list;
  for (int cpu : cpus) list += (list.empty() ? "" : ",") + std::to_string(cpu);
  // A quota of the machine's own may cut them further.
  const auto own = platform::own_cpu_cgroup();
  const auto count = static_cast<std::uint32_t>(cpus.size());
  const std::uint32_t expected = own ? platform::usable_cpus(count, *own) : count;
  JobsServer server;
  server.start({.launcher = {"/usr/bin/taskset", "-c", list}});
  ASSERT_EQ(server.call("POST", "/v1/chat/completions", server.key_a, chat).status, 200u);
  const fs::path record = server.data() / "engines" / "standin" / "runtime" / "standin-record.jsonl";
  std::istringstream lines(platform::testing::read_file(record));
  std::vector<std::string> threads;
  for (std::string line; std::getline(lines, line);) {
    const json::Value start = *json::parse_value(line);
    if (start.at("record").as_string() != "start") continue;
    const json::Array& argv = start.at("argv").as_array();
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i].as_string() == "--threads") threads.emplace_back(argv[i + 1].as_string());
  }
  EXPECT_EQ(threads, std::vector<std::string>{std::to_string(expected)});
  const CurlResult installed = server.call("GET", "/api/v1/installed", server.key_admin);
  EXPECT_EQ(body_of(installed).at("automatic_threads"), expected) << installed.body;
}

// A background job is no client's to stop: the one that follows its events
// and leaves after the first of its content stops only its own reading.
// (The engine's start comes first: on a loaded machine it takes a second or
// more, so the follower leaves once it has read content, not at a set time.)
TEST(JobsServer, ABackgroundJobRunsOnWhenItsFollowerLeaves) {
  JobsServer server;
  server.scenario(long_streams(100, 20));
  server.start();
  auto accepted = server.call("POST", "/api/v1/jobs", server.key_a, job_body(streamed_chat));
  ASSERT_EQ(accepted.status, 202u) << accepted.body;
  const std::string id(body_of(accepted).at("id").as_string());
  {
    tavrin::testing::RawClient follower(server.port());
    ASSERT_TRUE(follower.send("GET /api/v1/jobs/" + id + "/events HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(server.port()) + "\r\nAuthorization: Bearer " + server.key_a + "\r\n\r\n"));
    EXPECT_TRUE(follower.read_until("event: content", 60s)) << follower.received();
    EXPECT_EQ(follower.received().find("event: end"), std::string::npos) << "it left before the job ended";
  }
  EXPECT_EQ(server.wait_status(id, "completed").at("status").as_string(), "completed");
  const CurlResult events = server.call("GET", "/api/v1/jobs/" + id + "/events", server.key_a);
  EXPECT_NE(events.body.find("id: 100\n"), std::string::npos) << "every delta is the job's";
}

TEST(JobsServer, AJobsFileThatCannotBeWrittenRefusesJobsAndTheServerRunsOn) {
  JobsServer server;
  server.start();
  // A folder where the journal's segment, made empty by the start, was: it
  // cannot be opened, whatever the rights.
  const fs::path segment = server.data() / (std::string(server::job_journal_prefix) + "1");
  ASSERT_EQ(fs::file_size(segment), 0u);
  fs::remove(segment);
  fs::create_directories(segment / "in-the-way");
  auto refused = server.call("POST", "/api/v1/jobs", server.key_a, job_body(chat));
  EXPECT_EQ(refused.status, 500u) << refused.body;
  EXPECT_EQ(code_of(refused), "STORAGE_UNAVAILABLE");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(server.process().wait(20ms), -1) << server.process().stderr_text();
  EXPECT_TRUE(health_ok(server.port()));
  EXPECT_TRUE(server.list().at("data").as_array().empty()) << "the refused job left no trace";

  fs::remove_all(segment);
  EXPECT_EQ(submit_until(server, 202).status, 202u);
  // The failure, and its end, each told once.
  EXPECT_EQ(server.process().stderr_text(), "JOB_FILE_WRITE_FAILED STORAGE_UNAVAILABLE " + segment.string() +
                                                ": Is a directory\nJOB_FILE_WRITE_RESUMED " + segment.string() + "\n");
}

// A finished job's record as a busy server keeps them, of one of seven keys.
KeptJobRecord finished_record(std::size_t index, std::uint64_t now) {
  KeptJobRecord record = server::finished_job_record("key:" + std::to_string(index % 7), now);
  record.result_unavailable = "RESULT_LOST_AFTER_RESTART";
  return record;
}

std::uint64_t written_bytes(pid_t pid) {
  const std::string io = platform::testing::read_file("/proc/" + std::to_string(pid) + "/io");
  const auto at = io.find("\nwrite_bytes: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 14));
}

TEST(JobsServer, AnIdleServerWithAFullTableWritesNothing) {
  JobsServer server;
  std::vector<KeptJobRecord> records;
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  for (std::size_t i = 0; i < 20'000; ++i) records.push_back(finished_record(i, now));
  const std::string text = jobs_file_text(records);
  platform::testing::write_file(server.data() / "jobs.json", text);
  server.start();
  ASSERT_TRUE(health_ok(server.port()));
  const fs::path file = server.data() / "jobs.json";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::uint64_t written = written_bytes(server.process().pid());
  // Three of the worker's 2 s passes.
  std::this_thread::sleep_for(6500ms);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "jobs.json was rewritten";
  // Anything else it may write (its per-minute resource history) is far smaller than the table.
  EXPECT_LT(written_bytes(server.process().pid()) - written, text.size() / 10);
  EXPECT_TRUE(health_ok(server.port()));
}

// At the cap of finished records a new job is taken at once: the oldest
// finished record makes room, for good.
TEST(JobsServer, AFullTableOfFinishedRecordsAdmitsANewJobAtOnce) {
  JobsServer server;
  std::vector<KeptJobRecord> records;
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  for (std::size_t i = 0; i < server::job_record_limit; ++i) records.push_back(finished_record(i, now));
  records[0].owner = records[1].owner = "key:" + server.key_a_id;
  platform::testing::write_file(server.data() / "jobs.json", jobs_file_text(records));
  server.start();
  const std::string oldest = "/api/v1/jobs/" + records[0].id;
  EXPECT_EQ(server.call("GET", oldest, server.key_a).status, 200u);

  auto accepted = server.call("POST", "/api/v1/jobs", server.key_a, job_body(chat));
  ASSERT_EQ(accepted.status, 202u) << accepted.body;
  const std::string id(body_of(accepted).at("id").as_string());
  const auto gone = [&] {
    const CurlResult evicted = server.call("GET", oldest, server.key_a);
    EXPECT_EQ(evicted.status, 404u) << evicted.body;
    EXPECT_EQ(code_of(evicted), "UNKNOWN_JOB");
    EXPECT_EQ(server.call("GET", "/api/v1/jobs/" + records[1].id, server.key_a).status, 200u);
    EXPECT_EQ(server.call("GET", "/api/v1/jobs/" + id, server.key_a).status, 200u);
  };
  gone();
  server.process().signal(SIGKILL);
  server.process().wait();
  auto kept = read_job_records(server.data());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), server::job_record_limit);
  server.start();
  gone();
}

TEST(JobsServer, SecondsWithoutFreeDescriptorsAreSurvived) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  JobsServer server;
  server.start();
  const rlimit low{64, 64};
  ASSERT_EQ(::prlimit(server.process().pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<tavrin::testing::RawClient> clients;
  for (int i = 0; i < 70; ++i) clients.emplace_back(server.port());
  // Longer than the worker's passes, which once wrote the job file each time.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(server.process().wait(20ms), -1) << server.process().stderr_text();
  clients.clear();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!health_ok(server.port()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(health_ok(server.port())) << server.process().stderr_text();
  EXPECT_EQ(server.process().stderr_text().find("JOB_PERSIST_FAILED"), std::string::npos);
}

// Started with 64 descriptors and 70 idle connections held: the share kept
// for the engine serves the chat. With the soft limit then lowered for a
// moment so that no descriptor is left, a chat whose engine cannot be reached
// is refused and the server lives on; once the connections go, it is served.
TEST(JobsServer, FewDescriptorsAndManyIdleConnectionsNeverEndTheServer) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  for (const bool lowered : {false, true}) {
    SCOPED_TRACE(lowered ? "lowered" : "64");
    JobsServer server;
    tavrin::testing::ServerLaunch launch;
    launch.launcher = {"/bin/sh", "-c", "ulimit -n 64 && exec \"$@\"", "sh"};
    server.start(launch);
    const pid_t pid = server.process().pid();
    // Lowered: the engine already runs, so that the chat needs one socket
    // more, to the engine, and none is left.
    if (lowered) {
      ASSERT_EQ(server.call("POST", "/v1/chat/completions", server.key_a, chat).status, 200u);
    }
    std::vector<tavrin::testing::RawClient> clients;
    for (int i = 0; i < 70; ++i) clients.emplace_back(server.port());
    tavrin::testing::RawClient asker(server.port());
    const rlim_t unused = tavrin::testing::lowest_free_descriptor(pid);
    if (lowered) {
      const rlimit low{unused, 64};
      ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);
    }
    ASSERT_TRUE(asker.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                           "\r\nAuthorization: Bearer " + server.key_a +
                           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(chat.size()) + "\r\n\r\n" + chat));
    asker.closed_within(10s);
    const std::string expected = lowered ? "HTTP/1.1 503 " : "HTTP/1.1 200 ";
    EXPECT_EQ(asker.received().substr(0, expected.size()), expected) << asker.received();
    // Past the moment a failed engine stop once ended the server.
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(server.process().wait(20ms), -1) << server.process().stderr_text();
    if (lowered) {
      // The shortage passes, as it does once other work lets go.
      const rlimit restored{64, 64};
      ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &restored, nullptr), 0);
    }
    EXPECT_TRUE(health_ok(server.port())) << server.process().stderr_text();
    clients.clear();
    const CurlResult served = server.call("POST", "/v1/chat/completions", server.key_a, chat);
    EXPECT_EQ(served.status, 200u) << served.body << server.process().stderr_text();
    EXPECT_EQ(server.process().stderr_text().find("STORAGE_UNAVAILABLE"), std::string::npos)
        << server.process().stderr_text();
  }
}

// A clean stop on a full disk cannot fold the journal into jobs.json. The
// next start, on the disk still full, serves from what it read and says why
// it could not fold; new jobs are refused as a full disk refuses them, and
// the journal is folded, as that start restored it, once there is room.
TEST(JobsServer, AStartWithoutRoomToFoldServesWhatItReadAndFoldsOnceThereIsRoom) {
  JobsServer server([](Settings& settings) { settings.require_client_keys = false; });
  // A table far larger than what a stop frees.
  std::vector<KeptJobRecord> finished;
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  for (std::size_t i = 0; i < 2'000; ++i) finished.push_back(finished_record(i, now));
  platform::testing::write_file(server.data() / "jobs.json", jobs_file_text(finished));
  SmallDisk disk(server.data(), 4 << 20);
  if (!disk.ready()) GTEST_SKIP() << "a small disk of the test's own needs root";
  server.start(disk.launch());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const CurlResult accepted = server.call("POST", "/api/v1/jobs", server.key_a, job_body(chat));
    ASSERT_EQ(accepted.status, 202u) << accepted.body;
    ids.emplace_back(body_of(accepted).at("id").as_string());
  }
  for (const std::string& id : ids) server.wait_status(id, "completed");
  disk.fill();
  server.process().signal(SIGTERM);
  server.process().wait();
  ASSERT_GT(server::job_journal_size(disk.data()), 0u) << "the stop had room to fold";

  disk.fill();
  server.start(disk.launch(), std::nullopt, true);
  EXPECT_EQ(server.process().stderr_text(), "JOB_JOURNAL_FOLD_FAILED STORAGE_SPACE_EXHAUSTED\n");
  for (const std::string& id : ids)
    EXPECT_EQ(json::write_compact(server.wait_status(id, "completed").at("result_info")),
              R"({"state":"lost_after_restart","reason":"RESULT_LOST_AFTER_RESTART","expires_at":null})");
  disk.fill();
  const CurlResult refused = server.call("POST", "/api/v1/jobs", server.key_a, job_body(chat));
  EXPECT_EQ(refused.status, 507u) << refused.body;
  EXPECT_EQ(code_of(refused), "STORAGE_SPACE_EXHAUSTED");

  disk.make_room();
  // The fold's next try comes after a pause that doubles, up to a minute,
  // while the disk stays full. A segment begun for the lines after it may
  // stay, empty.
  EXPECT_TRUE(platform::testing::eventually([&] { return server::job_journal_size(disk.data()) == 0; }, 90s))
      << server.process().stderr_text();
  auto records = read_job_records(disk.data());
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2'003u);
  for (std::size_t i = 2'000; i < records->size(); ++i) {
    EXPECT_EQ((*records)[i].id, ids[i - 2'000]);
    EXPECT_EQ((*records)[i].result_unavailable, "RESULT_LOST_AFTER_RESTART");
  }
  EXPECT_EQ(submit_until(server, 202).status, 202u);
}

// A journal cut in the middle of a line after the server was killed: the
// next start keeps what reads, serves chats, and says which file lost how
// many records and where it kept the file as it was found.
TEST(JobsServer, ADamagedJournalIsToldAndTheServerServes) {
  JobsServer server;
  server.start();
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    const CurlResult accepted = server.call("POST", "/api/v1/jobs", server.key_a, job_body(chat));
    ASSERT_EQ(accepted.status, 202u) << accepted.body;
    ids.emplace_back(body_of(accepted).at("id").as_string());
  }
  for (const std::string& id : ids) server.wait_status(id, "completed");
  // The mark follows the last line written, a moment later.
  const fs::path segment = server.data() / (std::string(server::job_journal_prefix) + "1");
  ASSERT_TRUE(platform::testing::eventually([&] {
    const std::string held = platform::testing::read_file(segment);
    const auto mark = read_job_journal_mark(platform::testing::read_file(server.data() / "jobs.mark"));
    return mark && mark->written == static_cast<std::uint64_t>(std::count(held.begin(), held.end(), '\n'));
  }));
  server.process().signal(SIGKILL);
  server.process().wait();
  const std::string lines = platform::testing::read_file(segment);
  const std::size_t cut = lines.rfind('\n', lines.size() * 2 / 3);
  platform::testing::write_file(segment, lines.substr(0, cut - 10));
  const std::uint64_t kept_lines = static_cast<std::uint64_t>(std::count(lines.begin(), lines.begin() + cut, '\n'));

  server.start(tavrin::testing::ServerLaunch{}, std::nullopt, true);
  const CurlResult answered = server.call("POST", "/v1/chat/completions", server.key_a, chat);
  EXPECT_EQ(answered.status, 200u) << answered.body;
  const json::Value status = body_of(server.call("GET", "/api/v1/status"));
  const json::Array& damage = status.at("job_file_damage").as_array();
  ASSERT_EQ(damage.size(), 1u) << json::write_compact(status);
  const std::uint64_t lost = damage[0].at("lost_records").to_number<std::uint64_t>();
  const std::uint64_t written = static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
  EXPECT_EQ(lost, written - kept_lines);
  EXPECT_EQ(damage[0].at("file").as_string(), segment.string());
  const std::string copy(damage[0].at("copy").as_string());
  EXPECT_EQ(platform::testing::read_file(copy), lines.substr(0, cut - 10));
  EXPECT_EQ(server.process().stderr_text(), "JOB_FILE_DAMAGED " + segment.string() + " lost_records=" +
                                                std::to_string(lost) + " copy=" + copy + "\n");
}

// A disk full of four other keys' unread records: a chat, which keeps
// nothing for later, is answered, before a restart and after it; a job
// kept for later that was admitted with room for its end writes that end on
// the full disk, and reads back as it ended after the restart.
TEST(JobsServer, AFullDiskAnswersChatsAndKeepsTheEndsOfTheJobsItHolds) {
  JobsServer server;
  server.scenario(R"({"chunks":3,"chunk_interval_ms":1000})");
  std::vector<KeptJobRecord> others;
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  for (std::size_t i = 0; i < 4'000; ++i) {
    others.push_back(server::finished_job_record("key:other-" + std::to_string(i % 4), now));
    others.back().unread = true;
  }
  platform::testing::write_file(server.data() / "jobs.json", jobs_file_text(others));
  SmallDisk disk(server.data(), 256 << 10);
  if (!disk.ready()) GTEST_SKIP() << "a small disk of the test's own needs root";
  server.start(disk.launch());
  const CurlResult accepted = server.call("POST", "/api/v1/jobs", server.key_a, job_body(chat));
  ASSERT_EQ(accepted.status, 202u) << accepted.body;
  const std::string id(body_of(accepted).at("id").as_string());
  server.wait_status(id, "running");
  disk.fill();
  const auto chats_answered = [&] {
    for (int i = 0; i < 2; ++i) {
      const CurlResult answered = server.call("POST", "/v1/chat/completions", server.key_a, chat);
      EXPECT_EQ(answered.status, 200u) << answered.body << server.process().stderr_text();
    }
  };
  chats_answered();
  server.wait_status(id, "completed");
  EXPECT_EQ(server.call("GET", "/api/v1/jobs/" + id, server.key_a).status, 200u) << "its owner reads it";

  server.process().signal(SIGKILL);
  server.process().wait();
  disk.fill();
  server.start(disk.launch(), std::nullopt, true);
  chats_answered();
  const json::Value ended = server.wait_status(id, "completed");
  EXPECT_EQ(ended.at("status").as_string(), "completed") << json::write_compact(ended);
  EXPECT_EQ(json::write_compact(ended.at("result_info")),
            R"({"state":"lost_after_restart","reason":"RESULT_LOST_AFTER_RESTART","expires_at":null})");
  server.process().signal(SIGTERM);
  server.process().wait();
  auto records = read_job_records(disk.data());
  ASSERT_TRUE(records);
  EXPECT_EQ(std::count_if(records->begin(), records->end(),
                          [](const KeptJobRecord& record) { return record.owner.starts_with("key:other-"); }),
            4'000);
}

// The server on a small file system of its own (a tmpfs in a mount
// namespace of its own), holding a copy of the data directory.
tavrin::testing::ServerLaunch on_small_disk(const fs::path& data) {
  tavrin::testing::ServerLaunch launch;
  launch.launcher = {"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
                     "copy=$(mktemp -d) && cp -a \"$1\"/. \"$copy\" && mount -t tmpfs -o size=8m,mode=0700 tmpfs \"$1\" && "
                     "cp -a \"$copy\"/. \"$1\" && rm -rf \"$copy\" && shift && exec \"$@\"",
                     "sh", data.string()};
  return launch;
}

// Runs a shell command in the server's mount namespace.
int in_server_namespace(pid_t pid, const std::string& command) {
  const std::string line = "nsenter -t " + std::to_string(pid) + " -m -- sh -c '" + command + "' >/dev/null 2>&1";
  return std::system(line.c_str());
}

// A refused job leaves nothing unsaved, so a disk that stays full longer
// than the limit on unsaved changes (60 s) is outlived too. A chat, which
// keeps nothing for later, is answered throughout.
TEST(JobsServer, AFullDiskIsAnsweredAndOutlived) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small disk of the test's own needs root";
  // Open settings: the administrator's requests need no key here.
  JobsServer server([](Settings& settings) { settings.require_client_keys = false; });
  server.start(on_small_disk(server.data()));
  const pid_t pid = server.process().pid();
  const std::string folder = server.data().string();
  auto current = json::read_json<Settings>(server.call("GET", "/api/v1/settings").body);
  ASSERT_TRUE(current);
  // The engine runs before the disk fills, as it does on a server in use.
  ASSERT_EQ(server.call("POST", "/v1/chat/completions", server.key_a, chat).status, 200u);
  // Filled again before each refusal: a refused write gives back the pages it took.
  const auto fill = [&] {
    in_server_namespace(pid, "cat /dev/zero >> " + folder + "/fill");
    ASSERT_EQ(in_server_namespace(pid, "test -s " + folder + "/fill"), 0);
  };
  fill();

  Settings changed = *current;
  changed.queue_timeout_seconds += 1;
  auto put = server.call("PUT", "/api/v1/settings", "", json::to_compact(changed));
  EXPECT_EQ(put.status, 507u) << put.body;
  EXPECT_EQ(code_of(put), "STORAGE_SPACE_EXHAUSTED");
  // A chat keeps nothing for later: it needs no room.
  fill();
  const CurlResult chatted = server.call("POST", "/v1/chat/completions", server.key_a, chat);
  EXPECT_EQ(chatted.status, 200u) << chatted.body << server.process().stderr_text();
  // Past the moment the unsaved limit once stopped the server.
  const auto until = std::chrono::steady_clock::now() + 65s;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5s);
    ASSERT_EQ(server.process().wait(20ms), -1) << server.process().stderr_text();
    EXPECT_TRUE(health_ok(server.port()));
  }
  // A job kept for later needs room for its end: taken while the room set
  // aside before lasts, then refused.
  fill();
  const CurlResult job = submit_until(server, 507);
  EXPECT_EQ(job.status, 507u) << job.body;
  EXPECT_EQ(code_of(job), "STORAGE_SPACE_EXHAUSTED");
  EXPECT_EQ(server.call("POST", "/v1/chat/completions", server.key_a, chat).status, 200u);

  ASSERT_EQ(in_server_namespace(pid, "rm " + folder + "/fill"), 0);
  EXPECT_EQ(server.call("PUT", "/api/v1/settings", "", json::to_compact(changed)).status, 200u);
  EXPECT_EQ(submit_until(server, 202).status, 202u);
  const CurlResult answered = server.call("POST", "/v1/chat/completions", server.key_a, chat);
  EXPECT_EQ(answered.status, 200u) << answered.body;
  EXPECT_TRUE(health_ok(server.port()));
  // Refused jobs: one line for the run of refusals and one for its end.
  const std::string segment = (server.data() / (std::string(server::job_journal_prefix) + "1")).string();
  EXPECT_EQ(server.process().stderr_text(), "JOB_FILE_WRITE_FAILED STORAGE_SPACE_EXHAUSTED " + segment +
                                                ": No space left on device\nJOB_FILE_WRITE_RESUMED " + segment + "\n");
}

}  // namespace

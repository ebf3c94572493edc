#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "ai-server/engine/tests/engine_fixture.hpp"
#include "ai-server/front_door/body_budget.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/jobs/job_file.hpp"
#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/jobs/job_submission.hpp"
#include "ai-server/startup/storage.hpp"
#include "ai-server/tests/file_writes_refused.hpp"
#include "ai-server/tests/kept_job_records.hpp"

using namespace tavrin;
using namespace tavrin::server;
namespace fs = std::filesystem;

namespace {

const Auth owner_a{.subject = "key:a", .authenticated = true};
const Auth owner_b{.subject = "key:b", .authenticated = true};

struct Admission {
  tavrin::testing::EngineFixture fixture;

  Result<json::Value> submit(std::string_view request, const Auth& auth = owner_a, Headers headers = {},
                             std::string_view priority = "interactive") {
    Submission submission;
    submission.request = *json::parse_value(request);
    submission.priority = std::string(priority);
    const HttpRequest carrier = tavrin::testing::make_request("POST", "/api/v1/jobs", std::move(headers));
    return fixture.run(submit_job(fixture.state, carrier, auth, submission));
  }
  std::size_t jobs() {
    std::lock_guard lock(fixture.state.shared->mutex);
    return fixture.state.shared->value.jobs.size();
  }
};

const std::string hello_chat = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";

std::string submission_code(const Result<json::Value>& result) { return result ? "accepted" : result.error().code; }

TEST(SubmitJob, HeaderRules) {
  struct Case {
    std::string name;
    Headers headers;
    std::string code;
  };
  const std::vector<Case> cases{
      {"an empty fingerprint passes the first look and fails the second", {{"x-tavrin-model-fingerprint", ""}},
       "INVALID_MODEL_FINGERPRINT"},
      {"upper-case hex is not a fingerprint", {{"x-tavrin-model-fingerprint", std::string(64, 'A')}},
       "INVALID_MODEL_FINGERPRINT"},
      {"a fingerprint that is not text", {{"x-tavrin-model-fingerprint", "\x01"}}, "INVALID_MODEL_FINGERPRINT"},
      {"a key of 128 characters", {{"idempotency-key", std::string(128, 'k')}}, "accepted"},
      {"a key of 129 characters", {{"idempotency-key", std::string(129, 'k')}}, "INVALID_IDEMPOTENCY_KEY"},
      {"an empty key", {{"idempotency-key", ""}}, "INVALID_IDEMPOTENCY_KEY"},
  };
  for (const auto& c : cases) {
    Admission admission;
    EXPECT_EQ(submission_code(admission.submit(hello_chat, owner_a, c.headers)), c.code) << c.name;
  }
}

TEST(SubmitJob, ClassAndModelRules) {
  Admission admission;
  EXPECT_EQ(submission_code(admission.submit(hello_chat, owner_a, {}, "urgent")), "INVALID_JOB");
  EXPECT_EQ(submission_code(admission.submit(R"({"model":"nope","messages":[{"role":"user","content":"hi"}]})")), "MODEL_NOT_INSTALLED");
  EXPECT_EQ(submission_code(admission.submit(R"({"model":"nope","messages":[{"role":"user","content":"hi"}]})", owner_a,
                                  {{"x-tavrin-model-fingerprint", std::string(64, 'a')}})),
            "MODEL_CONFIGURATION_CHANGED");
  // Without a capability document the model's own list decides, and it lists nothing.
  EXPECT_EQ(submission_code(admission.submit(R"({"model":"m1","messages":[{"role":"user","content":"image_url"}]})")),
            "VISION_UNAVAILABLE");
  EXPECT_EQ(submission_code(admission.submit(R"({"model":"m1","messages":[{"role":"user","content":"an image_url here"}]})")),
            "accepted");
  EXPECT_EQ(submission_code(admission.submit(R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}]})")), "CAPABILITY_UNAVAILABLE");
  EXPECT_EQ(submission_code(admission.submit(R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"response_format":{"type":"json_schema","json_schema":{"name":"x","schema":{"type":"object"}}}})")), "CAPABILITY_UNAVAILABLE");
  EXPECT_EQ(admission.jobs(), 1u);
}

// A request decoded from a large body is admitted on the blocking pool, as
// it was decoded there: its documents are written and signed whole, which
// the connection's thread would otherwise do while its other clients wait.
TEST(SubmitJob, ARequestFromALargeBodyIsAdmittedOffTheConnectionsThread) {
  for (const std::size_t body : {std::size_t{1'000}, pooled_decoding_bytes + 1}) {
    Admission admission;
    auto services = std::make_shared<EngineServices>(*admission.fixture.state.engine_services);
    std::thread::id checked;
    services->check_request_capabilities = [&checked, check = services->check_request_capabilities](
                                               const InferenceTarget& target, const json::Value& request) {
      checked = std::this_thread::get_id();
      return check(target, request);
    };
    admission.fixture.state.engine_services = services;
    HttpRequest carrier = tavrin::testing::make_request("POST", "/api/v1/jobs");
    carrier.decoded_body_bytes = body;
    Submission submission;
    submission.request = *json::parse_value(hello_chat);
    auto submit = [&]() -> boost::asio::awaitable<std::thread::id> {
      const std::thread::id connection = std::this_thread::get_id();
      auto submitting = submit_job(admission.fixture.state, carrier, owner_a, submission);
      const auto accepted = co_await std::move(submitting);
      EXPECT_TRUE(accepted) << body;
      co_return connection;
    };
    const std::thread::id connection = admission.fixture.run(submit());
    if (body <= pooled_decoding_bytes)
      EXPECT_EQ(checked, connection);
    else
      EXPECT_NE(checked, connection);
    EXPECT_EQ(admission.jobs(), 1u) << body;
  }
}

// A job's request counts in the server's budget for bodies through its
// admission, and no longer once its job is queued or refused.
TEST(SubmitJob, ARequestsBodyCountsInTheBudgetUntilItsJobIsAdmitted) {
  for (const std::string& request : {hello_chat, std::string(R"({"model":"nope","messages":[]})")}) {
    Admission admission;
    BodyBudget budget(1 << 20);
    BodyBudget::Turn turn = admission.fixture.run(budget.take(100'000, BodyCaller{true, "key:a"}));
    ASSERT_TRUE(turn.hold);
    auto services = std::make_shared<EngineServices>(*admission.fixture.state.engine_services);
    std::optional<std::size_t> held_while_admitted;
    services->check_request_capabilities = [&, check = services->check_request_capabilities](
                                               const InferenceTarget& target, const json::Value& value) {
      held_while_admitted = budget.held();
      return check(target, value);
    };
    admission.fixture.state.engine_services = services;
    HttpRequest carrier = tavrin::testing::make_request("POST", "/api/v1/jobs");
    carrier.body_hold = std::move(turn.hold);
    Submission submission;
    submission.request = *json::parse_value(request);
    (void)admission.fixture.run(submit_job(admission.fixture.state, carrier, owner_a, submission));
    if (held_while_admitted) {
      EXPECT_EQ(*held_while_admitted, 100'000u) << request;
    }
    EXPECT_EQ(budget.held(), 0u) << request;
  }
}

TEST(SubmitJob, IdempotencyKeysBelongToTheirOwner) {
  Admission admission;
  const Headers key{{"idempotency-key", "same"}};
  auto a = admission.submit(hello_chat, owner_a, key);
  auto b = admission.submit(hello_chat, owner_b, key);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->at("id"), b->at("id"));
  EXPECT_EQ(admission.submit(hello_chat, owner_a, key)->at("id"), a->at("id"));
  EXPECT_EQ(admission.jobs(), 2u);
}

TEST(SubmitJob, LimitsAndMaintenance) {
  const auto with = [](Admission& admission, auto edit) {
    std::lock_guard lock(admission.fixture.state.shared->mutex);
    edit(admission.fixture.state.shared->value);
  };
  {
    Admission admission;
    with(admission, [](SharedData& shared) {
      Settings settings = *shared.settings;
      settings.max_queue = 2;
      settings.max_per_client = 1;
      shared.settings.replace(settings);
    });
    ASSERT_TRUE(admission.submit(hello_chat, owner_a));
    EXPECT_EQ(submission_code(admission.submit(hello_chat, owner_a)), "QUEUE_FULL") << "one active job per owner";
    EXPECT_EQ(submission_code(admission.submit(hello_chat, owner_b)), "accepted");
    EXPECT_EQ(submission_code(admission.submit(R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})", Auth{.subject = "key:c", .authenticated = true})),
              "QUEUE_FULL")
        << "two active jobs in all";
  }
  {
    Admission admission;
    with(admission, [](SharedData& shared) {
      Settings settings = *shared.settings;
      settings.max_memory_bytes = 25'169'919;
      shared.settings.replace(settings);
    });
    auto alone = admission.submit(hello_chat);
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error(), (ApiError{"REQUEST_TOO_LARGE", 413})) << "below 25,169,920 bytes no job fits, ever";
  }
  {
    // A job that would fit alone waits its turn: QUEUE_FULL while another is held.
    Admission admission;
    ASSERT_TRUE(admission.submit(hello_chat));
    std::uint64_t estimate = 0;
    with(admission, [&](SharedData& shared) {
      estimate = shared.jobs.front().result_bytes;
      Settings settings = *shared.settings;
      settings.max_memory_bytes = 25'169'920 + 5 * estimate;
      shared.settings.replace(settings);
    });
    auto queued = admission.submit(hello_chat, owner_b);
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error(), (ApiError{"QUEUE_FULL", 429}));
  }
  {
    Admission admission;
    with(admission, [](SharedData& shared) { shared.updating = true; });
    EXPECT_EQ(submission_code(admission.submit(hello_chat)), "SERVER_MAINTENANCE");
    with(admission, [](SharedData& shared) {
      shared.updating = false;
      shared.storage_busy = true;
    });
    EXPECT_EQ(submission_code(admission.submit(hello_chat)), "COMPONENT_STORAGE_BUSY");
  }
}

// A finished job as the table keeps it: its result, delivered to its own
// request or not yet had by anybody.
Job finished_job(std::string id, bool with_result, bool delivered) {
  Job job;
  job.metadata.id = std::move(id);
  job.metadata.owner = "key:z";
  job.metadata.status = JobStatus::completed;
  if (with_result) {
    job.result = json::Value("answer");
    job.result_bytes = 1'000;
  }
  job.delivered = delivered;
  return job;
}

// What the table holds: each id, with "+" while it holds its result.
std::vector<std::string> held(const AppState& state) {
  std::lock_guard lock(state.shared->mutex);
  std::vector<std::string> ids;
  for (const Job& job : state.shared->value.jobs) ids.push_back(job.metadata.id + (job.result ? "+" : ""));
  return ids;
}

// The memory a job like the table's first one takes in the estimate.
std::uint64_t first_job_bytes(const AppState& state) {
  std::lock_guard lock(state.shared->mutex);
  return state.shared->value.jobs.front().result_bytes;
}

// Sets the budget `short_by` bytes below what the table needs for one more
// job of `bytes`.
void set_budget_short_by(AppState& state, std::uint64_t bytes, std::uint64_t short_by) {
  std::lock_guard lock(state.shared->mutex);
  Settings settings = *state.shared->value.settings;
  settings.max_memory_bytes = queue_memory_estimate(state.shared->value.jobs, bytes) - short_by;
  state.shared->value.settings.replace(settings);
}

// Replaces the table with these jobs, each noted in the journal.
void fill_table(AppState& state, std::vector<Job> jobs) {
  std::lock_guard lock(state.shared->mutex);
  JobTable& table = state.shared->value.jobs;
  for (const Job& job : table) note_job_removed(state, job.metadata.id);
  table.clear();
  for (Job& job : jobs) {
    table.push_back(std::move(job));
    note_job_changed(state, table.back());
  }
}

// Over the memory budget only results already delivered make room, oldest
// first, as the new record is durable. A result nobody has had stays, and
// so does every record below the table's cap: a job that needs more than
// the delivered results hold is refused, and nothing goes.
TEST(SubmitJob, OnlyDeliveredResultsMakeRoomInTheMemoryBudget) {
  Admission admission;
  AppState& state = admission.fixture.state;
  ASSERT_TRUE(admission.submit(hello_chat));
  const std::uint64_t estimate = first_job_bytes(state);
  fill_table(state, {finished_job("unread", true, false), finished_job("f1", true, true), finished_job("f2", true, true)});
  set_budget_short_by(state, estimate, 1'000);
  ASSERT_TRUE(admission.submit(hello_chat, owner_b));
  auto ids = held(state);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3), (std::vector<std::string>{"unread+", "f1", "f2+"}))
      << "the oldest delivered result went, not the unread one before it";
  ASSERT_TRUE(admission.fixture.run(job_changes_durable(state, last_job_change(state))));
  auto kept = load_jobs(*state.paths, state.clock());
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 4u) << "what a start reads matches";
  const Job* released = kept->find("f1");
  ASSERT_TRUE(released);
  EXPECT_EQ(released->metadata.result_unavailable, "RESULT_MEMORY_LIMIT");

  set_budget_short_by(state, estimate, 1'001);
  const auto refused = admission.submit(hello_chat, Auth{.subject = "key:c", .authenticated = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ApiError{"QUEUE_FULL", 429})) << "more than the one delivered result left holds";
  EXPECT_EQ(held(state), ids) << "nothing went for it";
}

// Below the cap, no request takes records to make room, however many they
// are: one that does not fit beside them is refused and leaves them all.
TEST(SubmitJob, ALargeRequestLeavesManyFinishedRecords) {
  Admission admission;
  AppState& state = admission.fixture.state;
  std::vector<Job> records;
  for (int i = 0; i < 19'003; ++i) records.push_back(finished_job("r" + std::to_string(i), false, false));
  fill_table(state, std::move(records));
  // About 9 MB of prompt: it fits an empty queue, not one beside 19,003 records.
  const std::string large =
      R"({"model":"m1","messages":[{"role":"user","content":")" + std::string(9'000'000, 'x') + R"("}]})";
  const auto refused = admission.submit(large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ApiError{"QUEUE_FULL", 429}));
  EXPECT_EQ(admission.jobs(), 19'003u);
  EXPECT_TRUE(admission.submit(hello_chat)) << "a request that fits is admitted beside them";
  EXPECT_EQ(admission.jobs(), 19'004u);
}

// An admission whose record cannot be written takes nothing with it: not the
// record that would have made room at the table's cap, nor the delivered
// results that would have made room in the budget, and it leaves no change
// unsaved. Once writes succeed again, the next admission makes its room.
TEST(SubmitJob, ARefusedAdmissionRemovesNothing) {
  const struct {
    std::string name;
    std::size_t records;
    bool tight_budget;
    std::vector<std::string> after;  // the first ids once an admission has gone through
  } cases[] = {
      {"at the table's cap", job_record_limit, false, {"r1+", "r2+"}},
      {"over the memory budget", 3, true, {"r0", "r1", "r2+"}},
  };
  for (const auto& c : cases) {
    Admission admission;
    AppState& state = admission.fixture.state;
    ASSERT_TRUE(admission.submit(hello_chat));
    const std::uint64_t estimate = first_job_bytes(state);
    std::vector<Job> records;
    for (std::size_t i = 0; i < c.records; ++i) records.push_back(finished_job("r" + std::to_string(i), i < 3, true));
    fill_table(state, std::move(records));
    // Two of the three delivered results must go for one more job.
    if (c.tight_budget) set_budget_short_by(state, estimate, 1'500);
    ASSERT_TRUE(admission.fixture.run(job_changes_durable(state, last_job_change(state)))) << c.name;
    const std::vector<std::string> before = held(state);
    {
      tavrin::testing::FileWritesRefused writes_refused;
      const auto refused = admission.submit(hello_chat);
      ASSERT_FALSE(refused) << c.name;
      EXPECT_EQ(refused.error().code, "STORAGE_UNAVAILABLE") << c.name;
    }
    EXPECT_EQ(held(state), before) << c.name;
    EXPECT_FALSE(job_file_state(state).unsaved()) << c.name << ": nothing waits to be written";

    ASSERT_TRUE(admission.submit(hello_chat)) << c.name;
    ASSERT_TRUE(admission.fixture.run(job_changes_durable(state, last_job_change(state)))) << c.name;
    const auto ids = held(state);
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(c.after.size())), c.after)
        << c.name;
    auto kept = load_jobs(*state.paths, state.clock());
    ASSERT_TRUE(kept) << c.name;
    std::vector<std::string> read;
    for (const Job& job : *kept) read.push_back(job.metadata.id);
    std::vector<std::string> table;
    for (const std::string& id : ids) table.push_back(id.substr(0, id.find('+')));
    EXPECT_EQ(read, table) << c.name << ": what a start reads";
  }
}

TEST(SubmitJob, FailedSaveLeavesNoTraceOfTheJob) {
  Admission admission;
  {
    tavrin::testing::FileWritesRefused writes_refused;
    auto refused = admission.submit(hello_chat);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (ApiError{"STORAGE_UNAVAILABLE", 500})) << "the server keeps trying the file";
  }
  EXPECT_EQ(admission.jobs(), 0u);
  auto saved = read_job_records(admission.fixture.state.data_dir());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->empty());
}

}  // namespace

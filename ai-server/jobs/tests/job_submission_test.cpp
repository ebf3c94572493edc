#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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
    EXPECT_EQ(queued.error(), (ApiError{"QUEUE_FULL", 429, 1})) << "room comes as the other ends";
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

// The memory the first job of `owner` takes in the estimate.
std::uint64_t first_job_bytes_of(const AppState& state, std::string_view owner) {
  std::lock_guard lock(state.shared->mutex);
  for (const Job& job : state.shared->value.jobs)
    if (job.metadata.owner == owner) return job.result_bytes;
  return 0;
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

// Over the memory budget results already delivered make room first, oldest
// first, as the new record is durable; then the oldest finished records that
// may go. A result nobody has had stays, and so does its record: a job that
// needs more than all the others hold is refused, and nothing goes.
TEST(SubmitJob, DeliveredResultsThenFinishedRecordsMakeRoomInTheMemoryBudget) {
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

  set_budget_short_by(state, estimate, 1'001);
  ASSERT_TRUE(admission.submit(hello_chat, Auth{.subject = "key:c", .authenticated = true}));
  ids = held(state);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 2), (std::vector<std::string>{"unread+", "f2+"}))
      << "more than the delivered result: the oldest record that may go left";
  ASSERT_TRUE(admission.fixture.run(job_changes_durable(state, last_job_change(state))));
  auto kept = load_jobs(*state.paths, state.clock());
  ASSERT_TRUE(kept);
  std::vector<std::string> read;
  for (const Job& job : *kept) read.push_back(job.metadata.id);
  std::vector<std::string> table;
  for (const std::string& id : ids) table.push_back(id.substr(0, id.find('+')));
  EXPECT_EQ(read, table) << "what a start reads matches";

  // Beyond f2's record and result, only the unread result and the active jobs hold memory.
  set_budget_short_by(state, estimate, 4'096 + 1'001);
  const auto refused = admission.submit(hello_chat, Auth{.subject = "key:d", .authenticated = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ApiError{"QUEUE_FULL", 429, 1})) << "room comes as the active jobs end";
  EXPECT_EQ(held(state), ids) << "nothing went for it";
}

// Finished records, as a busy day leaves them, make room for the memory
// estimate: a small budget is not filled by records for a day, and a large
// request takes the place of the oldest records it needs, at once.
TEST(SubmitJob, FinishedRecordsMakeRoomForTheMemoryEstimate) {
  const std::string large =
      R"({"model":"m1","messages":[{"role":"user","content":")" + std::string(9'000'000, 'x') + R"("}]})";
  const struct {
    std::string name;
    std::size_t records;
    std::uint64_t budget;
    std::string request;
  } cases[] = {
      {"32 MiB and 2,400 finished chats", 2'400, 32 << 20, hello_chat},
      {"the default budget, 19,003 records and about 9 MB of prompt", 19'003, default_settings().max_memory_bytes, large},
  };
  for (const auto& c : cases) {
    Admission admission;
    AppState& state = admission.fixture.state;
    {
      std::lock_guard lock(state.shared->mutex);
      Settings settings = *state.shared->value.settings;
      settings.max_memory_bytes = c.budget;
      state.shared->value.settings.replace(settings);
    }
    std::vector<Job> records;
    for (std::size_t i = 0; i < c.records; ++i) records.push_back(finished_job("r" + std::to_string(i), false, true));
    fill_table(state, std::move(records));
    const auto accepted = admission.submit(c.request, owner_b);
    ASSERT_TRUE(accepted) << c.name << ": " << api_error_text(accepted.error());
    ASSERT_TRUE(admission.fixture.run(job_changes_durable(state, last_job_change(state)))) << c.name;
    const std::vector<std::string> ids = held(state);
    ASSERT_LT(ids.size(), c.records + 1) << c.name << ": records made room";
    const std::size_t gone = c.records + 1 - ids.size();
    EXPECT_EQ(ids.front(), "r" + std::to_string(gone)) << c.name << ": the oldest went";
    {
      std::lock_guard lock(state.shared->mutex);
      const JobTable& jobs = state.shared->value.jobs;
      EXPECT_LE(queue_memory_estimate(jobs, std::nullopt), c.budget) << c.name;
      EXPECT_GT(queue_memory_estimate(jobs, std::nullopt) + job_record_memory, c.budget)
          << c.name << ": no more went than the job needed";
    }
    auto kept = read_job_records(state.data_dir());
    ASSERT_TRUE(kept) << c.name;
    EXPECT_EQ(kept->size(), ids.size()) << c.name << ": what a start reads";
  }
}

// Sets the settings the test needs, under the lock.
void edit_settings(AppState& state, const std::function<void(Settings&)>& edit) {
  std::lock_guard lock(state.shared->mutex);
  Settings settings = *state.shared->value.settings;
  edit(settings);
  state.shared->value.settings.replace(settings);
}

// What owners leave unread costs them alone. Four keys' unread results fill
// the room above the table's base, one of them holding more than the
// others: a fifth key and a keyless caller are admitted, and the results
// that make their room are the oldest of the one holding the most, whose
// jobs then say why and stay. That one is refused while it holds the most,
// and a key holding less is admitted beside it, until its results are
// fetched.
TEST(SubmitJob, TheOwnerHoldingTheMostGivesWayAndIsRefused) {
  Admission admission;
  AppState& state = admission.fixture.state;
  state.clock = [] { return std::uint64_t{1'000'000}; };
  edit_settings(state, [](Settings& s) {
    s.max_memory_bytes = table_base_memory + 48 * 1'048'576;
    s.result_retention_seconds = 1'800;
  });
  std::vector<Job> results;
  for (const auto& [owner, count] : {std::pair{"key:a", 15}, {"key:b", 11}, {"key:c", 11}, {"key:d", 11}})
    for (int i = 0; i < count; ++i) {
      Job job = finished_job(std::string(owner) + "-" + std::to_string(i), true, false);
      job.metadata.owner = owner;
      job.metadata.completed_at = 999'900 + static_cast<std::uint64_t>(i);
      job.result_bytes = 1'048'576 - job_record_memory;
      results.push_back(std::move(job));
    }
  fill_table(state, std::move(results));
  const Auth keyless{.subject = "account:1000", .local_peer = true};
  for (const Auth& newcomer : {Auth{.subject = "key:e", .authenticated = true}, keyless})
    ASSERT_TRUE(admission.submit(hello_chat, newcomer)) << newcomer.subject;
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(state.shared->mutex);
    for (const Job& job : state.shared->value.jobs) {
      if (job.metadata.status == JobStatus::completed && !job.result) {
        dropped.push_back(job.metadata.id);
        EXPECT_EQ(job.metadata.result_unavailable, "RESULT_MEMORY_LIMIT") << job.metadata.id;
      }
    }
    EXPECT_EQ(state.shared->value.jobs.size(), 50u) << "no record went";
  }
  ASSERT_FALSE(dropped.empty());
  for (std::size_t i = 0; i < dropped.size(); ++i) EXPECT_EQ(dropped[i], "key:a-" + std::to_string(i));
  // The room they left is short of one more job, by a byte.
  set_budget_short_by(state, first_job_bytes_of(state, "key:e"), 1);
  const auto refused = admission.submit(hello_chat, owner_a);
  ASSERT_FALSE(refused) << "it holds the most";
  EXPECT_EQ(refused.error().code, "QUEUE_FULL");
  ASSERT_TRUE(refused.error().retry_after);
  EXPECT_LE(*refused.error().retry_after, 1'800u);
  EXPECT_TRUE(admission.submit(hello_chat, owner_b)) << "it holds less";
  {
    // Fetched, as the jobs API marks them.
    std::lock_guard lock(state.shared->mutex);
    for (Job& job : state.shared->value.jobs)
      if (job.metadata.owner == "key:a") job.delivered = true;
  }
  EXPECT_TRUE(admission.submit(hello_chat, owner_a)) << "holding nothing now";
}

// A job refused for memory keeps its turn: once it has come again as told,
// the room that running jobs give back as they end is kept for it, and the
// smaller jobs that come meanwhile are refused, until it comes again and is
// admitted. Asking again at once is not waiting: it is told a second more.
TEST(SubmitJob, AJobRefusedForMemoryKeepsItsTurnOnceItComesAgainAsTold) {
  Admission admission;
  AppState& state = admission.fixture.state;
  std::uint64_t clock = 1'000'000;
  state.clock = [&clock] { return clock; };
  const Auth owner_c{.subject = "key:c", .authenticated = true};
  const Auth owner_d{.subject = "key:d", .authenticated = true};
  const std::string large =
      R"({"model":"m1","messages":[{"role":"user","content":")" + std::string(200'000, 'x') + R"("}]})";
  const auto first = admission.submit(hello_chat, owner_b);
  ASSERT_TRUE(first && admission.submit(hello_chat, owner_c));
  std::uint64_t large_estimate = 0;
  {
    std::lock_guard lock(state.shared->mutex);
    const json::Value request = *json::parse_value(large);
    large_estimate = job_memory_estimate(request, *state.shared->value.jobs.front().target);
  }
  // Beside the two small jobs the large one does not fit, by a byte.
  set_budget_short_by(state, large_estimate, 1);
  const auto refused = admission.submit(large, owner_a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ApiError{"QUEUE_FULL", 429, 1})) << "room comes as the small ones end";
  const auto at_once = admission.submit(large, owner_a);
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error(), (ApiError{"QUEUE_FULL", 429, 2})) << "it did not wait";
  clock += 2;
  const auto as_told = admission.submit(large, owner_a);
  ASSERT_FALSE(as_told);
  EXPECT_EQ(as_told.error(), (ApiError{"QUEUE_FULL", 429, 1}));
  {
    // The first small job ends, and its client has had the answer.
    std::lock_guard lock(state.shared->mutex);
    JobTable& jobs = state.shared->value.jobs;
    (void)store_job_result(jobs, std::string(first->at("id").as_string()), json::Value("ok"), state.clock(),
                           state.shared->value.settings->max_memory_bytes);
    jobs.find(first->at("id").as_string())->delivered = true;
  }
  const auto later = admission.submit(hello_chat, owner_d);
  ASSERT_FALSE(later) << "a small job that came after it takes none of its room";
  EXPECT_EQ(later.error(), (ApiError{"QUEUE_FULL", 429, 1}));
  clock += 1;
  EXPECT_TRUE(admission.submit(large, owner_a)) << "its turn";
}

// An admission whose record cannot be written takes nothing with it: not the
// record that would have made room at the table's cap, nor the delivered
// results or the records that would have made room in the budget, and it
// leaves no change unsaved. Once writes succeed again, the next admission
// makes its room.
TEST(SubmitJob, ARefusedAdmissionRemovesNothing) {
  const struct {
    std::string name;
    std::size_t records;
    std::uint64_t short_by;  // of the budget, for one more job
    std::vector<std::string> after;  // the first ids once an admission has gone through
  } cases[] = {
      {"at the table's cap", job_record_limit, 0, {"r1+", "r2+"}},
      {"over the memory budget: two of the three delivered results", 3, 1'500, {"r0", "r1", "r2+"}},
      {"past what the results hold: two records", 5, 3'000 + job_record_memory + 1, {"r2+", "r3"}},
  };
  for (const auto& c : cases) {
    Admission admission;
    AppState& state = admission.fixture.state;
    ASSERT_TRUE(admission.submit(hello_chat));
    const std::uint64_t estimate = first_job_bytes(state);
    std::vector<Job> records;
    for (std::size_t i = 0; i < c.records; ++i) records.push_back(finished_job("r" + std::to_string(i), i < 3, true));
    fill_table(state, std::move(records));
    if (c.short_by != 0) set_budget_short_by(state, estimate, c.short_by);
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

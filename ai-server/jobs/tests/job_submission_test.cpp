#include <gtest/gtest.h>

#include <filesystem>

#include "ai-server/engine/tests/engine_fixture.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/jobs/job_file.hpp"
#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/jobs/job_submission.hpp"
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

// Over the memory budget, finished jobs make room, oldest first: the results
// they hold where those suffice, else their records. Nothing goes for a job
// that the active jobs alone leave no room for.
TEST(SubmitJob, FinishedJobsMakeRoomInTheMemoryBudget) {
  Admission admission;
  AppState& state = admission.fixture.state;
  ASSERT_TRUE(admission.submit(hello_chat));
  std::uint64_t estimate = 0;
  {
    std::lock_guard lock(state.shared->mutex);
    JobTable& jobs = state.shared->value.jobs;
    estimate = jobs.front().result_bytes;
    note_job_removed(state, jobs.front().metadata.id);
    jobs.clear();
    for (const std::string id : {"f0", "f1", "f2"}) {
      Job job;
      job.metadata.id = id;
      job.metadata.owner = "key:z";
      job.metadata.status = JobStatus::completed;
      job.result = json::Value("answer");
      job.result_bytes = 1'000;
      jobs.push_back(std::move(job));
      note_job_changed(state, jobs.back());
    }
  }
  // The budget set `short_by` bytes below what the table needs with one more job.
  const auto budget_short_by = [&](std::uint64_t short_by) {
    std::lock_guard lock(state.shared->mutex);
    Settings settings = *state.shared->value.settings;
    settings.max_memory_bytes = queue_memory_estimate(state.shared->value.jobs, estimate) - short_by;
    state.shared->value.settings.replace(settings);
  };
  const auto table = [&] {
    std::lock_guard lock(state.shared->mutex);
    std::vector<std::string> held;
    for (const Job& job : state.shared->value.jobs) held.push_back(job.metadata.id + (job.result ? "+" : ""));
    return held;
  };
  budget_short_by(1'000);
  ASSERT_TRUE(admission.submit(hello_chat, owner_b));
  auto held = table();
  ASSERT_EQ(held.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(held.begin(), held.begin() + 3), (std::vector<std::string>{"f0", "f1+", "f2+"}))
      << "the oldest result went";
  budget_short_by(2'001);
  ASSERT_TRUE(admission.submit(hello_chat, Auth{.subject = "key:c", .authenticated = true}));
  held = table();
  ASSERT_EQ(held.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(held.begin(), held.begin() + 2), (std::vector<std::string>{"f1+", "f2+"}))
      << "more than the results hold: the oldest record went";
  // What a start reads matches.
  ASSERT_TRUE(admission.fixture.run(job_changes_durable(state, last_job_change(state))));
  auto records = read_job_records(state.data_dir());
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 4u);
  EXPECT_EQ(records->front().id, "f1");
  // More than every finished job holds: nothing goes.
  budget_short_by(2 * job_record_memory + 2'001);
  EXPECT_EQ(submission_code(admission.submit(hello_chat, Auth{.subject = "key:d", .authenticated = true})), "QUEUE_FULL");
  EXPECT_EQ(table(), held);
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

/*
 * Checks how queued jobs are failed ahead of an update and which fingerprint values become a
 * response header. The first test fills an in-memory job table, runs the coroutine to its end,
 * then compares the table with the records read back from a temporary folder. The second hands a
 * table of values straight to the header function.
 */
#include <gtest/gtest.h>

#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/jobs/jobs.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/tests/kept_job_records.hpp"

using namespace tavrin;
using namespace tavrin::server;

namespace {

TEST(FailQueuedJobsForUpdate, FailsQueuedJobsOnlyAndSavesThem) {
  platform::testing::TempDir folder;
  AppState state = tavrin::testing::make_test_state(folder.path());
  for (JobStatus status : {JobStatus::queued, JobStatus::running, JobStatus::queued}) {
    Job job;
    // The id comes from the table's size before the push, so the jobs are j0, j1 and j2.
    job.metadata.id = "j" + std::to_string(state.shared->value.jobs.size());
    job.metadata.status = status;
    job.request = json::Value(json::Object{});
    state.shared->value.jobs.push_back(std::move(job));
  }
  ASSERT_TRUE(tavrin::testing::run_sync(fail_queued_jobs_for_update(state)));
  const JobTable& jobs = state.shared->value.jobs;
  EXPECT_EQ(jobs[0].metadata.status, JobStatus::failed);
  EXPECT_EQ(jobs[0].metadata.error, "SERVER_UPDATING");
  EXPECT_FALSE(jobs[0].request);
  EXPECT_EQ(jobs[1].metadata.status, JobStatus::running) << "a running job is left to finish";
  EXPECT_EQ(jobs[2].metadata.error, "SERVER_UPDATING");
  // Both failures are durable by the time it returns.
  auto saved = read_job_records(folder.path());
  ASSERT_TRUE(saved);
  // The running j1 has no record, so saved index 1 pairs with table index 2.
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[0], jobs[0].metadata);
  EXPECT_EQ((*saved)[1], jobs[2].metadata);
}

TEST(ModelFingerprintHeader, OnlyVisibleText) {
  // An empty string still gives a header, while nullopt means none is set. A tab passes; the
  // control byte 0x01 and non-ASCII bytes do not.
  const std::vector<std::pair<json::Value, std::optional<std::string>>> cases{
      {json::Value("abc\tdef"), "abc\tdef"},
      {json::Value(""), ""},
      {json::Value("bad\x01"), std::nullopt},
      {json::Value("caf\xc3\xa9"), std::nullopt},
      {json::Value(), std::nullopt},
  };
  for (const auto& [value, header] : cases) {
    HttpResponse response;
    add_model_fingerprint_header(response, value);
    const auto found = response.header("x-tavrin-model-fingerprint");
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, header) << json::write_compact(value);
  }
}

}  // namespace

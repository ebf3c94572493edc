/*
 * Checks the job table's rules: how a job ends, what the queue is reckoned to hold in memory, what
 * gives way when a new result does not fit, when results expire, and how jobs are shown and to
 * whom. Each test builds plain Job values, passes them to the job functions and compares exact
 * numbers or compact JSON. The memory tests share one sum: a fixed base, 4,096 bytes per record,
 * every job's result_bytes, and four times the largest estimate among active jobs. Times are plain
 * integers handed in by the caller, so no test waits on a clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ai-core/engine/engine_stream.hpp"
#include "ai-core/jobs/job_table.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/tests/test_helpers.hpp"

using namespace tavrin;

namespace {

constexpr std::uint64_t base_memory = 25'165'824;

using tavrin::test_helpers::parse;

// Jobs made here share the id "j1" and the owner "key:a". A test that looks jobs up by id, or sets
// owners against each other, must change these first; the others reach their jobs by index.
Job job_with(JobStatus status, std::uint64_t created_at = 100) {
  Job job;
  job.metadata.id = "j1";
  job.metadata.owner = "key:a";
  job.metadata.status = status;
  job.metadata.created_at = created_at;
  return job;
}

TEST(FinishJob, OutcomesAndWhatTheyDrop) {
  Job job = job_with(JobStatus::running);
  job.request = parse(R"({"model":"m"})");
  job.target = std::make_shared<const InferenceTarget>();
  job.output = {parse(R"({"c":1})"), parse(R"({"c":2})")};
  // A stale figure on purpose: a completed job must replace it with the measured footprints, and a
  // failed or cancelled one must bring it to zero.
  job.result_bytes = 99;

  // Work goes on in copies, so the untouched job can start the error cases below and still has its
  // output items to measure.
  Job completed = job;
  const json::Value result = parse(R"({"answer":"yes"})");
  finish_job(completed, result, 500);
  EXPECT_EQ(completed.metadata.status, JobStatus::completed);
  EXPECT_EQ(completed.metadata.completed_at, 500u);
  EXPECT_FALSE(completed.request || completed.target);
  EXPECT_EQ(completed.output.size(), 2u) << "a completed job keeps its items";
  EXPECT_EQ(completed.result_bytes, json_value_footprint(result) + json_value_footprint(job.output[0]) +
                                        json_value_footprint(job.output[1]));

  // The error code alone picks the final status here, as both errors carry the same 503:
  // REQUEST_CANCELLED ends as cancelled, the timeout as failed. Either way the partial output
  // goes, unlike on completion.
  for (const auto& [code, status] : {std::pair{"REQUEST_CANCELLED", JobStatus::cancelled},
                                     std::pair{"REQUEST_TIMEOUT", JobStatus::failed}}) {
    Job ended = job;
    finish_job(ended, std::unexpected(ApiError{code, 503}), 600);
    EXPECT_EQ(ended.metadata.status, status) << code;
    EXPECT_EQ(ended.metadata.error, code);
    EXPECT_TRUE(ended.output.empty());
    EXPECT_EQ(ended.result_bytes, 0u);
    EXPECT_FALSE(ended.result);
  }
}

TEST(QueueMemory, EstimateAndAdmissionBoundary) {
  EXPECT_EQ(queue_memory_estimate({}, std::nullopt), base_memory);
  // On an empty table a job of estimate E fits exactly when 25,169,920 + 5E is within the limit.
  EXPECT_EQ(queue_memory_estimate({}, 1000), 25'169'920u + 5'000u);
  // Only the second job is active, so its 300 bytes enter five times, once in the plain sum and
  // four times more, while the finished job's 7,000 enter once.
  JobTable table{job_with(JobStatus::completed), job_with(JobStatus::running)};
  table[0].result_bytes = 7'000;
  table[1].result_bytes = 300;
  // Finished jobs count once; the largest active estimate counts four times more.
  EXPECT_EQ(queue_memory_estimate(table, std::nullopt), base_memory + 2 * 4'096 + 7'300 + 4 * 300);
  // A candidate of 500 brings a third record and its own 500 bytes, and replaces 300 as the
  // largest active estimate, so the fourfold part becomes 2,000 and is not added to the earlier
  // 1,200.
  EXPECT_EQ(queue_memory_estimate(table, 500), base_memory + 3 * 4'096 + 7'300 + 500 + 4 * 500);
  // Without saturation the sum would wrap to a small number, and a table far over its limit would
  // seem to have room.
  table[1].result_bytes = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(queue_memory_estimate(table, 1), std::numeric_limits<std::uint64_t>::max()) << "sums saturate";
}

// The largest estimate is the one the formula itself admits alone, and one
// more is refused, whatever the limit; below the table's own base nothing fits.
TEST(QueueMemory, LargestAdmissibleEstimateIsTheFormulasOwnBoundary) {
  // The first limits sit around one step of five bytes: 25,169,920 leaves nothing over the base
  // and one record, so the answer is 0; four bytes more still give 0; the fifth gives 1.
  for (const std::uint64_t max : {25'169'920ull, 25'169'924ull, 25'169'925ull, 25'170'000ull, 134'217'728ull,
                                  2'147'483'648ull}) {
    const std::uint64_t largest = largest_admissible_estimate(max);
    EXPECT_LE(queue_memory_estimate({}, largest), max) << max;
    EXPECT_GT(queue_memory_estimate({}, largest + 1), max) << max;
  }
  // 134,217,728 - 25,169,920 = 109,047,808, and a fifth of that, rounded down, is 21,809,561.
  EXPECT_EQ(largest_admissible_estimate(134'217'728), 21'809'561u);
  // Zero has two meanings: an estimate of zero fits, or nothing fits at all. A caller must still
  // test the limit against the estimate for zero, as the next line does.
  EXPECT_EQ(largest_admissible_estimate(25'169'919), 0u);
  EXPECT_GT(queue_memory_estimate({}, 0), 25'169'919u) << "not even an empty job fits";
}

// Over the budget, results already delivered make room, oldest first, then
// the oldest records that may go, each taking its result with it. A result
// nobody has had, or that a request answers from, stays with its record.
// Where all of them cannot free enough, the new result fails instead and
// they all stay.
TEST(StoreJobResult, DeliveredResultsThenRecordsMakeRoomElseTheNewResultFails) {
  JobTable table{job_with(JobStatus::completed), job_with(JobStatus::completed), job_with(JobStatus::failed),
                 job_with(JobStatus::running)};
  // Both old jobs carry the same times, so their place in the table decides which counts as the
  // oldest. The 1,000 bytes are set by hand; the sums go by result_bytes, not by the size of the
  // tiny values stored.
  for (const std::size_t i : {0, 1}) {
    table[i].metadata.id = "old" + std::to_string(i);
    table[i].result = parse("[1]");
    table[i].output = {parse("[2]")};
    table[i].result_bytes = 1'000;
    table[i].delivered = true;
  }
  table[2].metadata.id = "failed";
  table[2].delivered = true;  // its end was had: its record may go
  const json::Value big = parse(R"({"text":")" + std::string(5'000, 'x') + R"("})");
  // The exact total once the new result is in: four records, the two old results and the new one.
  // No job is active by then, so the fourfold part is zero.
  const std::uint64_t fits = base_memory + 4 * 4'096 + 2'000 + json_value_footprint(big);
  const auto unread = [](JobTable& jobs) { jobs[0].delivered = false; };
  const auto followed = [](JobTable& jobs) { jobs[0].holders = 1; };
  // An id in released lost its result but kept its record; an id in displaced lost the whole
  // record. A displaced job is not listed as released too, even though its result went with it.
  struct Case {
    std::string name;
    std::function<void(JobTable&)> change;
    std::uint64_t limit;
    std::vector<std::string> released;
    std::vector<std::string> displaced;
    JobStatus status;
  };
  // Each limit is short of the full need by a chosen amount. Short by 1, old0's 1,000 bytes do;
  // short by 1,001, both results are needed. Short by 2,001, the 2,000 bytes of results are not
  // enough, so old0 goes whole, freeing 4,096 + 1,000, and old1 keeps its result. With old0
  // unread, old1 and "failed" can free 5,096 + 4,096 = 9,192 bytes, one less than the 9,193
  // wanted, so the new result fails.
  const std::vector<Case> cases{
      {"within the budget nothing else changes", {}, fits, {}, {}, JobStatus::completed},
      {"a byte over: the oldest result goes", {}, fits - 1, {"old0"}, {}, JobStatus::completed},
      {"more: both go", {}, fits - 1'001, {"old0", "old1"}, {}, JobStatus::completed},
      {"more than they hold: the oldest record goes with its result", {}, fits - 2'001, {}, {"old0"},
       JobStatus::completed},
      {"every record that may go, with the results they hold", {}, fits - 2'000 - 3 * 4'096, {}, {"old0", "old1", "failed"},
       JobStatus::completed},
      {"more than all of them: the new one fails and they stay", {}, fits - 2'001 - 3 * 4'096, {}, {},
       JobStatus::failed},
      {"an unread result stays: the next one goes", unread, fits - 1, {"old1"}, {}, JobStatus::completed},
      {"a result answered from stays: the next one goes", followed, fits - 1, {"old1"}, {}, JobStatus::completed},
      {"an unread result's record stays too", unread, fits - 1'001, {}, {"old1"}, JobStatus::completed},
      {"an unread result is not taken for the new one", unread, fits - 1'001 - 2 * 4'096, {}, {}, JobStatus::failed},
  };
  for (const Case& c : cases) {
    JobTable jobs = table;
    if (c.change) c.change(jobs);
    const MadeRoom made = store_job_result(jobs, "j1", big, 700, c.limit);
    EXPECT_EQ(made.released, c.released) << c.name;
    EXPECT_EQ(made.displaced, c.displaced) << c.name;
    ASSERT_EQ(jobs.size(), 4 - c.displaced.size()) << c.name;
    // Looked up again by id, since displaced records shift the places of those after them.
    const Job* stored = find_job(jobs, "j1");
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->metadata.status, c.status) << c.name;
    // A failed job makes no room, so the estimate is held to the limit only where the result was
    // stored.
    if (c.status == JobStatus::completed) {
      EXPECT_LE(queue_memory_estimate(jobs, std::nullopt), c.limit) << c.name;
    }
    for (const std::string id : {"old0", "old1"}) {
      const Job* job = find_job(jobs, id);
      EXPECT_EQ(!job, std::ranges::count(c.displaced, id) > 0) << c.name << " " << id;
      // A displaced job has no record left to look into; that it is gone was checked just above.
      if (!job) continue;
      const bool released = std::ranges::count(c.released, id) > 0;
      EXPECT_EQ(!job->result, released) << c.name << " " << id;
      EXPECT_EQ(job->output.empty(), released) << c.name;
      EXPECT_EQ(job->metadata.result_unavailable == std::optional<std::string>("RESULT_MEMORY_LIMIT"), released)
          << c.name << ": a result let go for memory says so";
      EXPECT_EQ(job->metadata.status, JobStatus::completed) << "an older job stays completed";
    }
    if (c.status == JobStatus::failed) {
      EXPECT_EQ(stored->metadata.error, "RESULT_MEMORY_LIMIT") << c.name;
      EXPECT_EQ(stored->result_bytes, 0u);
    }
  }

  const JobTable before = table;
  // A limit of zero would call for everything to go, yet with no job to store into, nothing is
  // released or displaced.
  const MadeRoom none = store_job_result(table, "gone", big, 800, 0);
  EXPECT_TRUE(none.released.empty() && none.displaced.empty());
  EXPECT_EQ(table[0].result, before[0].result) << "a missing id drops its outcome";
  EXPECT_EQ(table[3].metadata, before[3].metadata);
}

// Where records and delivered results are not enough, a new result takes
// the oldest unread results of the owner holding the most, whose jobs say
// why; a new result of the owner holding the most fails instead. Either way
// no record goes.
TEST(StoreJobResult, UnreadResultsOfTheOwnerHoldingTheMostGoFirst) {
  // Four unread results of this size belong to key:a, and the limit leaves room for half of
  // another. Storing a fifth is thus short by about half an answer, and letting one old result go
  // covers it.
  const json::Value answer = parse(R"({"text":")" + std::string(50'000, 'x') + R"("})");
  const std::uint64_t answer_bytes = json_value_footprint(answer);
  JobTable table;
  for (int i = 0; i < 4; ++i) {
    Job job = job_with(JobStatus::completed);
    job.metadata.id = "a" + std::to_string(i);
    // Rising completion times make a0 the oldest, so it is the one expected to go.
    job.metadata.completed_at = 10 + static_cast<std::uint64_t>(i);
    job.result = parse("[1]");
    job.result_bytes = answer_bytes;
    table.push_back(std::move(job));
  }
  for (const char* owner : {"key:b", "key:c"}) {
    Job job = job_with(JobStatus::running);
    job.metadata.id = std::string(owner) + "-job";
    job.metadata.owner = owner;
    table.push_back(std::move(job));
  }
  // Room for what is held, and the new result only if something goes.
  const std::uint64_t limit = queue_memory_estimate(table, std::nullopt) + answer_bytes / 2;
  // key:b would hold one answer against key:a's four, so key:a gives way. None of key:a's jobs has
  // been delivered, so their records cannot go in place of the result.
  JobTable within = table;
  const MadeRoom made = store_job_result(within, "key:b-job", answer, 700, limit);
  EXPECT_EQ(made.released, std::vector<std::string>{"a0"});
  EXPECT_TRUE(made.displaced.empty());
  EXPECT_EQ(find_job(within, "a0")->metadata.result_unavailable, "RESULT_MEMORY_LIMIT");
  EXPECT_EQ(find_job(within, "key:b-job")->metadata.status, JobStatus::completed);

  // key:a's own new result, while it holds the most: it fails.
  JobTable over = table;
  Job another = job_with(JobStatus::running);
  another.metadata.id = "a-new";
  over.push_back(std::move(another));
  // The limit grows by one record to pay for the job just added, which leaves the same shortage as
  // before; only the owner of the new result differs.
  const MadeRoom none = store_job_result(over, "a-new", answer, 700, limit + job_record_memory);
  EXPECT_TRUE(none.released.empty() && none.displaced.empty());
  const Job* failed = find_job(over, "a-new");
  EXPECT_EQ(failed->metadata.status, JobStatus::failed);
  EXPECT_EQ(failed->metadata.error, "RESULT_MEMORY_LIMIT");
  EXPECT_EQ(over.size(), table.size() + 1) << "its record stays";
  EXPECT_FALSE(record_displaceable(*failed)) << "until its owner has had it";
}

// Jobs taken out come back in their places, found by their ids and counted
// again, also after jobs that came meanwhile; a job counted as active or as
// holding memory counts once, however often it left and came back.
TEST(JobTable, TakenJobsComeBackWhereTheyStood) {
  JobTable table;
  for (const std::string id : {"a", "b", "c", "d", "e", "f"}) {
    Job job = job_with(JobStatus::completed);
    job.metadata.id = id;
    table.push_back(std::move(job));
  }
  // One taken job holds a finished result and another is active, so leaving and returning must
  // move the byte sum, the fourfold part and the active count alike.
  table[2].result = parse("[1]");
  table[2].result_bytes = 5'000;
  table[4].metadata.status = JobStatus::queued;
  table[4].result_bytes = 300;
  const std::uint64_t before = queue_memory_estimate(table, std::nullopt);
  for (int round = 0; round < 2; ++round) {
    // Positions 1, 2 and 4 are b, c and e. What remains closes up, so d moves to place 1 and f to
    // place 2.
    std::vector<JobTable::Taken> taken = table.take({1, 2, 4});
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_FALSE(find_job(table, "b") || find_job(table, "c") || find_job(table, "e"));
    EXPECT_EQ(find_job(table, "d"), &table[1]);
    EXPECT_EQ(find_job(table, "f"), &table[2]);
    // Both jobs that held bytes are out, which leaves records only: a, d and f in the first round,
    // and g0 as well in the second.
    EXPECT_EQ(queue_memory_estimate(table, std::nullopt), base_memory + (3 + round) * 4'096) << round;
    EXPECT_EQ(count_active_jobs(table), 0u);
    Job later = job_with(JobStatus::completed);
    later.metadata.id = "g" + std::to_string(round);
    table.push_back(std::move(later));
    // Handed back in reverse, so restore must go by the place each job came from and not by the
    // order of the list.
    std::reverse(taken.begin(), taken.end());
    table.restore(std::move(taken));
  }
  std::vector<std::string> ids;
  for (const Job& job : table) ids.push_back(job.metadata.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g0", "g1"}));
  // Compares addresses, so a lookup that still pointed at a place from before the jobs moved would
  // show here.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(find_job(table, ids[i]), &table[i]) << ids[i];
  EXPECT_EQ(count_active_jobs(table), 1u);
  EXPECT_EQ(queue_memory_estimate(table, std::nullopt), before + 2 * 4'096)
      << "their records and memory count once again, beside the new jobs";
  // Back before any count has looked for them.
  table.restore(table.take({2, 4}));
  EXPECT_EQ(count_active_jobs(table), 1u);
  EXPECT_EQ(queue_memory_estimate(table, std::nullopt), before + 2 * 4'096);
}

TEST(ExpireJobResults, RetentionCountsExactly) {
  JobTable table{job_with(JobStatus::completed), job_with(JobStatus::failed)};
  table[0].metadata.completed_at = 1'000;
  table[0].result = parse("{}");
  table[0].output = {parse("{}")};
  table[0].result_bytes = 144;
  // Kept from 1,000 for 60 seconds: at 1,059 the age is 59 and the result stays.
  expire_job_results(table, 1'059, 60);
  EXPECT_TRUE(table[0].result);
  // A holder outranks the retention time. Once the count is back to zero, a later call lets the
  // result go, so expiry has to be run again after a request ends.
  table[0].holders = 1;
  expire_job_results(table, 1'060, 60);
  EXPECT_TRUE(table[0].result) << "a request still answers from it";
  table[0].holders = 0;
  expire_job_results(table, 1'061, 60);
  EXPECT_FALSE(table[0].result);
  EXPECT_TRUE(table[0].output.empty());
  EXPECT_EQ(table[0].result_bytes, 0u);
  EXPECT_EQ(table[0].metadata.result_unavailable, "RESULT_EXPIRED");
  EXPECT_EQ(table[0].metadata.status, JobStatus::completed);
  EXPECT_FALSE(table[1].metadata.result_unavailable) << "nothing to expire without a result";
}

std::string compact(const json::Value& value) { return json::write_compact(value); }

// The state follows the job's status first; for a completed job it follows the result, and without
// one the recorded reason. A reason with no state of its own, such as "ODD", is passed through
// under "unknown".
TEST(JobView, ResultInfoTable) {
  struct Case {
    JobStatus status;
    bool result;
    std::optional<std::string> error;
    std::optional<std::string> unavailable;
    std::string info;
  };
  const std::vector<Case> cases{
      {JobStatus::loading, false, {}, {}, R"({"state":"pending","reason":null,"expires_at":null})"},
      {JobStatus::cancelled, false, "REQUEST_CANCELLED", {},
       R"({"state":"not_produced","reason":"REQUEST_CANCELLED","expires_at":null})"},
      {JobStatus::failed, false, "QUEUE_TIMEOUT", {}, R"({"state":"failed","reason":"QUEUE_TIMEOUT","expires_at":null})"},
      {JobStatus::completed, true, {}, {}, R"({"state":"available","reason":null,"expires_at":260})"},
      {JobStatus::completed, false, {}, "RESULT_EXPIRED", R"({"state":"expired","reason":"RESULT_EXPIRED","expires_at":null})"},
      {JobStatus::completed, false, {}, "RESULT_LOST_AFTER_RESTART",
       R"({"state":"lost_after_restart","reason":"RESULT_LOST_AFTER_RESTART","expires_at":null})"},
      {JobStatus::completed, false, {}, "RESULT_MEMORY_LIMIT",
       R"({"state":"unknown","reason":"RESULT_MEMORY_LIMIT","expires_at":null})"},
      {JobStatus::completed, false, {}, "ODD", R"({"state":"unknown","reason":"ODD","expires_at":null})"},
      {JobStatus::completed, false, {}, {}, R"({"state":"unknown","reason":null,"expires_at":null})"},
  };
  for (const auto& c : cases) {
    Job job = job_with(c.status);
    // Finished jobs end at 200, so with a retention of 60 an available result shows expires_at
    // 260.
    if (!job_is_active(c.status)) job.metadata.completed_at = 200;
    if (c.result) job.result = parse("{}");
    job.metadata.error = c.error;
    job.metadata.result_unavailable = c.unavailable;
    // The view is taken at 300, past that 260, and still says "available": it reports the result
    // the job holds and leaves expiry to expire_job_results.
    const json::Value view = job_view_value(job, 300, 60);
    EXPECT_EQ(compact(view.at("result_info")), c.info);
  }
}

TEST(JobView, Timings) {
  Job job = job_with(JobStatus::queued, 100);
  EXPECT_EQ(compact(job_view_value(job, 130, 60).at("timings")),
            R"({"waiting_seconds":30,"loading_seconds":null,"calculation_seconds":null,"running_at":null})");
  // Each span ends where the next begins: waiting from 100 to 110, loading from 110 until the
  // execution is observed at 115, calculation from 115 to the current 130.
  job.metadata.status = JobStatus::running;
  job.metadata.started_at = 110;
  job.metadata.execution = Execution{};
  job.metadata.execution->observed_at = 115;
  EXPECT_EQ(compact(job_view_value(job, 130, 60).at("timings")),
            R"({"waiting_seconds":10,"loading_seconds":5,"calculation_seconds":15,"running_at":115})");
  // Cancelled before it started, the job has no start to end its wait, so even waiting_seconds is
  // null and not the 20 seconds up to its end.
  Job cancelled = job_with(JobStatus::cancelled, 100);
  cancelled.metadata.completed_at = 120;
  EXPECT_EQ(compact(job_view_value(cancelled, 130, 60).at("timings")),
            R"({"waiting_seconds":null,"loading_seconds":null,"calculation_seconds":null,"running_at":null})");
  // A clock behind the job's own times writes no negative span.
  EXPECT_TRUE(job_view_value(job_with(JobStatus::queued, 100), 90, 60).at("timings").at("waiting_seconds").is_null());
}

// Compared as text, so the order of the members is part of what is checked, along with the links
// built from the job's id.
TEST(JobAcceptance, MembersInOrder) {
  Job job = job_with(JobStatus::queued);
  job.metadata.admission_model_fingerprint = "abc";
  job.metadata.admission_context = 4096;
  EXPECT_EQ(compact(job_acceptance_value(job, "r1")),
            R"({"id":"j1","status":"queued","receipt":"r1","model_fingerprint":"abc","context":4096,)"
            R"("links":{"self":"/api/v1/jobs/j1","events":"/api/v1/jobs/j1/events"}})");
}

TEST(AuthorizeJobAccess, AdministratorOwnerOrReceipt) {
  Job job = job_with(JobStatus::queued);
  // The job keeps only the hash of its receipt, while the caller presents the receipt itself.
  job.metadata.receipt_hash = sha256_hex("the-receipt");
  const Auth admin{.subject = "administrator", .admin = true, .authenticated = true};
  const Auth owner{.subject = "key:a", .authenticated = true};
  const Auth other{.subject = "key:b", .authenticated = true};
  const Auth unauthenticated_owner{.subject = "key:a"};
  EXPECT_TRUE(authorize_job_access(job, admin, std::nullopt));
  EXPECT_TRUE(authorize_job_access(job, owner, std::nullopt));
  EXPECT_TRUE(authorize_job_access(job, other, "the-receipt"));
  // A wrong receipt gets the same 404 as none at all, so the answer does not tell a stranger that
  // the job exists.
  EXPECT_EQ(authorize_job_access(job, other, "the-receipt2").error(), (ApiError{"UNKNOWN_JOB", 404}));
  EXPECT_EQ(authorize_job_access(job, other, std::nullopt).error(), (ApiError{"UNKNOWN_JOB", 404}));
  // The subject matches the owner, but a name counts for nothing unless the caller is
  // authenticated.
  EXPECT_FALSE(authorize_job_access(job, unauthenticated_owner, std::nullopt));
}

}  // namespace

// The job journal at its edges: writes that fail halfway, changes that come
// while an admission is on its way, folds stopped or refused, and what a
// start does with a journal it cannot trust.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "ai-core/jobs/job_journal.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/engine/tests/engine_fixture.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/jobs/job_file.hpp"
#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/jobs/job_submission.hpp"
#include "ai-server/startup/corrupt_state_file.hpp"
#include "ai-server/startup/storage.hpp"
#include "ai-server/tests/file_writes_refused.hpp"
#include "ai-server/tests/kept_job_records.hpp"

namespace job_file_test {

using namespace tavrin;
using namespace tavrin::server;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::testing::eventually;
using tavrin::testing::FileWritesRefused;

Metadata record(const std::string& id) {
  Metadata metadata;
  metadata.id = id;
  metadata.owner = "ip:local";
  metadata.model = "m1";
  metadata.engine = "standin";
  metadata.priority = "background";
  metadata.kind = "inference";
  return metadata;
}

// The line of a record at place `seq` of the journal.
std::string job_line(const Metadata& metadata, std::uint64_t seq) {
  std::string line;
  append_journal_line(line, seq, job_entry_body(KeptJobRecord{metadata}));
  return line;
}

fs::path segment_path(const fs::path& data_dir, std::uint64_t number) {
  return data_dir / (std::string(job_journal_prefix) + std::to_string(number));
}

std::vector<std::string> ids_of(const std::vector<KeptJobRecord>& records) {
  std::vector<std::string> ids;
  for (const KeptJobRecord& metadata : records) ids.push_back(metadata.id);
  return ids;
}

// A state's job file, fed as admissions and changes feed it, and read back
// as a start reads it.
struct Journal {
  tavrin::testing::EngineFixture fixture;
  AppState& state = fixture.state;

  fs::path data_dir() const { return state.data_dir(); }
  // Under the shared-data lock.
  JobTable& jobs() { return state.shared->value.jobs; }
  Job& job(const std::string& id) { return *find_job(jobs(), id); }
  std::uint64_t admit(const Metadata& metadata) {
    Job job;
    job.metadata = metadata;
    jobs().push_back(std::move(job));
    return note_job_admitted(state, jobs().back());
  }

  // The answer its admitter gives the job admitted as `change`.
  bool accepted(const std::string& id, std::uint64_t change) {
    auto durable = fixture.run(job_changes_durable(state, change));
    std::lock_guard lock(state.shared->mutex);
    const Job* job = find_job(jobs(), id);
    return durable && job && !job->awaiting_record;
  }
  bool durable(std::uint64_t change) { return fixture.run(job_changes_durable(state, change)).has_value(); }
  std::uintmax_t segment_size(std::uint64_t number) const {
    std::error_code missing;
    const auto size = fs::file_size(segment_path(data_dir(), number), missing);
    return missing ? 0 : size;
  }
  std::vector<std::string> kept() const {
    auto records = read_job_records(data_dir());
    EXPECT_TRUE(records);
    return records ? ids_of(*records) : std::vector<std::string>{};
  }
  std::string table_text() {
    std::lock_guard lock(state.shared->mutex);
    return table_jobs_file_text(jobs());
  }
  Result<json::Value> submit() {
    Submission submission;
    submission.request = *json::parse_value(R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})");
    const HttpRequest head = tavrin::testing::make_request("POST", "/api/v1/jobs");
    return fixture.run(submit_job(state, head, Auth{.subject = "ip:local", .local_peer = true}, submission));
  }
};

// From here on, on this thread and the threads it starts, these system
// calls fail with EIO: ftruncate for a segment that cannot be cut back,
// fdatasync for a write that cannot be made durable.
bool calls_fail_on_this_thread(std::initializer_list<std::uint32_t> calls) {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#endif
  std::vector<sock_filter> filter{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const std::uint32_t call : calls) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A batch that fails after one of its lines reached the segment whole, in a
// segment that cannot be cut back: a start may read that line, so none of
// its jobs is refused. Their admitters are answered at once, and the jobs,
// written again once the disk takes them, may run then.
TEST(JobFile, ABatchThatCannotBeTakenBackRefusesNoneOfItsJobs) {
  Journal journal;
  std::uint64_t first = 0;
  // The writer starts at the first change, on this thread, and inherits its filter.
  std::thread([&] {
    ASSERT_TRUE(calls_fail_on_this_thread({__NR_ftruncate}));
    std::lock_guard lock(journal.state.shared->mutex);
    first = journal.admit(record("p"));
  }).join();
  ASSERT_TRUE(journal.accepted("p", first));
  const std::uintmax_t before = journal.segment_size(1);
  ASSERT_GT(before, 0u);

  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uintmax_t cut = 0;
  std::optional<FileWritesRefused> refused;
  {
    std::lock_guard lock(journal.state.shared->mutex);
    // Once this change is in the segment the writer waits for the lock held
    // here, so that the two admissions go in one batch after it.
    Job& p = journal.job("p");
    p.metadata.priority = "interactive";
    note_job_changed(journal.state, p);
    const std::uintmax_t changed = before + job_line(p.metadata, 2).size();
    ASSERT_TRUE(eventually([&] { return journal.segment_size(1) == changed; }));
    // That batch is cut short after a's whole line, and so is every write
    // of it again, b's line being longer than the limit, until it is lifted.
    cut = changed + job_line(record("a"), 3).size() + 10;
    refused.emplace(cut);
    a = journal.admit(record("a"));
    Metadata long_line = record("b");
    long_line.error = std::string(cut, 'x');
    b = journal.admit(long_line);
  }
  EXPECT_FALSE(journal.durable(a)) << "answered while the disk still refuses";
  EXPECT_FALSE(journal.durable(b));
  {
    std::lock_guard lock(journal.state.shared->mutex);
    for (const char* id : {"a", "b"}) {
      EXPECT_TRUE(journal.job(id).awaiting_record) << id;
      EXPECT_FALSE(job_admission_refused(journal.state, id)) << id;
    }
  }
  EXPECT_EQ(journal.segment_size(1), cut) << "the segment that could not be cut back took no more lines";
  (void)journal.fixture.run(journal.state.job_wake->wait_for(std::chrono::seconds(0)));
  refused.reset();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(journal.state.shared->mutex);
    return !journal.job("a").awaiting_record && !journal.job("b").awaiting_record;
  }));
  EXPECT_TRUE(journal.fixture.run(journal.state.job_wake->wait_for(std::chrono::seconds(0))))
      << "the worker is told of jobs whose admitters answered before";
  EXPECT_EQ(journal.kept(), (std::vector<std::string>{"p", "a", "b"}));
}

// Two failures in a row, then a stop and a start. An admission's line
// reaches the segment, but can neither be made durable nor taken back: its
// admitter answers at once, naming the job, which stays queued for the jobs
// API to tell. The writes after it fail before a byte is written, as the
// first one here did, which refused its own admission; the job in doubt they
// leave as it is, through the stop too. The start finds the job as it was
// told, and not the refused one.
TEST(JobFile, AJobInDoubtIsNamedToItsCallerAndStaysSoThroughCleanFailuresAStopAndAStart) {
  Journal journal;
  std::optional<FileWritesRefused> refused(std::in_place);  // no byte reaches a file
  std::uint64_t first = 0;
  // The writer starts at the first change, on this thread, and inherits its
  // filter: no line it writes can be made durable or cut back.
  std::thread([&] {
    ASSERT_TRUE(calls_fail_on_this_thread({__NR_fdatasync, __NR_ftruncate}));
    std::lock_guard lock(journal.state.shared->mutex);
    first = journal.admit(record("r"));
  }).join();
  EXPECT_FALSE(journal.accepted("r", first));
  {
    // Taken out as its admitter takes it out.
    std::lock_guard lock(journal.state.shared->mutex);
    EXPECT_TRUE(job_admission_refused(journal.state, "r"));
    journal.jobs().erase_if([](const Job& job) { return job.metadata.id == "r"; });
    EXPECT_TRUE(forget_refused_job(journal.state, "r"));
  }
  refused.reset();

  auto answer = std::async(std::launch::async, [&] { return journal.submit(); });
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer while the disk stays sick";
    refused.emplace();  // a write that fails cleanly ends the wait
  }
  const Result<json::Value> told = answer.get();
  ASSERT_FALSE(told);
  EXPECT_EQ(told.error().code, "STORAGE_UNAVAILABLE");
  EXPECT_EQ(told.error().status, 500u);
  ASSERT_TRUE(told.error().job) << "the answer names the job";
  const std::string id = told.error().job->id;
  EXPECT_EQ(api_error_body(told.error()), R"({"error":{"code":"STORAGE_UNAVAILABLE","message":"STORAGE_UNAVAILABLE",)"
                                          R"("type":"server_error","job":{"id":")" +
                                              id + R"(","receipt":")" + told.error().job->receipt + R"("}}})");
  const auto in_doubt = [&] {
    std::lock_guard lock(journal.state.shared->mutex);
    const Job* job = find_job(journal.jobs(), id);
    if (!job || job->metadata.status != JobStatus::queued || !job->awaiting_record) return false;
    return !job_admission_refused(journal.state, id) &&
           sha256_hex(told.error().job->receipt) == job->metadata.receipt_hash;
  };
  EXPECT_TRUE(in_doubt()) << "queued, and its receipt is the one named";

  refused.emplace();
  // The stop's last write fails cleanly, and the fold after it cannot write jobs.json.
  EXPECT_FALSE(close_job_file(journal.state));
  EXPECT_TRUE(in_doubt()) << "a stop refuses no job in doubt";
  refused.reset();

  auto paths = prepare_data_directory(journal.data_dir());
  ASSERT_TRUE(paths);
  auto started = load_app_state(*paths, [] { return std::uint64_t{1'000}; });
  ASSERT_TRUE(started) << started.error().code;
  const JobTable& jobs = started->shared->value.jobs;
  ASSERT_EQ(jobs.size(), 1u) << "the job told in doubt, and not the refused one";
  EXPECT_EQ(jobs[0].metadata.id, id);
  EXPECT_EQ(jobs[0].metadata.status, JobStatus::failed);
  EXPECT_EQ(jobs[0].metadata.error, "SERVER_RESTARTED");
}

// A change of a job noted while its admission's line is being written is a
// change of a durable job once that line is: a failed write of the change
// is tried again, and later changes are written too.
TEST(JobFile, AFailedChangeOfAJobWhoseAdmissionWasOnItsWayIsWrittenLater) {
  Journal journal;
  std::uint64_t admitted = 0;
  std::optional<FileWritesRefused> refused;
  {
    std::lock_guard lock(journal.state.shared->mutex);
    admitted = journal.admit(record("a"));
    // Once a's line is in the segment, the writer waits for this lock to
    // mark the job durable: the cancel comes while the admission is on its way.
    ASSERT_TRUE(eventually([&] { return journal.segment_size(1) == job_line(record("a"), 1).size(); }));
    Job& job = journal.job("a");
    EXPECT_TRUE(job.awaiting_record);
    finish_job(job, std::unexpected(ApiError{"REQUEST_CANCELLED", 409}), 7);
    note_job_changed(journal.state, job);
    refused.emplace();
  }
  EXPECT_TRUE(journal.accepted("a", admitted));
  ASSERT_TRUE(eventually([&] { return job_file_state(journal.state).failure.has_value(); }))
      << "the cancel's write failed and waits to be tried again";
  std::uint64_t later = 0;
  {
    std::lock_guard lock(journal.state.shared->mutex);
    Job& job = journal.job("a");
    job.metadata.priority = "interactive";
    note_job_changed(journal.state, job);
    later = last_job_change(journal.state);
  }
  refused.reset();
  ASSERT_TRUE(journal.durable(later));
  auto records = read_job_records(journal.data_dir());
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().status, JobStatus::cancelled);
  EXPECT_EQ(records->front().priority, "interactive");
}

// A fold's new jobs.json holds the segments it folds and nothing more: a
// stop after it is in place and before they go reads the table as it was,
// in its order, even when a job left the table as the fold began.
TEST(JobFile, AStopBetweenAFoldsNewFileAndTheRemovalOfItsSegmentsReadsTheTableAsItWas) {
  platform::testing::TempDir stopped;
  std::atomic<bool> copied{false};
  Journal journal;  // its fold thread, which copies, ends first
  set_job_fold_threshold(journal.state, 4096);
  // The files as a stop at that step leaves them.
  watch_job_fold_steps(journal.state, [&](std::string_view step) {
    if (step != "jobs-folded" || copied) return;
    for (const auto& entry : fs::directory_iterator(journal.data_dir())) {
      const std::string name = entry.path().filename().string();
      if (name == "jobs.json" || name.starts_with(job_journal_prefix)) fs::copy_file(entry.path(), stopped / name);
    }
    copied = true;
  });
  std::uint64_t last = 0;
  {
    std::lock_guard lock(journal.state.shared->mutex);
    for (const char* id : {"a", "b", "c"}) last = journal.admit(record(id));
  }
  ASSERT_TRUE(journal.accepted("c", last));
  {
    std::lock_guard lock(journal.state.shared->mutex);
    // A change that takes the journal past the threshold: once it is
    // written, a fold is due...
    const std::uintmax_t held = journal.segment_size(1);
    Job& a = journal.job("a");
    a.metadata.error = std::string(5000, 'x');
    note_job_changed(journal.state, a);
    const std::uintmax_t written = held + job_line(a.metadata, 4).size();
    ASSERT_TRUE(eventually([&] { return journal.segment_size(1) == written; }));
    // ...and b leaves the table before it begins.
    journal.jobs().erase(1);
    note_job_removed(journal.state, "b");
  }
  ASSERT_TRUE(eventually([&] { return copied.load(); }));
  const auto at_stop = read_job_records(stopped.path());
  ASSERT_TRUE(at_stop);
  const std::vector<std::string> ids = ids_of(*at_stop);
  EXPECT_TRUE(ids == (std::vector<std::string>{"a", "b", "c"}) || ids == (std::vector<std::string>{"a", "c"}))
      << ::testing::PrintToString(ids);
  ASSERT_TRUE(journal.durable(last_job_change(journal.state)));
  EXPECT_TRUE(eventually([&] { return journal.kept() == std::vector<std::string>{"a", "c"}; }));
}

// While jobs.json cannot be written, the journal goes on; the failure is
// told once on standard error, the fold is tried again after a pause, and
// once the journal holds twice what should have been folded, new jobs are
// refused as a full disk refuses them. Once the file can be written, the
// fold succeeds and jobs are taken again.
TEST(JobFile, AFoldThatCannotWriteIsToldOnceTriedAgainAndHoldsBackNewJobs) {
  Journal journal;
  set_job_fold_threshold(journal.state, 2048);
  for (int i = 0; i < 12; ++i) {
    std::uint64_t change = 0;
    Metadata metadata = record("j" + std::to_string(i));
    metadata.error = std::string(1000, 'e');
    {
      std::lock_guard lock(journal.state.shared->mutex);
      change = journal.admit(metadata);
    }
    ASSERT_TRUE(journal.accepted(metadata.id, change));
  }
  ASSERT_TRUE(eventually([&] { return jobs_file_size(journal.data_dir()) > 12'000; }));
  const auto refusal = [&] {
    std::lock_guard lock(journal.state.shared->mutex);
    return job_file_refusal(journal.state);
  };

  ::testing::internal::CaptureStderr();
  std::optional<FileWritesRefused> refused(std::in_place, 10'240);  // the segments stay below it, jobs.json does not
  for (int i = 0; i < 5; ++i) {
    std::uint64_t change = 0;
    {
      std::lock_guard lock(journal.state.shared->mutex);
      Job& job = journal.job("j0");
      job.metadata.created_at = static_cast<std::uint64_t>(i);
      note_job_changed(journal.state, job);
      change = last_job_change(journal.state);
    }
    ASSERT_TRUE(journal.durable(change)) << "changes are written while folds fail";
  }
  ASSERT_TRUE(eventually([&] { return refusal().has_value(); }));
  EXPECT_EQ(refusal(), (ApiError{"STORAGE_UNAVAILABLE", 500}));
  const auto held_back = journal.submit();
  ASSERT_FALSE(held_back);
  EXPECT_EQ(held_back.error(), (ApiError{"STORAGE_UNAVAILABLE", 500}));
  std::this_thread::sleep_for(1s);  // tried again after 250 ms, then 500 ms
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "JOB_JOURNAL_FOLD_FAILED STORAGE_UNAVAILABLE\n");

  refused.reset();
  EXPECT_TRUE(eventually([&] { return !refusal() && job_journal_size(journal.data_dir()) == 0; }));
  EXPECT_EQ(platform::testing::read_file(journal.data_dir() / "jobs.json"), journal.table_text());
  EXPECT_TRUE(journal.submit());
}

// A disk that refuses the journal's writes is told once when the first write
// fails, with the file and the system's error, and once when writes succeed
// again: on standard error and in the diagnostic log, not once per request.
TEST(JobFile, ARunOfFailedWritesIsToldOnceAndItsEndOnce) {
  Journal journal;
  {
    Settings settings = *journal.state.settings_snapshot();
    settings.diagnostic_logs = true;
    std::lock_guard lock(journal.state.shared->mutex);
    journal.state.shared->value.settings.replace(settings);
  }
  // A segment past what the refusal below keeps; a new diagnostic log stays within it.
  constexpr rlim_t kept = 8192;
  for (int i = 0; journal.segment_size(1) <= kept; ++i) {
    Metadata metadata = record("kept-" + std::to_string(i));
    metadata.status = JobStatus::completed;  // none of them holds the queue
    std::uint64_t change = 0;
    {
      std::lock_guard lock(journal.state.shared->mutex);
      change = journal.admit(metadata);
    }
    ASSERT_TRUE(journal.accepted(metadata.id, change));
  }
  const fs::path segment = segment_path(journal.data_dir(), 1);
  const fs::path log = journal.data_dir() / "diagnostics" / "server.jsonl";
  ASSERT_FALSE(fs::exists(log));

  ::testing::internal::CaptureStderr();
  std::optional<FileWritesRefused> refused(std::in_place, kept);
  for (int i = 0; i < 3; ++i) {
    const auto answer = journal.submit();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "STORAGE_UNAVAILABLE");
  }
  refused.reset();
  EXPECT_TRUE(journal.submit());
  EXPECT_TRUE(journal.submit());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "JOB_FILE_WRITE_FAILED STORAGE_UNAVAILABLE " + segment.string() + ": File too large\n" +
                "JOB_FILE_WRITE_RESUMED " + segment.string() + "\n");

  std::vector<std::pair<std::string, std::string>> events;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto value = json::parse_value(line);
    ASSERT_TRUE(value) << line;
    const json::Value* code = json::member(*value, "code");
    events.emplace_back(std::string(value->at("event").as_string()),
                        std::string(code->is_string() ? code->get_string() : "") + "|" +
                            std::string(value->at("output").as_string()));
  }
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{
                        {"job_file_write_failed", "STORAGE_UNAVAILABLE|" + segment.string() + ": File too large"},
                        {"job_file_write_resumed", "|" + segment.string()},
                    }));
}

// A stop while the mark lags behind the lines and the disk takes no more:
// the mark is tried once, and the stop ends.
TEST(JobFileStart, AStopOnADiskThatTakesNothingEnds) {
  platform::testing::TempDir data;
  auto paths = prepare_data_directory(data.path());
  ASSERT_TRUE(paths);
  auto started = load_app_state(*paths, [] { return std::uint64_t{1'000}; });
  ASSERT_TRUE(started);
  AppState& state = *started;
  {
    std::lock_guard lock(state.shared->mutex);
    Job job;
    job.metadata = record("a");
    state.shared->value.jobs.push_back(std::move(job));
    note_job_admitted(state, state.shared->value.jobs.back());
  }
  ASSERT_TRUE(eventually([&] { return job_file_state(state).unsaved_changes == 0; }));
  FileWritesRefused refused;
  ::testing::internal::CaptureStderr();
  auto closing = std::async(std::launch::async, [&] { return close_job_file(state); });
  EXPECT_EQ(closing.wait_for(20s), std::future_status::ready) << "the stop never ended";
  (void)::testing::internal::GetCapturedStderr();
}

// The job files as a server leaves them once twenty jobs were admitted and
// then completed, each change acknowledged (forty lines), and the server
// stopped: `folded`, by its stop, which writes the journal into jobs.json;
// otherwise as it ended, the lines in the journal.
struct LaidOut {
  std::map<std::string, std::string> files;
  std::vector<std::string> ids;
};
LaidOut server_left(bool folded) {
  platform::testing::TempDir data;
  LaidOut laid;
  {
    auto paths = prepare_data_directory(data.path());
    auto started = load_app_state(*paths, [] { return std::uint64_t{1'000}; });
    EXPECT_TRUE(started);
    AppState& state = *started;
    for (int i = 0; i < 20; ++i) {
      laid.ids.push_back(new_uuid_v4());
      std::lock_guard lock(state.shared->mutex);
      Job job;
      job.metadata = record(laid.ids.back());
      state.shared->value.jobs.push_back(std::move(job));
      note_job_admitted(state, state.shared->value.jobs.back());
    }
    // Each change its own line: the admissions are durable before the jobs end.
    EXPECT_TRUE(eventually([&] { return job_file_state(state).unsaved_changes == 0; }));
    {
      std::lock_guard lock(state.shared->mutex);
      for (const std::string& id : laid.ids) {
        Job& job = *find_job(state.shared->value.jobs, id);
        job.metadata.status = JobStatus::completed;
        job.delivered = true;
        note_job_changed(state, job);
      }
    }
    EXPECT_TRUE(eventually([&] { return job_file_state(state).unsaved_changes == 0; }));
    if (folded) EXPECT_TRUE(close_job_file(state));
  }
  for (const auto& entry : fs::directory_iterator(data.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("jobs.")) laid.files[name] = platform::testing::read_file(entry.path());
  }
  return laid;
}

// The bytes of line (or indented record) `n`, from 0, of a job file's text.
std::pair<std::size_t, std::size_t> part_span(const std::string& text, std::string_view opening, std::size_t n) {
  std::size_t start = text.find(opening);
  for (std::size_t i = 0; i < n; ++i) start = text.find(opening, start + 1);
  std::size_t end = text.find(opening, start + 1);
  if (end == std::string::npos) end = text.size();
  return {start, end - start};
}

// How many lines (`closing` "\n") or indented records (`closing` "\n  }")
// of a job file's text `damaged` changed: each with the line end before it,
// which joins it to the line before when it goes.
std::uint64_t parts_changed(const std::string& text, const std::string& damaged, std::string_view opening,
                            std::string_view closing) {
  std::uint64_t changed = 0;
  for (std::size_t start = text.find(opening); start != std::string::npos; start = text.find(opening, start + 1)) {
    const std::size_t from = start == 0 ? 0 : text.rfind('\n', start);
    const std::size_t end = text.find(closing, start) + closing.size();
    if (text.compare(from, end - from, damaged, from, end - from) != 0) ++changed;
  }
  return changed;
}

// Each damage a disk can do, to the journal and to jobs.json: the start
// keeps what reads, sets the damaged file aside beside itself, says which
// file and how many records were lost, and starts. A tail cut by a crash
// loses nothing and is no damage.
TEST(JobFileStart, DamageIsSetAsideToldAndOutlived) {
  const LaidOut journalled = server_left(false);
  const LaidOut folded = server_left(true);
  const std::string segment = journalled.files.at("jobs.journal.1");
  const std::string jobs = folded.files.at("jobs.json");
  ASSERT_EQ(std::count(segment.begin(), segment.end(), '\n'), 40);
  ASSERT_GT(segment.size(), 8'192u);
  ASSERT_GT(jobs.size(), 8'192u);
  const std::string_view line = "{\"seq\":";
  const std::string_view record = "\n  {";
  const auto [line_29, line_29_size] = part_span(segment, line, 29);
  const auto [line_9, line_9_size] = part_span(segment, line, 9);
  const auto [record_12, record_12_size] = part_span(jobs, record, 12);
  const auto [record_5, record_5_size] = part_span(jobs, record, 5);
  const auto zero = [](std::string text, std::size_t at) {
    std::fill_n(text.begin() + static_cast<std::ptrdiff_t>(at), 4096, '\0');
    return text;
  };
  const auto flip = [](std::string text, std::size_t at) {
    text[at] ^= 0x01;
    return text;
  };
  struct Case {
    std::string name;
    const LaidOut& from;
    std::string file;
    std::optional<std::string> bytes;  // none: removed
    std::uint64_t lost;
    std::size_t jobs;
    std::size_t completed;
  };
  // Over the admissions' lines, whose jobs their ends bring back.
  const std::string zeroed_segment = zero(segment, line_9 - 3'000);
  ASSERT_LT(line_9 + 1'096, part_span(segment, line, 20).first);
  const std::uint64_t zeroed_lines = parts_changed(segment, zeroed_segment, line, "\n");
  const std::string zeroed_jobs = zero(jobs, record_5 + 10);
  const std::uint64_t zeroed_records = parts_changed(jobs, zeroed_jobs, "\n  {", "\n  }");
  const std::vector<Case> cases{
      {"the journal cut in the middle of a line", journalled, "jobs.journal.1", segment.substr(0, line_29 + line_29_size / 2),
       11, 20, 9},
      {"the journal emptied", journalled, "jobs.journal.1", "", 40, 0, 0},
      {"the journal removed", journalled, "jobs.journal.1", std::nullopt, 40, 0, 0},
      // The job's admission is lost, its end is not.
      {"a byte of the journal changed", journalled, "jobs.journal.1", flip(segment, line_9 + line_9_size / 2), 1, 20, 20},
      {"4 KiB of the journal zeroed", journalled, "jobs.journal.1", zeroed_segment, zeroed_lines, 20, 20},
      {"jobs.json cut in the middle of a record", folded, "jobs.json", jobs.substr(0, record_12 + record_12_size / 2), 8,
       12, 12},
      {"jobs.json emptied", folded, "jobs.json", "", 20, 0, 0},
      {"jobs.json removed", folded, "jobs.json", std::nullopt, 20, 0, 0},
      {"a byte of jobs.json changed", folded, "jobs.json", flip(jobs, record_5 + record_5_size / 2), 1, 19, 19},
      {"4 KiB of jobs.json zeroed", folded, "jobs.json", zeroed_jobs, zeroed_records, 20 - zeroed_records,
       20 - zeroed_records},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir data;
    for (const auto& [name, bytes] : c.from.files)
      if (name != c.file) platform::testing::write_file(data / name, bytes);
    if (c.bytes) platform::testing::write_file(data / c.file, *c.bytes);
    auto paths = prepare_data_directory(data.path());
    ASSERT_TRUE(paths);
    ::testing::internal::CaptureStderr();
    auto started = load_app_state(*paths, [] { return std::uint64_t{1'700'000'000}; });
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << started.error().code;
    ASSERT_EQ(started->damaged_job_files->size(), 1u) << said;
    const DamagedJobFile& told = started->damaged_job_files->front();
    EXPECT_EQ(told.file, data / c.file);
    EXPECT_EQ(told.lost_records, c.lost);
    const fs::path copy = data / (c.file + ".damaged-20231114T221320Z");
    if (c.bytes) {
      EXPECT_EQ(told.code, "JOB_FILE_DAMAGED");
      EXPECT_EQ(told.copy, copy);
      EXPECT_EQ(platform::testing::read_file(copy), *c.bytes) << "kept as it was found";
      EXPECT_EQ(said, "JOB_FILE_DAMAGED " + told.file.string() + " lost_records=" + std::to_string(c.lost) +
                          " copy=" + copy.string() + "\n");
    } else {
      EXPECT_EQ(told.code, "JOB_FILE_MISSING");
      EXPECT_FALSE(told.copy);
      EXPECT_EQ(said, "JOB_FILE_MISSING " + told.file.string() + " lost_records=" + std::to_string(c.lost) + "\n");
    }
    const JobTable& table = started->shared->value.jobs;
    EXPECT_EQ(table.size(), c.jobs);
    EXPECT_EQ(std::count_if(table.begin(), table.end(),
                            [](const Job& job) { return job.metadata.status == JobStatus::completed; }),
              static_cast<std::ptrdiff_t>(c.completed));
    // What was read is what the files hold now, and the next start finds nothing wrong.
    EXPECT_EQ(platform::testing::read_file(data / "jobs.json"), table_jobs_file_text(table));
    started = {};
    auto again = load_app_state(*paths, [] { return std::uint64_t{1'700'000'100}; });
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->damaged_job_files->empty());
    EXPECT_EQ(again->shared->value.jobs.size(), c.jobs);
    EXPECT_TRUE(fs::exists(copy) || !c.bytes);
  }
}

// The tail of a write that never finished is no damage: the start reads
// the lines before it, and those of the same write made again in the next
// segment, and folds the journal into jobs.json. So is a whole last line
// after the last one the mark says was written, which never was acknowledged.
TEST(JobFileStart, ATornTailIsLeftOutAndTheJournalFolded) {
  const LaidOut journalled = server_left(false);
  const std::string torn_line = job_line(record("late"), 41);
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> cases{
      {"half a line after the last one written",
       {{"jobs.journal.1", journalled.files.at("jobs.journal.1") + torn_line.substr(0, torn_line.size() / 2)}}},
      {"a whole line the mark does not count, its seal broken",
       {{"jobs.journal.1", journalled.files.at("jobs.journal.1") + torn_line.substr(0, 30) + "x" + torn_line.substr(31)}}},
      {"half a line, written again whole in the next segment",
       {{"jobs.journal.1", journalled.files.at("jobs.journal.1") + torn_line.substr(0, torn_line.size() / 2)},
        {"jobs.journal.2", torn_line}}},
  };
  for (const auto& [name, changed] : cases) {
    SCOPED_TRACE(name);
    platform::testing::TempDir data;
    for (const auto& [file, bytes] : journalled.files) platform::testing::write_file(data / file, bytes);
    for (const auto& [file, bytes] : changed) platform::testing::write_file(data / file, bytes);
    auto paths = prepare_data_directory(data.path());
    ASSERT_TRUE(paths);
    auto started = load_app_state(*paths, [] { return std::uint64_t{1'000}; });
    ASSERT_TRUE(started) << started.error().code;
    EXPECT_TRUE(started->damaged_job_files->empty());
    const JobTable& table = started->shared->value.jobs;
    EXPECT_EQ(table.size(), changed.size() == 2 ? 21u : 20u);
    EXPECT_EQ(job_journal_segments(data.path()), std::vector<std::uint64_t>{changed.size() + 1}) << "a new one, empty";
    EXPECT_EQ(platform::testing::read_file(data / "jobs.json"), table_jobs_file_text(table));
  }
}

// An entry of a segment's name that is no plain file is no segment this
// server wrote: it is moved aside, and what the segment should have held is
// told lost.
TEST(JobFileStart, AnEntryOfASegmentsNameThatIsNoFileIsMovedAside) {
  const LaidOut journalled = server_left(false);
  platform::testing::TempDir data;
  for (const auto& [file, bytes] : journalled.files)
    if (file != "jobs.journal.1") platform::testing::write_file(data / file, bytes);
  fs::create_directories(data / "jobs.journal.1" / "x");
  auto paths = prepare_data_directory(data.path());
  ASSERT_TRUE(paths);
  ::testing::internal::CaptureStderr();
  auto started = load_app_state(*paths, [] { return std::uint64_t{1'700'000'000}; });
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << started.error().code;
  ASSERT_EQ(started->damaged_job_files->size(), 1u);
  EXPECT_EQ(started->damaged_job_files->front().lost_records, 40u);
  EXPECT_TRUE(fs::is_directory(data / "jobs.journal.1.damaged-20231114T221320Z" / "x"));
  EXPECT_FALSE(fs::exists(data / "jobs.journal.1"));
}

}  // namespace job_file_test

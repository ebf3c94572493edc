/*
 * Tests update_task, which follows one recorded update until the updater's transaction ends, and
 * resume_pending_update, which settles leftovers at start-up and is stopped by shutdown. A test
 * sets the updater's journal and the server's record, runs the coroutine, and plays the updater by
 * changing the journal. Outcomes show in the operation, the record file, the pending flag and the
 * maintenance flag, which have to agree once an update has ended. Tests that start a coroutine in
 * the background poll with eventually(), since it moves on another thread.
 */
#include "ai-server/updates/update_task.hpp"

#include "ai-server/updates/tests/update_support.hpp"

namespace tavrin::testing {
namespace {

using namespace tavrin::server;
using test_support::StandinUpdater;

// The journal and the record must name the same transaction; otherwise the task fails the update
// with UPDATE_TRANSACTION_UNKNOWN.
constexpr const char* transaction_id = "9b2e4c1a-0000-4000-8000-000000000001";

class UpdateTask : public UpdateTest {
 protected:
  bool maintenance() {
    std::lock_guard lock(state.shared->mutex);
    return state.shared->value.updating;
  }
  // Replaces the whole transaction in the journal, so a loop can start its next case from a fresh
  // one.
  void stage(const std::string& phase) { updater->set_journal(StandinUpdater::transaction(transaction_id, phase)); }
  updater::Transaction with_phase(const std::string& phase) {
    auto t = StandinUpdater::transaction(transaction_id, phase);
    // Equal numbers, as after a full download; the total matches the one stage_record gives the
    // operation.
    t.bytes = t.total = 73400320;
    return t;
  }
};

TEST_F(UpdateTask, NoRecordEndsAtOnce) {
  EXPECT_TRUE(run(update_task(state)));
  // A file that holds null counts as no record, just like a missing file, and in neither case is
  // the updater sent a command.
  write_pending("null");
  EXPECT_TRUE(run(update_task(state)));
  EXPECT_TRUE(updater->commands().empty());
}

// The running job is what holds the drain open, which gives the test time to look at the server in
// maintenance before the update is applied.
TEST_F(UpdateTask, FromReadyThroughDrainToCompleted) {
  stage("downloading");
  const auto record = stage_record(transaction_id);
  add_job("running-job", JobStatus::running);
  add_job("queued-job", JobStatus::queued);
  auto task = start(update_task(state));

  // The task copies the updater's phase into the operation; a download alone does not start
  // maintenance.
  ASSERT_TRUE(eventually([&] { return operation(record.operation).phase == "downloading"; }));
  EXPECT_FALSE(maintenance());
  updater->set_phase("ready");
  ASSERT_TRUE(eventually([&] { return maintenance(); }));
  EXPECT_TRUE(eventually([&] { return operation(record.operation).phase == "draining"; }));
  // The record on disk must carry maintenance and the drain's start, because a later process has
  // nothing else from which to continue the same drain.
  auto written = read_pending_update(state.data_dir());
  ASSERT_TRUE(written && *written);
  EXPECT_TRUE((*written)->maintenance);
  EXPECT_GT((*written)->drain_started, 0u);

  // Mutating management requests are refused; the update's own DELETE is served.
  auto refused = send("PUT", "/api/v1/settings", "{}");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(error_code(refused), "SERVER_UPDATING");
  // A well-formed id that matches neither the record nor the updater's transaction.
  // UNKNOWN_OPERATION comes from the cancel handler, which shows that the request got past the
  // guard.
  auto served = send("DELETE", "/api/v1/updates/11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(error_code(served), "UNKNOWN_OPERATION");
  EXPECT_EQ(updater->journal()->phase, "ready") << "a job still runs";
  EXPECT_TRUE(updater->journal()->chat_held.value_or(false)) << "maintenance once the chat coordination is held";
  EXPECT_EQ(job_status("queued-job"), JobStatus::queued);

  {
    // The task reads the jobs on the runner thread, hence the lock. The front job is running-job,
    // added first; completing it lets the drain end.
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.jobs.front().metadata.status = JobStatus::completed;
  }
  ASSERT_TRUE(eventually([&] { return updater->journal()->phase == "applying"; }));
  // Queued jobs stay queued during the drain and fail once it has ended and the update goes ahead.
  EXPECT_EQ(job_status("queued-job"), JobStatus::failed);
  EXPECT_EQ(updater->count("apply"), 2u) << "the coordination, then the apply";

  auto done = with_phase("completed");
  // Plays the updater finishing its work; the task finds the new phase when it next asks.
  updater->set_journal(done);
  ASSERT_EQ(task.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(task.get());
  const auto op = operation(record.operation);
  EXPECT_EQ(op.status, "completed");
  // Compares the exact text, so the order of the keys counts too.
  EXPECT_EQ(json::write_compact(op.result),
            std::string(R"({"transaction":")") + transaction_id +
                R"(","version":"1.0.5","previous_version":"1.0.4","outcome":"completed","cause":null})");
  EXPECT_EQ(pending_text(), "null");
  EXPECT_FALSE(maintenance());
  EXPECT_FALSE(state.update_pending->load());
  // Shows just that the guard has lifted; what the settings handler makes of an empty object does
  // not matter here.
  EXPECT_NE(send("PUT", "/api/v1/settings", "{}").status, 503);
}

// While the updater's worker waits for the chat program, the server takes
// new work (no maintenance) and the update may be cancelled; maintenance
// begins once the worker holds the chat coordination.
TEST_F(UpdateTask, MaintenanceBeginsOnceTheChatCoordinationIsHeld) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled while the chat program is waited for" : "held");
    stage("ready");
    // The worker is still waiting: the first applies change nothing.
    updater->set_script([](const std::string& tag, const json::Value&) -> std::optional<test_support::StandinAnswer> {
      if (tag == "apply") return test_support::StandinAnswer{StandinUpdater::reply(
          StandinUpdater::transaction(transaction_id, "ready"))};
      return std::nullopt;
    });
    const auto record = stage_record(transaction_id);
    auto task = start(update_task(state));
    ASSERT_TRUE(eventually([&] { return updater->count("apply") >= 2; })) << "asked again while it waits";
    EXPECT_FALSE(maintenance()) << "new work is taken";
    if (cancelled) {
      // The path carries the operation's id; the handler finds it in the record and cancels the
      // transaction named there. The task then sees the cancelled phase and ends the operation.
      const auto answer = send("DELETE", "/api/v1/updates/" + record.operation);
      EXPECT_EQ(answer.status, 200) << answer.body;
      ASSERT_EQ(task.wait_for(std::chrono::seconds(5)), std::future_status::ready);
      EXPECT_TRUE(task.get());
      EXPECT_EQ(operation(record.operation).status, "cancelled");
      EXPECT_EQ(updater->journal()->phase, "cancelled");
      EXPECT_FALSE(maintenance());
      updater->set_script({});
      continue;
    }
    updater->set_script({});
    auto held = StandinUpdater::transaction(transaction_id, "ready");
    held.chat_held = true;
    updater->set_journal(held);
    ASSERT_TRUE(eventually([&] { return updater->journal()->phase == "applying"; }));
    EXPECT_TRUE(maintenance());
    updater->set_journal(with_phase("completed"));
    ASSERT_EQ(task.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(task.get());
    EXPECT_FALSE(maintenance());
  }
}

// The updater's own error code wins when there is one: a failed phase with
// UPDATE_PACKAGE_INTEGRITY keeps that code, and without an error it becomes UPDATE_FAILED. A
// recovered phase counts as failed, since the new version is not in place. The records start in
// maintenance, so every case also proves that maintenance is lifted.
TEST_F(UpdateTask, EndsByPhase) {
  struct Case {
    std::string phase;
    std::optional<std::string> error;
    std::string status;
    std::string code;
  };
  const std::vector<Case> cases{
      {"failed", "UPDATE_PACKAGE_INTEGRITY", "failed", "UPDATE_PACKAGE_INTEGRITY"},
      {"failed", std::nullopt, "failed", "UPDATE_FAILED"},
      {"recovered", std::nullopt, "failed", "UPDATE_ROLLED_BACK"},
      {"cancelled", std::nullopt, "cancelled", "OPERATION_CANCELLED"},
  };
  for (const auto& c : cases) {
    stage(c.phase);
    updater->set_phase(c.phase, c.error);
    const auto record = stage_record(transaction_id, true, 1);
    EXPECT_TRUE(run(update_task(state))) << c.phase;
    const auto op = operation(record.operation);
    EXPECT_EQ(op.status, c.status) << c.phase;
    EXPECT_EQ(op.error.value_or(""), c.code) << c.phase;
    EXPECT_EQ(op.phase, c.phase);
    EXPECT_EQ(pending_text(), "null") << c.phase;
    EXPECT_FALSE(maintenance()) << c.phase;
  }

  // Awaiting manual recovery: nothing ends, the server stays in maintenance.
  stage("reboot_required");
  const auto waiting = stage_record(transaction_id, true, 1);
  // The task returns although the update has not ended. The record has to stay, as it is what ties
  // the operation to the transaction.
  EXPECT_TRUE(run(update_task(state)));
  EXPECT_EQ(operation(waiting.operation).status, "running");
  EXPECT_EQ(operation(waiting.operation).phase, "reboot_required");
  EXPECT_TRUE(maintenance());
  EXPECT_NE(pending_text(), "null");
}

TEST_F(UpdateTask, TransactionTheUpdaterNoLongerHoldsEndsTheUpdate) {
  // Another id, then none at all: either way the update cannot end in the
  // updater any more, so it fails here and maintenance ends.
  for (const auto& journal : {std::optional(StandinUpdater::transaction("9b2e4c1a-0000-4000-8000-0000000000ff", "ready")),
                              std::optional<updater::Transaction>()}) {
    updater->set_journal(journal);
    const auto record = stage_record(transaction_id, true, 1);
    EXPECT_TRUE(run(update_task(state)));
    const auto op = operation(record.operation);
    EXPECT_EQ(op.status, "failed");
    EXPECT_EQ(op.error.value_or(""), "UPDATE_TRANSACTION_UNKNOWN");
    EXPECT_EQ(pending_text(), "null");
    EXPECT_FALSE(maintenance());
    EXPECT_FALSE(state.update_pending->load());
    // A cancel or an apply would be aimed at a transaction this server does not follow, or at
    // none.
    EXPECT_EQ(updater->count("cancel") + updater->count("apply"), 0u);
  }
}

// The record names an operation that was never registered. It is written by hand because
// stage_record always registers one. The task has no operation to finish but must still clear the
// record and maintenance, or the server would go on refusing work.
TEST_F(UpdateTask, MissingOperationStillSettles) {
  stage("recovered");
  write_pending(std::string(R"({"operation":"gone","transaction":")") + transaction_id +
                R"(","maintenance":true,"drain_started":1})");
  state.update_pending->store(true);
  {
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.updating = true;
  }
  EXPECT_TRUE(run(update_task(state)));
  EXPECT_EQ(pending_text(), "null");
  EXPECT_FALSE(maintenance());
}

TEST_F(UpdateTask, BusyServerCancelsInsteadOfEnteringMaintenance) {
  stage("ready");
  const auto record = stage_record(transaction_id);
  // A second operation that is still running keeps the server from entering maintenance.
  ASSERT_TRUE(start_operation(state, "install", "model-a", 10));
  EXPECT_TRUE(run(update_task(state)));
  EXPECT_EQ(updater->count("cancel"), 1u);
  const auto op = operation(record.operation);
  // The task's own reason takes precedence: the updater's phase ends as cancelled, yet the
  // operation is failed with UPDATE_SERVER_BUSY and not cancelled with OPERATION_CANCELLED.
  EXPECT_EQ(op.status, "failed");
  EXPECT_EQ(op.error.value_or(""), "UPDATE_SERVER_BUSY");
  EXPECT_EQ(op.phase, "cancelled");
  EXPECT_EQ(pending_text(), "null");
  EXPECT_FALSE(maintenance());
}

TEST_F(UpdateTask, DrainTimeoutCountsFromTheStoredStart) {
  stage("ready");
  // Taken from the state's clock, which the stored start is compared with; the fixture's monotonic
  // clock, hidden here by the local name, plays no part.
  const std::uint64_t now = state.clock();
  // A start 901 back is already past the limit, so the running job gets no new waiting time
  // although this task has just begun.
  const auto record = stage_record(transaction_id, true, now - 901);
  add_job("running-job", JobStatus::running);
  add_job("queued-job", JobStatus::queued);
  EXPECT_TRUE(run(update_task(state)));
  EXPECT_EQ(updater->count("apply"), 1u) << "the coordination's alone";
  const auto op = operation(record.operation);
  EXPECT_EQ(op.status, "failed");
  EXPECT_EQ(op.error.value_or(""), "UPDATE_DRAIN_TIMEOUT");
  EXPECT_EQ(pending_text(), "null");
  EXPECT_FALSE(maintenance());
  // The update did not go ahead, so unlike in the completed run the queued job is not failed.
  EXPECT_EQ(job_status("queued-job"), JobStatus::queued) << "queued jobs start again";
}

TEST_F(UpdateTask, UnconfirmedCancelChangesNothing) {
  // The updater answers the cancel without showing the transaction cancelled.
  stage("ready");
  // The cancel is answered with the transaction still in phase ready, which the task must not take
  // for a cancelled one.
  updater->set_script([](const std::string& tag, const json::Value&) -> std::optional<test_support::StandinAnswer> {
    if (tag == "cancel") return test_support::StandinAnswer{StandinUpdater::reply(
        StandinUpdater::transaction(transaction_id, "ready"))};
    return std::nullopt;
  });
  // The overdue drain is what makes the task send the cancel.
  const auto record = stage_record(transaction_id, true, state.clock() - 901);
  add_job("running-job", JobStatus::running);
  EXPECT_EQ(run(update_task(state)).error().code, "UPDATER_PROTOCOL_INVALID");
  // While the updater may still hold the transaction, ending the operation or maintenance would
  // let the server take work in the middle of an update.
  EXPECT_EQ(operation(record.operation).status, "running");
  EXPECT_TRUE(maintenance());
  EXPECT_NE(pending_text(), "null");
}

TEST_F(UpdateTask, UnreachableUpdaterIsPolledUntilShutdown) {
  const auto record = stage_record(transaction_id);
  updater_absent();
  auto task = start(update_task(state));
  // Still running after 200 ms: an updater that cannot be reached does not fail the update.
  EXPECT_EQ(task.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  state.shutdown.cancel();
  ASSERT_EQ(task.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(task.get());
  // Shutdown ends the task, not the update; the operation and the record are left as they were.
  EXPECT_EQ(operation(record.operation).status, "running");
  EXPECT_NE(pending_text(), "null");
}

// ---------------------------------------------------------------- settling at start-up

TEST_F(UpdateTask, SettlingWithoutRecordCancelsAStagedTransaction) {
  // A ready transaction and a running operation without a record: the state left when a process
  // ends after starting the operation and before saving the record.
  stage("ready");
  auto staged = start_operation(state, "update", "1.0.5", 1);
  ASSERT_TRUE(staged);
  auto supervisor = start(resume_pending_update(state));
  ASSERT_TRUE(eventually([&] { return operation(*staged).status == "failed"; }));
  EXPECT_EQ(operation(*staged).error.value_or(""), "UPDATE_PREPARATION_INTERRUPTED");
  // The whole list is compared: the probe has to show the staged transaction before the cancel is
  // sent, and nothing else may follow.
  EXPECT_EQ(updater->commands(), (std::vector<std::string>{"probe", "cancel"}));
  EXPECT_EQ(updater->journal()->phase, "cancelled");
  state.shutdown.cancel();
  EXPECT_EQ(supervisor.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// A completed transaction has nothing left to cancel, so the probe stays the sole command. The
// operation fails all the same, because no record links it to that transaction.
TEST_F(UpdateTask, SettlingLeavesOtherPhasesAndAnAbsentUpdater) {
  stage("completed");
  auto staged = start_operation(state, "update", "1.0.5", 1);
  auto supervisor = start(resume_pending_update(state));
  ASSERT_TRUE(eventually([&] { return operation(*staged).status == "failed"; }));
  EXPECT_EQ(updater->commands(), std::vector<std::string>{"probe"});
  state.shutdown.cancel();
  supervisor.wait();
}

// Without an answer to the probe the leftover operation must still end, or it would stay running
// with no task to follow it.
TEST_F(UpdateTask, SettlingWithTheUpdaterAbsent) {
  updater_absent();
  auto staged = start_operation(state, "update", "1.0.6", 1);
  auto supervisor = start(resume_pending_update(state));
  ASSERT_TRUE(eventually([&] { return operation(*staged).status == "failed"; }));
  EXPECT_EQ(operation(*staged).error.value_or(""), "UPDATE_PREPARATION_INTERRUPTED");
  state.shutdown.cancel();
  supervisor.wait();
}

TEST_F(UpdateTask, SupervisorFinishesARecordLeftByTheLastProcess) {
  stage("completed");
  const auto record = stage_record(transaction_id, true, 1);
  auto supervisor = start(resume_pending_update(state));
  // The file and the maintenance flag can change at different moments, so each has its own wait.
  ASSERT_TRUE(eventually([&] { return pending_text() == "null"; }));
  EXPECT_TRUE(eventually([&] { return !maintenance(); }));
  EXPECT_EQ(operation(record.operation).status, "completed");
  EXPECT_EQ(updater->count("probe"), 0u) << "a record: no settlement";
  state.shutdown.cancel();
  EXPECT_EQ(supervisor.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(UpdateTask, RequestAndSupervisorFollowOneAnother) {
  fixture.publish(test_support::sample_release("1.0.5"));
  auto supervisor = start(resume_pending_update(state));
  ASSERT_TRUE(eventually([&] { return updater->count("probe") == 1; }));
  // The probe is counted before the supervisor has dealt with its answer; the pause gives it time
  // to finish settling before the request comes in.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto staged = send("POST", "/api/v1/updates", R"({"offer":"1.0.5"})");
  ASSERT_EQ(staged.status, 200) << staged.body;
  const std::string id(body_of(staged).at("operation").as_string());
  // Changes a copy of the transaction the request has just staged, so its id still matches the
  // record.
  auto t = *updater->journal();
  t.phase = "cancelled";
  updater->set_journal(t);
  // The request saved the record and set the flag before it answered, so this wait cannot be met
  // by the state from before the update.
  ASSERT_TRUE(eventually([&] { return pending_text() == "null" && !state.update_pending->load(); }));
  EXPECT_EQ(operation(id).status, "cancelled");
  EXPECT_EQ(operation(id).error.value_or(""), "OPERATION_CANCELLED");
  state.shutdown.cancel();
  supervisor.wait();
}

}  // namespace
}  // namespace tavrin::testing

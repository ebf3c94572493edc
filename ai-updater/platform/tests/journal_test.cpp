/*
 * Checks the update journal, a single transaction record kept in active.json, through its reads
 * and writes, its locks and the functions that move it from phase to phase. Most tests put a
 * record in a chosen phase with write_journal, call one transition and read the file back. The
 * state lives on disk, so each step starts from what the previous one stored. Timestamps come from
 * a clock that the fixture controls.
 */
#include "ai-updater/platform/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ai-updater/platform/journal_transitions.hpp"
#include "ai-updater/platform/tests/updater_test_support.hpp"

using namespace tavrin::updater;
using namespace tavrin::updater::testing;

namespace {

class JournalTest : public ::testing::Test {
 protected:
  // The clock reads the member on every call, so a test moves time simply by changing now.
  void SetUp() override { set_transition_clock([this] { return now; }); }
  // The clock holds a pointer to this fixture and has to be cleared before the fixture is
  // destroyed, or a later transition would read a dead object.
  void TearDown() override { set_transition_clock(nullptr); }

  StorageFixture storage;
  std::uint64_t now = 500;
};

TEST_F(JournalTest, ReadsNoneOrOneTransaction) {
  // Empty storage is a successful read without a transaction, not an error.
  EXPECT_EQ(read_journal().value(), std::nullopt);
  const Transaction record = journal_record("ready");
  ASSERT_TRUE(write_journal(record));
  const std::string text = storage.read("active.json");
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find(' '), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat((storage.root() / "active.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_journal().value(), record);
  // Three kinds of damage: the last byte missing, a byte too many, and an unknown member in
  // otherwise valid JSON. Trailing white space, tried below, is accepted.
  for (const std::string& bad : std::vector<std::string>{text.substr(0, text.size() - 1), text + "x", text.substr(0, text.size() - 1) + R"(,"extra":1})"}) {
    storage.write("active.json", bad);
    EXPECT_EQ(read_journal().error(), "UPDATE_JOURNAL_INVALID") << bad;
  }
  storage.write("active.json", text + " \n");
  EXPECT_TRUE(read_journal());
}

TEST_F(JournalTest, LocksContendEvenWithinOneProcess) {
  auto first = lock_storage_file("journal.lock");
  ASSERT_TRUE(first);
  // The second attempt comes from the same process and is still refused. A lock owned by the
  // process, as fcntl record locks are, would be granted again here.
  EXPECT_EQ(lock_storage_file("journal.lock").error(), "UPDATE_IN_PROGRESS");
  EXPECT_TRUE(lock_storage_file("broker.lock"));
  first->reset();
  EXPECT_TRUE(lock_storage_file("journal.lock"));
  // A transition waits out its tries, then reports the busy lock.
  ASSERT_TRUE(write_journal(journal_record("ready")));
  // held has to stay in scope until the cancel returns, otherwise the lock would be free and the
  // transition would succeed.
  auto held = lock_storage_file("journal.lock");
  EXPECT_EQ(cancel_transaction(journal_record("ready").id).error(), "UPDATE_IN_PROGRESS");
}

TEST_F(JournalTest, TransitionsCheckIdAndPhase) {
  // The id does not depend on the phase given, so the one taken from an "x" record fits each
  // record written below.
  const std::string id = journal_record("x").id;
  struct Case {
    std::string phase;
    std::function<CodeResult<Transaction>()> transition;
    std::string expected_phase;  // empty: refused with `refusal`
    std::string refusal;
  };
  // Failing a completed transaction is accepted but leaves it completed. That row takes the
  // success branch, so updated_at still moves: as the ninth row it stores 500 + 9 * 7 = 563.
  const std::vector<Case> cases{
      {"downloading", [&] { return cancel_transaction(id); }, "cancelled", ""},
      {"ready", [&] { return cancel_transaction(id); }, "cancelled", ""},
      {"applying", [&] { return cancel_transaction(id); }, "", "UPDATE_CANNOT_CANCEL"},
      {"ready", [&] { return begin_apply(id); }, "applying", ""},
      {"applying", [&] { return begin_apply(id); }, "", "UPDATE_NOT_READY"},
      {"downloading", [&] { return begin_apply(id); }, "", "UPDATE_NOT_READY"},
      {"cancelled", [&] { return record_download_progress(id, 5, 10); }, "", "UPDATE_CANCELLED"},
      {"cancelled", [&] { return mark_ready(id, 10); }, "", "UPDATE_CANCELLED"},
      {"completed", [&] { return fail_transaction(id, "UPDATE_X"); }, "completed", ""},
      {"downloading", [&] { return fail_transaction(id, "UPDATE_X"); }, "failed", ""},
      {"downloading", [&] { return mark_download_interrupted(id); }, "failed", ""},
      {"ready", [&] { return cancel_transaction("0B6F3C52-8F0E-4B5E-9A43-3C1F9D2E7A10"); }, "", "UPDATE_TRANSACTION_UNKNOWN"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_journal(journal_record(c.phase)));
    // Time moves between the write and the transition, so a new timestamp can be told from the old
    // one. The first row is expected to store 507.
    now += 7;
    auto result = c.transition();
    const Transaction stored = *read_journal().value();
    if (c.expected_phase.empty()) {
      EXPECT_EQ(result.error(), c.refusal) << c.phase;
      // Comparing with a freshly built record covers every compared field at once, so a refusal
      // that changed anything else would show as well.
      EXPECT_EQ(stored, journal_record(c.phase)) << "a refusal writes nothing, updated_at kept";
    } else {
      ASSERT_TRUE(result) << c.phase << ": " << result.error();
      EXPECT_EQ(stored.phase, c.expected_phase);
      EXPECT_EQ(stored.updated_at, now);
      EXPECT_EQ(stored, *result);
    }
  }
  ASSERT_TRUE(write_journal(journal_record("downloading")));
  auto progress = record_download_progress(id, 5, 10);
  EXPECT_EQ(progress->bytes, 5u);
  EXPECT_EQ(progress->total, 10u);
  EXPECT_EQ(mark_download_interrupted(id)->error, "UPDATE_DOWNLOAD_INTERRUPTED");
}

TEST_F(JournalTest, RollbackFlagsMoveForwardOnce) {
  const std::string id = journal_record("x").id;
  ASSERT_TRUE(write_journal(journal_record("applying")));
  ASSERT_TRUE(mark_install_started(id));
  // Recording an error does not change the phase. begin_recovery then keeps that error, so the
  // reason for the rollback is not lost.
  ASSERT_TRUE(record_transaction_error(id, "UPDATE_HEALTH_TIMEOUT"));
  EXPECT_EQ(read_journal().value()->phase, "applying");
  auto begun = begin_recovery(id);
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->phase, "recovering");
  EXPECT_EQ(begun->error, "UPDATE_HEALTH_TIMEOUT");
  ASSERT_TRUE(set_transaction_phase(id, "recovery_required"));
  // The earlier attempt is remembered in the record, so a second one is refused even though the
  // phase has changed since, and the phase stays as it was.
  EXPECT_EQ(begin_recovery(id).error(), "UPDATE_RECOVERY_ALREADY_ATTEMPTED");
  EXPECT_EQ(read_journal().value()->phase, "recovery_required");
  ASSERT_TRUE(mark_rollback_installed(id));
  ASSERT_TRUE(mark_rollback_restored(id));
  // Unlike begin_recovery, this replaces the stored error with its own. The four flags set on the
  // way have to survive it.
  auto required = require_recovery(id, "UPDATE_RESTORE_FAILED");
  ASSERT_TRUE(required);
  EXPECT_EQ(required->phase, "recovery_required");
  EXPECT_EQ(required->error, "UPDATE_RESTORE_FAILED");
  EXPECT_TRUE(required->install_started && required->rollback_attempted && required->rollback_installed &&
              required->rollback_restored);

  ASSERT_TRUE(write_journal(journal_record("reboot_required")));
  auto resumed = resume_applying(id);
  EXPECT_EQ(resumed->phase, "applying");
  EXPECT_TRUE(resumed->install_started);
}

}  // namespace

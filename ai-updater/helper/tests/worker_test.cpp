/*
 * Runs the real updater program on a temporary storage root and checks that --recover and --worker
 * answer with a code on stderr when they may not go ahead, and leave the journal as it was. The
 * test writes the journal or holds worker.lock itself, calls updater_on() and compares the output.
 */
#include <gtest/gtest.h>

#include "ai-platform/process_launcher.hpp"
#include "ai-updater/platform/journal.hpp"
#include "ai-updater/platform/tests/updater_test_support.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::updater {
namespace {
using testing::journal_record;
using testing::StorageFixture;

// The child gets its root through the environment, because it does not share the test's settings
// in memory.
testing::ProgramResult updater_on(const StorageFixture& storage, const std::vector<std::string>& args) {
  return testing::run_program_for_test(TAVRIN_TEST_UPDATER, args,
                                       {"TAVRIN_TEST_VAR_LIB=" + storage.program_data().string()});
}

TEST(RecoverCommand, OnlyTransactionsLeftForRecovery) {
  StorageFixture storage;
  EXPECT_EQ(updater_on(storage, {"--recover"}).err, "UPDATE_TRANSACTION_UNKNOWN\n");
  for (const char* phase : {"completed", "failed", "applying", "ready", "recovered"}) {
    const Transaction record = journal_record(phase);
    ASSERT_TRUE(write_journal(record));
    const auto result = updater_on(storage, {"--recover"});
    EXPECT_EQ(result.status, 1) << phase;
    EXPECT_EQ(result.err, "UPDATE_RECOVERY_NOT_REQUIRED\n") << phase;
    EXPECT_EQ(*read_journal().value(), record) << phase;
  }
  // A worker at work holds worker.lock.
  ASSERT_TRUE(write_journal(journal_record("recovery_required")));
  // The lock belongs to the test process and stays held until `held` goes out of scope, so the
  // updater meets it from another process.
  auto held = lock_storage_file("worker.lock");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(updater_on(storage, {"--recover"}).err, "UPDATE_IN_PROGRESS\n");
}

TEST(WorkerCommand, RefusesBeforeTouchingTheJournal) {
  StorageFixture storage;
  storage.write("config.json", R"({"server_executable":")" + (storage.base() / "install" / "tavrin-ai-server").string() +
                                   R"(","data_directory":")" + (storage.base() / "data").string() +
                                   R"(","server_uid":0,"server_gid":0})");
  std::filesystem::permissions(storage.root() / "config.json", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const Transaction record = journal_record("completed");
  ASSERT_TRUE(write_journal(record));
  EXPECT_EQ(updater_on(storage, {"--worker", "not-a-uuid"}).err, "UPDATE_TRANSACTION_INVALID\n");
  // A well-formed id gets past the check of its text, then fails because the journal holds another
  // one.
  EXPECT_EQ(updater_on(storage, {"--worker", "0B6F3C52-8F0E-4B5E-9A43-3C1F9D2E7A10"}).err,
            "UPDATE_TRANSACTION_UNKNOWN\n");
  // A transaction that has ended: nothing to do, nothing changed.
  const auto ended = updater_on(storage, {"--worker", record.id});
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(*read_journal().value(), record);
  // run_worker takes worker.lock before it reads the journal, so even an ended transaction answers
  // with this code while the lock is held.
  auto held = lock_storage_file("worker.lock");
  EXPECT_EQ(updater_on(storage, {"--worker", record.id}).err, "UPDATE_IN_PROGRESS\n");
}

}  // namespace
}  // namespace tavrin::updater

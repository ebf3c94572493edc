/*
 * Checks the updater's command line from outside, by running the built program and comparing its
 * exit status and output, and calls parse_installer_number directly for the number rules. The last
 * test changes the journal between runs of --transaction-active, so its steps depend on their
 * order.
 */
#include <gtest/gtest.h>

#include "ai-updater/main/updater_main.hpp"
#include "ai-updater/platform/journal.hpp"
#include "ai-updater/platform/tests/updater_test_support.hpp"
#include "test-support/test_paths.hpp"

using namespace tavrin::updater;
using namespace tavrin::updater::testing;

namespace {

// The extra strings are NAME=value settings for the child's environment.
ProgramResult updater(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
  return run_program_for_test(TAVRIN_TEST_UPDATER, args, extra);
}

TEST(UpdaterCommandLine, ExactWordsAndExits) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Flags must match exactly, in case and argument count. The numeric rows go just outside the
  // range: 4294967296 is 2^32 and 18446744073709551616 is 2^64, each one past the largest value
  // that fits.
  const std::vector<Case> cases{
      {{}, 1, "", "UPDATER_ARGUMENT_INVALID\n"},
      {{"--version"}, 0, "1.0.4\n", ""},
      {{"--version", "x"}, 1, "", "UPDATER_ARGUMENT_INVALID\n"},
      {{"--Version"}, 1, "", "UPDATER_ARGUMENT_INVALID\n"},
      {{"-version"}, 1, "", "UPDATER_ARGUMENT_INVALID\n"},
      {{"--version=1"}, 1, "", "UPDATER_ARGUMENT_INVALID\n"},
      {{"--worker"}, 1, "", "UPDATER_ARGUMENT_INVALID\n"},
      {{"--initialize", "a", "b", "c", "d"}, 1, "", "UPDATER_ARGUMENT_INVALID\n"},
      {{"--prepare-chat-update", "/opt/x", "-1"}, 1, "", "UPDATE_INSTALLER_UNKNOWN\n"},
      {{"--prepare-chat-update", "/opt/x", "4294967296"}, 1, "", "UPDATE_INSTALLER_UNKNOWN\n"},
      {{"--prepare-chat-update", "/opt/x", ""}, 1, "", "UPDATE_INSTALLER_UNKNOWN\n"},
      {{"--chat-guard-child", "/opt/x", "1", "18446744073709551616"}, 1, "", "UPDATE_INSTALLER_UNKNOWN\n"},
      // Outside systemd the service dispatcher is not entered, and the updater says so.
      {{"--service"}, 1, "", "SERVICE_DISPATCH_FAILED\n"},
  };
  for (const Case& c : cases) {
    std::string name;
    // Brackets keep an empty argument visible in a failure message, as in [/opt/x][].
    for (const auto& a : c.args) name += "[" + a + "]";
    const auto result = updater(c.args, {"NOTIFY_SOCKET="});
    EXPECT_EQ(result.status, c.status) << name;
    EXPECT_EQ(result.out, c.out) << name;
    EXPECT_EQ(result.err, c.err) << name;
  }
}

// The second argument is the width in bits, and the largest value of each width is accepted. A
// leading plus is allowed, but a minus is refused even for zero.
TEST(UpdaterCommandLine, InstallerNumbers) {
  EXPECT_EQ(parse_installer_number("+42", 32).value(), 42u);
  EXPECT_EQ(parse_installer_number("4294967295", 32).value(), 4294967295u);
  EXPECT_EQ(parse_installer_number("18446744073709551615", 64).value(), 18446744073709551615u);
  for (const char* bad : {"+", "12a", " 1", "0x10", "-0", "4294967296"})
    EXPECT_EQ(parse_installer_number(bad, 32).error(), "UPDATE_INSTALLER_UNKNOWN") << bad;
}

TEST(UpdaterCommandLine, TransactionActiveFollowsTheJournal) {
  StorageFixture storage;
  // The child is a separate process, so it learns the fixture's folder through its environment.
  const std::string data = "TAVRIN_TEST_VAR_LIB=" + storage.program_data().string();
  auto active = [&] { return updater({"--transaction-active"}, {data}); };
  auto result = active();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "UPDATE_NOT_ACTIVE\n");
  // An unreadable journal gives the same answer as a missing one.
  storage.write("active.json", "{not json");
  EXPECT_EQ(active().err, "UPDATE_NOT_ACTIVE\n");
  for (const char* phase : {"completed", "failed", "cancelled", "recovered"}) {
    // Stops on a failed write, since the earlier record would otherwise be tested under this
    // phase's name.
    ASSERT_TRUE(write_journal(journal_record(phase)));
    result = active();
    EXPECT_EQ(result.status, 1) << phase;
    EXPECT_EQ(result.err, "UPDATE_NOT_ACTIVE\n") << phase;
  }
  // Waiting for a reboot or for recovery still counts as active, so the answer is not limited to
  // phases where work is running.
  for (const char* phase : {"applying", "reboot_required", "recovery_required", "downloading"}) {
    ASSERT_TRUE(write_journal(journal_record(phase)));
    result = active();
    EXPECT_EQ(result.status, 0) << phase;
    // Joining both streams checks in one step that success prints nothing; the exit status alone
    // carries the answer.
    EXPECT_EQ(result.out + result.err, "") << phase;
  }
}

}  // namespace

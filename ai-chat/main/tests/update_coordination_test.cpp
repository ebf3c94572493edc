#include "ai-chat/main/update_coordination.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "ai-platform/coordination_locks.hpp"
#include "ai-server/tests/server_process.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::chat;
namespace fs = std::filesystem;

// An installation folder and the updater's side of the locks, taken with the
// platform's own primitives as the updater takes them.
class UpdateCoordinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = tavrin::testing::temp_folder("chat-coordination");
  }
  void TearDown() override { fs::remove_all(folder_); }

  void create_lock_files() {
    for (auto name : {platform::chat_entry_lock_name, platform::chat_running_lock_name,
                      platform::chat_refused_lock_name}) {
      std::ofstream(folder_ / name);
    }
  }
  // The updater's claim: the entry lock held exclusively.
  platform::ChatLocks updater_claims() { return platform::open_chat_lock_files(folder_).value(); }
  platform::ChatState updater_sees(platform::ChatLocks& locks) { return platform::probe_chat_state(locks).value(); }

  UpdateCoordinationHandle open() { return open_update_coordination(folder_).value(); }

  fs::path folder_;
};

TEST_F(UpdateCoordinationTest, AFolderWithoutMarkersTakesNoPart) {
  EXPECT_EQ(open(), nullptr);
  EXPECT_FALSE(probe_update_requested(nullptr));
}

TEST_F(UpdateCoordinationTest, StartFailsWithABundleButNoLockFilesOrDuringAnUpdate) {
  std::ofstream(folder_ / "bundle.json") << "{}";
  EXPECT_EQ(open_update_coordination(folder_).error(), std::errc::no_such_file_or_directory);

  create_lock_files();
  auto claim = updater_claims();
  auto refused = open_update_coordination(folder_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), update_in_progress());
  // Said as what it waits for.
  EXPECT_NE(refused.error().message().find("an update of this installation is in progress"), std::string::npos);
}

// The package's lock folder lies apart, under /run: a boot without tmpfiles
// leaves it missing, and the program still starts; once an update has made
// it, its files are what count.
TEST_F(UpdateCoordinationTest, ALockFolderApartThatIsNotThereTakesNoPart) {
  std::ofstream(folder_ / "bundle.json") << "{}";
  const fs::path locks = folder_ / "run";
  auto without = open_update_coordination(folder_, locks);
  ASSERT_TRUE(without) << without.error().message();
  EXPECT_EQ(*without, nullptr);

  fs::create_directory(locks);
  EXPECT_EQ(open_update_coordination(folder_, locks).error(), std::errc::no_such_file_or_directory);
  for (auto name : {platform::chat_entry_lock_name, platform::chat_running_lock_name,
                    platform::chat_refused_lock_name}) {
    std::ofstream(locks / name);
  }
  auto claim = platform::open_chat_lock_files(locks).value();
  auto refused = open_update_coordination(folder_, locks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), update_in_progress());
}

TEST_F(UpdateCoordinationTest, ARunningProgramHoldsTheRunningLockAndLeavesTheEntryFree) {
  create_lock_files();
  auto coordination = open();
  ASSERT_NE(coordination, nullptr);
  auto claim = updater_claims();  // would fail if the entry lock were still held
  EXPECT_EQ(updater_sees(claim), platform::ChatState::running);
  coordination.reset();
  EXPECT_EQ(updater_sees(claim), platform::ChatState::closed);
}

// Locks that others hold on the files, of either kind and either mode that
// a reader may take, neither keep the program from starting nor request an
// update; the updater's new entry lock does.
TEST_F(UpdateCoordinationTest, OnlyTheUpdatersEntryLockRequestsAnything) {
  create_lock_files();
  std::vector<platform::UniqueFd> strangers;
  for (auto name : {platform::chat_entry_lock_name, platform::chat_running_lock_name, platform::chat_refused_lock_name}) {
    strangers.push_back(platform::open_lock_file(folder_ / name).value());
    ASSERT_EQ(platform::try_lock(strangers.back(), platform::LockMode::exclusive).value(), platform::LockAttempt::acquired);
    strangers.push_back(platform::open_lock_file(folder_ / name).value());
    ASSERT_EQ(platform::try_record_lock(strangers.back(), platform::LockMode::shared).value(),
              platform::LockAttempt::acquired);
  }
  auto started = open_update_coordination(folder_);
  ASSERT_TRUE(started) << started.error().message();
  auto coordination = *started;
  EXPECT_FALSE(probe_update_requested(coordination.get()));
  EXPECT_TRUE(refuse_update_request(*coordination));
  EXPECT_FALSE(coordination->refused_flag.load());
  {
    auto claim = updater_claims();
    EXPECT_TRUE(probe_update_requested(coordination.get()));
    EXPECT_TRUE(refuse_update_request(*coordination));
    EXPECT_TRUE(coordination->refused_flag.load());
  }
  EXPECT_FALSE(probe_update_requested(coordination.get()));
  EXPECT_FALSE(coordination->refused_flag.load());
}

TEST_F(UpdateCoordinationTest, ARefusalIsTakenOnceAndReleasedWhenTheRequestGoes) {
  create_lock_files();
  auto coordination = open();
  EXPECT_TRUE(refuse_update_request(*coordination));  // nothing pending: nothing to do
  EXPECT_FALSE(coordination->refused_flag.load());
  {
    auto claim = updater_claims();
    EXPECT_TRUE(probe_update_requested(coordination.get()));
    EXPECT_TRUE(refuse_update_request(*coordination));
    EXPECT_TRUE(refuse_update_request(*coordination));
    EXPECT_TRUE(coordination->refused_flag.load());
    EXPECT_EQ(updater_sees(claim), platform::ChatState::refused);
  }
  EXPECT_EQ(probe_update_request(*coordination).value(), UpdateProbe::not_requested);
  EXPECT_FALSE(coordination->refused_flag.load());
  auto next = updater_claims();
  EXPECT_EQ(updater_sees(next), platform::ChatState::running);
}

TEST_F(UpdateCoordinationTest, TheWatcherSignalsOnlyOnceTheFrontEndIsReadyAndThenTheEnd) {
  create_lock_files();
  auto coordination = open();
  std::optional<platform::ChatLocks> claim;
  std::vector<std::string> seen;
  bool ready = false;
  int pass = 0;
  // Each pass sets the scene for the probe that follows it.
  UpdateWatcherHooks hooks{
      [&] { return ready; },
      [&] { seen.push_back("requested@" + std::to_string(pass)); },
      [&] { seen.push_back("finished@" + std::to_string(pass)); },
      [&] {
        ++pass;
        if (pass == 2) claim = updater_claims();
        if (pass == 4) ready = true;
        if (pass == 6) {
          EXPECT_TRUE(refuse_update_request(*coordination));
        }
        if (pass == 7) claim.reset();
        return pass <= 8;
      },
  };
  watch_update_requests(*coordination, hooks);
  EXPECT_EQ(seen, (std::vector<std::string>{"requested@4", "finished@7"}));
  EXPECT_FALSE(coordination->refused_flag.load());
}

}  // namespace

/*
 * Checks how an update is staged, first as a command and then as the task it launches. An accepted
 * command writes a "downloading" transaction to the journal; the task then reads the latest
 * release, caches the installed version's package for rollback, fetches the new one, checks it
 * against its bundle and leaves the journal at "ready" or "failed". StageCommandTest swaps the
 * launcher so that only the command's part runs, while StageTaskTest lets the task work against a
 * test release service. The journal links the two parts, and a transaction still open in it blocks
 * the next one.
 */
#include "ai-updater/helper/stage_task.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "ai-platform/updater_storage.hpp"
#include "ai-updater/helper/tests/stage_test_support.hpp"

using namespace tavrin;
using namespace tavrin::updater;
using namespace tavrin::updater::testing;
namespace fs = std::filesystem;

namespace {

// With a launcher that drops the task, an accepted command leaves its transaction at
// "downloading", so the tests can examine what the command alone wrote.
class StageCommandTest : public ::testing::Test, public StageFixture {
 protected:
  StageCommandTest() {
    // The task is not the subject here: it is never started.
    set_stage_launcher([](std::string, AbortFlag) {});
  }
};

TEST_F(StageCommandTest, ChecksInOrder) {
  struct Case {
    std::string version;
    std::string channel;
    std::uint64_t timeout;
    std::string expected;
  };
  // A row may hold several faults, and the expected code shows which check comes first: "1.3",
  // "beta" and 10 are all wrong, yet the version is reported. 29 and 601 lie just outside the
  // accepted 30 to 600. The installed version is 1.0.4, so staging that same version counts as a
  // downgrade too.
  const std::vector<Case> cases{
      {"1.3", "beta", 10, "UPDATE_VERSION_INVALID"},
      {"1.3.0", "beta", 10, "UPDATE_CHANNEL_INVALID"},
      {"1.3.0", "Stable", 60, "UPDATE_CHANNEL_INVALID"},
      {"1.3.0", "stable", 29, "UPDATE_TIMEOUT_INVALID"},
      {"1.3.0", "stable", 601, "UPDATE_TIMEOUT_INVALID"},
      {"1.0.4", "stable", 60, "UPDATE_DOWNGRADE_REFUSED"},
      {"1.0.4-rc.1", "development", 60, "UPDATE_DOWNGRADE_REFUSED"},
      {"1.0.3", "stable", 60, "UPDATE_DOWNGRADE_REFUSED"},
  };
  for (const Case& c : cases) {
    auto result = stage(c.version, c.channel, c.timeout);
    ASSERT_FALSE(result) << c.version;
    EXPECT_EQ(result.error(), c.expected) << c.version << " " << c.channel << " " << c.timeout;
  }
  EXPECT_EQ(read_journal().value(), std::nullopt) << "no refusal writes the journal";
  EXPECT_TRUE(stage("1.3.0", "stable", 30));
  // The stage accepted above left a "downloading" record, which would refuse the next one with
  // UPDATE_IN_PROGRESS. A "cancelled" record clears the way.
  ASSERT_TRUE(write_journal(journal_record("cancelled")));
  EXPECT_TRUE(stage("1.3.0", "stable", 600));
  // The offered version is well formed here; the code now comes from the installed version, which
  // cannot be compared with it.
  set_installed_version("not a version");
  ASSERT_TRUE(write_journal(journal_record("cancelled")));
  EXPECT_EQ(stage("1.3.0").error(), "UPDATE_VERSION_INVALID");
}

TEST_F(StageCommandTest, ANewTransaction) {
  // These phases count as a transaction still open. "completed" below does not, nor does
  // "cancelled" in the test above.
  for (const char* phase : {"ready", "applying", "reboot_required", "recovery_required", "downloading"}) {
    ASSERT_TRUE(write_journal(journal_record(phase)));
    EXPECT_EQ(stage("1.3.0").error(), "UPDATE_IN_PROGRESS") << phase;
  }
  ASSERT_TRUE(write_journal(journal_record("completed")));
  auto staged = stage("1.3.0", "stable", 90);
  ASSERT_TRUE(staged) << staged.error();
  const Transaction& t = **staged;
  EXPECT_EQ(t.phase, "downloading");
  EXPECT_EQ(t.previous_version, "1.0.4");
  EXPECT_EQ(t.version, "1.3.0");
  EXPECT_EQ(t.health_timeout_seconds, 90u);
  EXPECT_EQ(t.bytes + t.total, 0u);
  EXPECT_EQ(t.error, std::nullopt);
  EXPECT_EQ(t.worker_pid, std::nullopt);
  EXPECT_FALSE(t.install_started || t.rollback_attempted || t.rollback_installed || t.rollback_restored);
  ASSERT_EQ(t.id.size(), 36u);
  EXPECT_NE(t.id, journal_record("x").id);
  // The 36 characters are groups of 8, 4, 4, 4 and 12 lower-case hex digits. The hyphens fall at
  // 8, 8+1+4=13, 18 and 23.
  for (std::size_t i = 0; i < t.id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(t.id[i], '-');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(t.id[i])) && !std::isupper(static_cast<unsigned char>(t.id[i])));
    }
  }
  // The file must equal the serialised transaction byte for byte, with no line break after the
  // closing brace.
  const std::string text = storage.read("active.json");
  EXPECT_EQ(text, *serialize_transaction(t));
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(json::parse_value(text)->as_object().size(), 16u);
}

TEST_F(StageCommandTest, CancelAndApplyRefusals) {
  Transaction applying = journal_record("applying");
  ASSERT_TRUE(write_journal(applying));
  EXPECT_EQ(dispatch_command(Cancel{applying.id}, config).error(), "UPDATE_CANNOT_CANCEL");
  // An unchanged updated_at shows that a refused cancel does not rewrite the journal.
  EXPECT_EQ(journal().updated_at, applying.updated_at);
  EXPECT_EQ(dispatch_command(Apply{applying.id}, config).error(), "UPDATE_NOT_READY");
  ASSERT_TRUE(write_journal(journal_record("ready")));
  // Ids are matched with their case: the upper-cased form is an unknown transaction, even though
  // the journal's "ready" phase would allow both commands.
  std::string upper = applying.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(dispatch_command(Cancel{upper}, config).error(), "UPDATE_TRANSACTION_UNKNOWN");
  EXPECT_EQ(dispatch_command(Apply{upper}, config).error(), "UPDATE_TRANSACTION_UNKNOWN");
  EXPECT_EQ(dispatch_command(Probe{"/no/such/folder"}, config).error(), "UPDATE_DATA_DIRECTORY_UNSUPPORTED");
  // The trailing "/." names the same folder, so the path is not compared as plain text. The probe
  // answers with the journal's transaction as it stands.
  EXPECT_EQ(dispatch_command(Probe{config.data_directory + "/."}, config).value(), journal_record("ready"));
  // Never authorised: no firewall journal in the storage root.
  EXPECT_EQ(dispatch_command(ReconcileNetwork{}, config).error(), "UPDATER_NOT_INSTALLED");
}

class StageTaskTest : public ::testing::Test, public StageFixture {
 protected:
  // Runs one staging to its end and returns the final record. It throws because ASSERT macros need
  // a function returning void; a refusal then fails the test instead of passing an old journal
  // record off as the result.
  Transaction staged(const std::string& version = "1.3.0") {
    auto result = stage(version);
    if (!result) throw std::runtime_error(result.error());
    join();
    return journal();
  }
  // Counts requests by package path, so the figure grows over the whole test and covers releases
  // that share a path.
  std::size_t fetched(const Release& release) const {
    return service.requests_for(test_support::ReleaseFixture::package_path(release)).size();
  }
};

TEST_F(StageTaskTest, StagesBothPackagesThenNeitherAgain) {
  // Filler bytes are enough for the installed version: the bundle check applies to the new
  // package, and this one only has to match its signed release.
  const Release installed = releases.put_package_release("1.0.4", std::string(3000, 'o'));
  const Release offered = releases.put_package_release("1.3.0", package("1.3.0", 2 << 20));
  releases.put_latest(offered);
  storage.write("cache/1.0.2/package.deb", "stale");

  const Transaction ready = staged();
  EXPECT_EQ(ready.phase, "ready") << ready.error.value_or("");
  // Progress covers the new package alone; the 3000 bytes of the rollback package are not added.
  EXPECT_EQ(ready.bytes, offered.size);
  EXPECT_EQ(ready.total, offered.size);
  EXPECT_EQ(storage.read("cache/1.3.0/package.deb").size(), offered.size);
  // Run as its own install program: executable, by root alone.
  EXPECT_EQ(fs::status(storage.root() / "cache" / "1.3.0" / "package.deb").permissions(), fs::perms::owner_all);
  EXPECT_EQ(storage.read("cache/1.3.0/release.json"), releases.signed_release_json(offered));
  EXPECT_EQ(storage.read("cache/1.0.4/package.deb"), std::string(3000, 'o'));
  EXPECT_FALSE(fs::exists(storage.root() / "cache" / "1.0.2")) << "pruning keeps the two versions";
  EXPECT_TRUE(temporary_files("cache/1.3.0").empty());
  EXPECT_EQ(fetched(installed), 1u);
  EXPECT_EQ(fetched(offered), 1u);

  // A "ready" transaction blocks a new stage, so it is cancelled first. The cancel leaves the
  // cached packages in place, which the unchanged request counts below depend on.
  ASSERT_TRUE(dispatch_command(Cancel{ready.id}, config));
  const Transaction again = staged();
  EXPECT_EQ(again.phase, "ready");
  EXPECT_EQ(fetched(installed), 1u) << "a valid cache is not fetched again";
  EXPECT_EQ(fetched(offered), 1u);
}

// A package cached for a version that the catalog now signs another package
// for is never staged: the one signed now is fetched in its place.
TEST_F(StageTaskTest, ACachedPackageUnlikeTheCatalogsIsFetchedAgain) {
  releases.put_package_release("1.0.4", std::string(3000, 'o'));
  const Release first = releases.put_package_release("1.3.0", package("1.3.0", 1));
  releases.put_latest(first);
  const Transaction ready = staged();
  ASSERT_EQ(ready.phase, "ready") << ready.error.value_or("");
  ASSERT_TRUE(dispatch_command(Cancel{ready.id}, config));

  const std::string signed_since = package("1.3.0", 2);
  const Release resigned = releases.put_package_release("1.3.0", signed_since);
  // Without differing digests the cached package would still be valid and the rest of the test
  // would prove nothing.
  ASSERT_NE(resigned.sha256, first.sha256);
  releases.put_latest(resigned);
  const Transaction again = staged();
  EXPECT_EQ(again.phase, "ready") << again.error.value_or("");
  // Both 1.3.0 releases are served from one path, so this is one request for the first package and
  // one for its replacement.
  EXPECT_EQ(fetched(resigned), 2u);
  EXPECT_EQ(storage.read("cache/1.3.0/package.deb"), signed_since);
  EXPECT_EQ(storage.read("cache/1.3.0/release.json"), releases.signed_release_json(resigned));
  EXPECT_TRUE(temporary_files("cache/1.3.0").empty());
}

TEST_F(StageTaskTest, OfferAndRollbackFailures) {
  const Release offered = releases.put_package_release("1.3.1", "new package");
  releases.put_latest(offered);
  // The catalog's latest is 1.3.1 while 1.3.0 was asked for, so the task stops instead of staging
  // a version nobody requested.
  Transaction failed = staged("1.3.0");
  EXPECT_EQ(failed.phase, "failed");
  EXPECT_EQ(failed.error, "UPDATE_OFFER_CHANGED");
  EXPECT_EQ(fetched(offered), 0u) << "nothing fetched";

  ASSERT_TRUE(write_journal(journal_record("cancelled")));
  service.remove(test_support::ReleaseFixture::latest_path("stable"));
  failed = staged("1.3.1");
  EXPECT_EQ(failed.error, "UPDATE_RELEASE_UNAVAILABLE");

  // The installed version's release is not published.
  releases.put_latest(offered);
  // No journal is written in between: a "failed" transaction, unlike an open one, does not block
  // the next stage.
  failed = staged("1.3.1");
  EXPECT_EQ(failed.phase, "failed");
  EXPECT_EQ(failed.error, "UPDATE_ROLLBACK_UNAVAILABLE");
  EXPECT_EQ(fetched(offered), 0u) << "the new package is not fetched before the rollback one";
}

// The updater's cache taking no file (a read-only mount over it, which
// keeps out root too): the update fails with the code of what failed, the
// cache's storage, not with the rollback package it was to hold, and the
// journal's line names the step, the file and the system's error.
TEST_F(StageTaskTest, ACacheThatTakesNoFileFailsWithItsCauseAndSaysSo) {
  releases.put_package_release("1.0.4", "installed");
  const Release offered = releases.put_package_release("1.3.0", "new package");
  releases.put_latest(offered);
  // In a mount namespace of this process's own, where the read-only mount stays.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  // A new mount namespace starts as a copy, and shared mounts in it would still pass changes back
  // to the parent. Making the whole tree private keeps the mounts below inside this process.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const fs::path cache = platform::storage_root() / "cache";
  ASSERT_TRUE(platform::create_storage_directory(cache));
  // Binding the folder onto itself turns it into a mount point, since only a mount can be made
  // read-only.
  ASSERT_EQ(::mount(cache.c_str(), cache.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  // The read-only flag needs this second call, because Linux ignores it on the first bind. MS_BIND
  // together with MS_REMOUNT limits the change to this mount and leaves the underlying file system
  // writable.
  ASSERT_EQ(::mount(nullptr, cache.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  ::testing::internal::CaptureStderr();
  const Transaction failed = staged();
  // staged() has joined the task by now, so its line is complete before the capture ends.
  const std::string said = ::testing::internal::GetCapturedStderr();
  // Uncovers the writable folder again. MNT_DETACH lets the unmount succeed even if something
  // still holds the mount open.
  EXPECT_EQ(::umount2(cache.c_str(), MNT_DETACH), 0);
  EXPECT_EQ(failed.phase, "failed");
  EXPECT_EQ(failed.error, "UPDATE_STORAGE_UNAVAILABLE");
  EXPECT_EQ(said, "Staging the update to 1.3.0 failed while caching the release to roll back to: " +
                      (cache / "1.0.4").string() + ": Read-only file system (UPDATE_STORAGE_UNAVAILABLE).\n");
  EXPECT_EQ(fetched(offered), 0u) << "the new package is not fetched before the rollback one";
}

// A release whose package lacks a program its bundle names, or holds one
// that is not the file the bundle names, or no bundle, fails at staging:
// before anything is installed, the line naming the file. Nothing the
// package holds beside them counts.
TEST_F(StageTaskTest, AReleaseUnlikeItsBundleFailsAtStagingNamingTheFile) {
  releases.put_package_release("1.0.4", "installed");
  const std::string folder = storage.base().string();
  // edit is a shell command that changes the package's files, error the code expected in the
  // journal, and cause the start of the text expected after the step's name.
  struct Case {
    std::string edit;
    std::string error;
    std::string cause;
  };
  // The second cause stops at "(SHA-256 " because the digests that follow depend on the built
  // package. In the third, the link points to a program that is present, yet a link does not count
  // as the file the bundle names.
  const std::vector<Case> cases{
      {"rm tavrin-ai-chat", "UPDATE_BUNDLE_INCOMPLETE", folder + "/tavrin-ai-chat is not in the package of 1.3.0"},
      {"echo changed >> tavrin-ai-updater", "UPDATE_BUNDLE_INVALID",
       folder + "/tavrin-ai-updater in the package of 1.3.0 is not the file that " + folder +
           "/bundle.json in the package of 1.3.0 names (SHA-256 "},
      {"rm tavrin-ai-server && ln -s tavrin-ai-chat tavrin-ai-server", "UPDATE_BUNDLE_INCOMPLETE",
       folder + "/tavrin-ai-server is not in the package of 1.3.0"},
      {"rm bundle.json", "UPDATE_BUNDLE_MISSING", folder + "/bundle.json is not in the package of 1.3.0"},
      {"sed -i s/1.3.0/1.3.1/ bundle.json", "UPDATE_BUNDLE_INCOMPATIBLE",
       folder + "/bundle.json in the package of 1.3.0 describes no bundle of release 1.3.0"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_journal(journal_record("cancelled")));
    // Each round publishes 1.3.0 again with different contents, so a package cached by an earlier
    // round cannot stand in for it.
    releases.put_latest(releases.put_package_release("1.3.0", package("1.3.0", 0, c.edit)));
    ::testing::internal::CaptureStderr();
    const Transaction failed = staged();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed.phase, "failed") << c.edit;
    EXPECT_EQ(failed.error, c.error) << c.edit;
    // Only the two ends of the line are compared, as the middle may hold digests; the end ties the
    // printed code to the one in the journal.
    EXPECT_TRUE(said.starts_with("Staging the update to 1.3.0 failed while checking the new release against its "
                                 "bundle: " + c.cause))
        << c.edit << ": " << said;
    EXPECT_TRUE(said.ends_with(" (" + c.error + ").\n")) << said;
  }
  // A package whose archive dpkg cannot read at all.
  ASSERT_TRUE(write_journal(journal_record("cancelled")));
  releases.put_latest(releases.put_package_release("1.3.0", "no Debian package"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(staged().error, "UPDATE_BUNDLE_INVALID");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("the files of the package of 1.3.0 cannot be read: dpkg"),
            std::string::npos);
  ASSERT_TRUE(write_journal(journal_record("cancelled")));
  // An extra file that the bundle does not name leaves the release valid.
  releases.put_latest(releases.put_package_release("1.3.0", package("1.3.0", 0, "echo more > notes.txt")));
  EXPECT_EQ(staged().phase, "ready");
}

TEST_F(StageTaskTest, DeclaredLengthBeyondTheSizeIsRefusedBeforeAnyFile) {
  releases.put_package_release("1.0.4", "installed");
  const Release offered = releases.put_package_release("1.3.0", "exact body");
  releases.put_latest(offered);
  // Only the served body changes; the signed release still states the 10 bytes of "exact body".
  // The service now offers 11, one too many.
  service.put(test_support::ReleaseFixture::package_path(offered), test_support::Resource{200, "exact body!"});
  const Transaction failed = staged();
  EXPECT_EQ(failed.phase, "failed");
  EXPECT_EQ(failed.error, "UPDATE_PACKAGE_INTEGRITY");
  EXPECT_TRUE(temporary_files("cache/1.3.0").empty());
  EXPECT_FALSE(fs::exists(storage.root() / "cache" / "1.3.0" / "package.deb"));
}

TEST_F(StageTaskTest, CancelMidBody) {
  releases.put_package_release("1.0.4", "installed");
  const std::string body(3 << 20, 'b');
  const Release offered = releases.put_package_release("1.3.0", body);
  releases.put_latest(offered);
  test_support::Resource stalling{200, body};
  // Half of 3145728 bytes is 1572864. The transfer has to hang there, so that the cancel meets a
  // download that is under way and cannot finish first.
  stalling.cut_after = (3 << 20) / 2;
  stalling.stall = true;
  service.put(test_support::ReleaseFixture::package_path(offered), stalling);

  // Calls stage() directly, because staged() would join a task that cannot end by itself here.
  auto started = stage("1.3.0");
  ASSERT_TRUE(started);
  const std::string id = (*started)->id;
  // The rollback package comes first; then progress on the new one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits until both hold: total is the new package's size and some bytes have arrived. Checking
  // bytes alone could stop at the rollback package, whose total is the 9 bytes of "installed". The
  // deadline turns a hang into a failure of the assertion below.
  while ((journal().total != offered.size || journal().bytes == 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(journal().bytes, 0u);
  EXPECT_EQ(journal().total, offered.size);
  auto cancelled = dispatch_command(Cancel{id}, config);
  ASSERT_TRUE(cancelled) << cancelled.error();
  // The command itself records "cancelled" and answers with it, before the task has been joined.
  EXPECT_EQ((*cancelled)->phase, "cancelled");
  join();
  // Read again after the join: the task, on its way out, must not overwrite "cancelled" with
  // "failed" or record its broken download as an error.
  EXPECT_EQ(journal().phase, "cancelled");
  EXPECT_EQ(journal().error, std::nullopt);
  EXPECT_TRUE(temporary_files("cache/1.3.0").empty());
  EXPECT_FALSE(fs::exists(storage.root() / "cache" / "1.3.0" / "package.deb"));
}

}  // namespace

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>

#include "ai-updater/contract/updater_config.hpp"
#include "ai-updater/platform/tests/updater_test_support.hpp"
#include "test-support/fake_systemd.hpp"
#include "test-support/test_paths.hpp"

using namespace tavrin;
using namespace tavrin::updater;
using namespace tavrin::updater::testing;
namespace fs = std::filesystem;

namespace {

// An installation below a program folder of its own: the test build of the
// updater and a server that prints its version. The server's account is
// "nobody", which exists; the sysusers stand-in only logs its call.
class InitializeTest : public ::testing::Test {
 protected:
  // storage has to exist before systemd, whose folder lies below storage.base(). The members are
  // therefore declared in that order, and swapping them would build systemd from an unconstructed
  // object.
  InitializeTest() : systemd(TAVRIN_FAKE_SYSTEMCTL, storage.base() / "systemd") {
    install = storage.base() / "opt" / "tavrin-ai-server";
    fs::create_directories(install);
    fs::copy_file(TAVRIN_TEST_UPDATER, install / "tavrin-ai-updater");
    // The stream is a temporary, so the script is flushed and closed when the statement ends. It
    // must be closed before anything runs it, since Linux refuses to execute a file that is still
    // open for writing.
    std::ofstream(install / "tavrin-ai-server") << "#!/bin/sh\necho 1.0.4\n";
    fs::permissions(install / "tavrin-ai-server", fs::perms::owner_all);
    data = storage.program_data() / "Tavrin" / "AI-Server";
    fs::create_directories(data);
    // Each call appends its arguments, joined by spaces, as one line beside the script. Quotes
    // seen in the log therefore belong to an argument itself, and a second call would show as a
    // second line.
    std::ofstream(systemd.bin_folder() / "sysusers") << "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/sysusers.log\"\n";
    fs::permissions(systemd.bin_folder() / "sysusers", fs::perms::owner_all);
  }

  ProgramResult initialize(std::vector<std::string> more = {}) {
    std::vector<std::string> environment{"TAVRIN_TEST_PROGRAM_FOLDER=" + (storage.base() / "opt").string(),
                                         "TAVRIN_TEST_UNIT_FOLDER=" + systemd.unit_folder().string(),
                                         "TAVRIN_TEST_SERVICE_ACCOUNT=nobody",
                                         "TAVRIN_TEST_SYSUSERS=" + (systemd.bin_folder() / "sysusers").string()};
    // Extra variables go after the four defaults, so they suit names that are not set yet, such as
    // the package unit folder. A default is not replaced here.
    environment.insert(environment.end(), more.begin(), more.end());
    return run_program_for_test((install / "tavrin-ai-updater").string(), {"--initialize"}, environment);
  }

  StorageFixture storage;
  test_support::FakeSystemd systemd;
  fs::path install;
  fs::path data;
};

TEST_F(InitializeTest, WritesConfigurationAndUnits) {
  const auto result = initialize();
  ASSERT_EQ(result.status, 0) << result.err;
  // The number behind "nobody" differs between distributions, so the expected ids are looked up on
  // the machine instead of being written down.
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The whole text is compared, which fixes the order of the keys, the absence of spaces and of a
  // final newline, and the ids as bare numbers.
  const std::string expected = R"({"server_executable":")" + (install / "tavrin-ai-server").string() +
                               R"(","data_directory":")" + data.string() + R"(","server_uid":)" +
                               std::to_string(nobody->pw_uid) + R"(,"server_gid":)" + std::to_string(nobody->pw_gid) + "}";
  EXPECT_EQ(storage.read("config.json"), expected);
  struct stat info {};
  ASSERT_EQ(::stat((storage.root() / "config.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(install.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::is_directory(storage.root() / "tmp"));
  const std::string unit = slurp(systemd.unit_folder() / "TavrinAIServerUpdater.service");
  EXPECT_NE(unit.find("ExecStart=\"" + (install / "tavrin-ai-updater").string() + "\" \"--service\""),
            std::string::npos)
      << unit;
  // The server's unit under its account, on the default data directory.
  const std::string server_unit = slurp(systemd.unit_folder() / "TavrinAIServer.service");
  EXPECT_NE(server_unit.find("ExecStart=\"" + (install / "tavrin-ai-server").string() + "\" \"--service\" \"--data-dir\" \"" +
                             data.string() + "\""),
            std::string::npos)
      << server_unit;
  // The newline belongs to the match: without it, a longer account name that begins with "nobody"
  // would pass too.
  EXPECT_NE(server_unit.find("User=nobody\n"), std::string::npos) << server_unit;
  // This has to be read before the second initialize() below, because the log grows with each call
  // and the comparison expects exactly one line.
  EXPECT_EQ(slurp(systemd.bin_folder() / "sysusers.log"), "--inline u nobody - \"Tavrin AI Server\" - -\n");

  auto config = load_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->data_directory, data.string());
  EXPECT_EQ(initialize().status, 0) << "a second run rewrites the same";
  EXPECT_EQ(storage.read("config.json"), expected);
}

// Installed by the package, whose units are dpkg's: the account, the data
// folder and the storage are made, and no unit is written, enabled or reloaded.
TEST_F(InitializeTest, LeavesThePackagesUnitsToThePackage) {
  const fs::path shipped = storage.base() / "lib-systemd-system";
  fs::create_directories(shipped);
  for (const char* unit : {"TavrinAIServer.service", "TavrinAIServerUpdater.service"})
    std::ofstream(shipped / unit) << "[Unit]\nDescription=shipped\n";
  // The constructor has already made this folder. Removing it lets the later is_directory check
  // prove that the run creates it.
  fs::remove_all(data);
  const auto result = initialize({"TAVRIN_TEST_PACKAGE_UNIT_FOLDER=" + shipped.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(load_config().has_value());
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(slurp(systemd.bin_folder() / "sysusers.log"), "--inline u nobody - \"Tavrin AI Server\" - -\n");
  for (const char* unit : {"TavrinAIServer.service", "TavrinAIServerUpdater.service"}) {
    EXPECT_FALSE(fs::exists(systemd.unit_folder() / unit)) << unit;
    EXPECT_EQ(slurp(shipped / unit), "[Unit]\nDescription=shipped\n") << unit;
  }
  EXPECT_EQ(slurp(systemd.root() / "calls"), "") << "systemctl was run";
}

// Damages one thing at a time and repairs it before the next, so that each refusal has a single
// cause.
TEST_F(InitializeTest, LoadingRefusesWhatWasTamperedWith) {
  ASSERT_EQ(initialize().status, 0);
  const std::string good = storage.read("config.json");
  // The closing brace is cut off and put back after a further member, as {"a":1} would become
  // {"a":1,"extra":1}. The text is still valid JSON, so the refusal is about the unknown key and
  // not about syntax.
  storage.write("config.json", good.substr(0, good.size() - 1) + R"(,"extra":1})");
  EXPECT_EQ(load_config().error(), "UPDATE_CONFIG_INVALID");
  fs::remove(storage.root() / "config.json");
  EXPECT_EQ(load_config().error(), "UPDATER_NOT_INSTALLED");
  storage.write("config.json", good);
  ::chmod((storage.root() / "config.json").c_str(), 0600);
  // A control: with the good text and mode 0600 back, loading works again, so the refusals that
  // follow come from the storage folder and not from the file.
  ASSERT_TRUE(load_config());

  ::chmod(storage.root().c_str(), 0755);
  EXPECT_EQ(load_config().error(), "UPDATE_STORAGE_UNSAFE");
  // A new run does not repair the folder's mode. It exits with 1 and prints the bare code.
  auto result = initialize();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "UPDATE_STORAGE_UNSAFE\n");
  ::chmod(storage.root().c_str(), 0700);

  // One named user, masked to nothing: the mode stays 0700, the entry is there.
  const auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &tag, 2);
    std::memcpy(bytes.data() + 2, &perm, 2);
    std::memcpy(bytes.data() + 4, &id, 4);
    return bytes;
  };
  // The length is given because the literal contains zero bytes, and without it the string would
  // end after the first one. With five entries of 8 bytes the value comes to 4 + 40 = 44 bytes.
  std::string acl("\x02\x00\x00\x00", 4);
  acl += entry(0x01, 7, 0xFFFFFFFF) + entry(0x02, 7, 1000) + entry(0x04, 0, 0xFFFFFFFF) + entry(0x10, 0, 0xFFFFFFFF) +
         entry(0x20, 0, 0xFFFFFFFF);
  // Skipping here gives up just the access list checks, as the ones above have already run. Once a
  // list has a mask, the group bits of the mode show that mask, so the mode alone cannot reveal
  // the named user.
  if (::setxattr(storage.root().c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "this file system keeps no access lists: " << std::strerror(errno);
  EXPECT_EQ(load_config().error(), "UPDATE_STORAGE_UNSAFE");
  EXPECT_EQ(initialize().err, "UPDATE_STORAGE_UNSAFE\n");
}

TEST_F(InitializeTest, MakesAMissingDataFolderForTheAccount) {
  fs::remove_all(storage.root());
  fs::remove_all(data);
  const auto result = initialize();
  ASSERT_EQ(result.status, 0) << result.err;
  struct stat info {};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::getpwnam("nobody")->pw_uid);
  EXPECT_TRUE(load_config().has_value());
}

TEST_F(InitializeTest, AnAccountThatCannotBeMadeStopsBeforeStorage) {
  fs::remove_all(storage.root());
  const auto result = run_program_for_test((install / "tavrin-ai-updater").string(), {"--initialize"},
                                           {"TAVRIN_TEST_PROGRAM_FOLDER=" + (storage.base() / "opt").string(),
                                            "TAVRIN_TEST_UNIT_FOLDER=" + systemd.unit_folder().string(),
                                            "TAVRIN_TEST_SERVICE_ACCOUNT=tavrin-no-such-account",
                                            "TAVRIN_TEST_SYSUSERS=" + (systemd.bin_folder() / "sysusers").string()});
  EXPECT_EQ(result.err, "UPDATE_SERVICE_INSTALL_FAILED\n");
  // The storage was removed at the start, so its absence shows that the account is settled before
  // the storage is made.
  EXPECT_FALSE(fs::exists(storage.root()));
}

}  // namespace

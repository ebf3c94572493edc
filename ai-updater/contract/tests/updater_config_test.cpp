/*
 * Tests the updater's `config.json` on a real file system, inside a temporary directory that
 * stands in for the system's. The fixture prepares a storage root with the permissions that
 * `load_config` demands, and `load` puts a text there and reads it back through the full path of
 * storage checks and decoding. Tests tell the two stages apart by error code:
 * `UPDATE_CONFIG_INVALID` for content, `UPDATE_STORAGE_UNSAFE` for permissions and links.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-updater/contract/updater_config.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::platform::testing;
using updater::Config;

class UpdaterConfig : public ::testing::Test {
 protected:
  UpdaterConfig() : var_lib_(dir_.path()) {
    fs::create_directory(root_);
    ::chmod(root_.c_str(), 0700);
  }
  std::expected<Config, std::string> load(const std::string& text) {
    // The mode must be set before loading: a file readable by others is refused by the storage
    // check, and the text would never be judged.
    write_file(root_ / "config.json", text);
    ::chmod((root_ / "config.json").c_str(), 0600);
    return updater::load_config();
  }
  // The order of these members matters: `var_lib_` and `root_` are built from the path of `dir_`,
  // and destruction in reverse lets go of them before the directory itself.
  TempDir dir_;
  ScopedVarLib var_lib_;
  fs::path root_ = dir_.path() / "Tavrin-AI-Server-Updater";
};

TEST_F(UpdaterConfig, WrittenFileReadsBackWithItsSlash) {
  const Config config{"/opt/tavrin/tavrin-ai-server", "/var/lib/Tavrin/AI-Server", 0, 0};
  ASSERT_TRUE(updater::write_config_json(root_ / "config.json", config));
  EXPECT_EQ(read_file(root_ / "config.json"),
            R"({"server_executable":"/opt/tavrin/tavrin-ai-server","data_directory":"/var/lib/Tavrin/AI-Server",)"
            R"("server_uid":0,"server_gid":0})");
  struct stat info {};
  ASSERT_EQ(::stat((root_ / "config.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(updater::load_config(), config);
}

TEST_F(UpdaterConfig, ReadingRules) {
  const std::string tail = R"("data_directory":"/d","server_gid":0})";
  EXPECT_TRUE(load(R"({"server_uid":7,"server_executable":"/x",)" + tail)) << "keys in any order";
  struct Case {
    const char* what;
    std::string text;
  };
  // Each text is completed by `tail`, so only the named defect remains. The byte-order mark and
  // the array form fail because the first character after whitespace must be `{`.
  const Case invalid[] = {
      {"extra key", R"({"server_executable":"/x","server_uid":0,"extra":null,)" + tail},
      {"repeated key", R"({"server_executable":"/x","server_uid":0,"server_uid":0,)" + tail},
      {"missing uid", R"({"server_executable":"/x",)" + tail},
      {"negative", R"({"server_executable":"/x","server_uid":-1,)" + tail},
      {"too large", R"({"server_executable":"/x","server_uid":4294967296,)" + tail},
      {"fraction", R"({"server_executable":"/x","server_uid":1.0,)" + tail},
      {"exponent", R"({"server_executable":"/x","server_uid":1e0,)" + tail},
      {"string", R"({"server_executable":"/x","server_uid":"0",)" + tail},
      {"null", R"({"server_executable":"/x","server_uid":null,)" + tail},
      {"path not text", R"({"server_executable":5,"server_uid":0,)" + tail},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"server_executable":"/x","server_uid":0,)" + tail},
      {"array form", R"(["/x","/d",0,0])"},
  };
  for (const Case& c : invalid) EXPECT_EQ(load(c.text).error(), "UPDATE_CONFIG_INVALID") << c.what;
}

TEST_F(UpdaterConfig, OnlyTheFirst32KiBAreRead) {
  const std::string object = R"({"server_executable":"/x","data_directory":"/d","server_uid":0,"server_gid":0})";
  std::string padded = object + std::string(updater::config_read_limit - object.size(), ' ');
  // The object is padded with spaces to exactly 32,768 bytes and followed by 7,232 `#` characters,
  // which would be refused as trailing text if they were read.
  EXPECT_TRUE(load(padded + std::string(40'000 - padded.size(), '#')));

  const std::string open_object = R"({"server_executable":"/x","data_directory":")";
  std::string long_path = open_object + std::string(40'000, 'a') + R"(","server_uid":0,"server_gid":0})";
  // Here the limit falls inside the path, so the reader sees a string without its end.
  EXPECT_EQ(load(long_path).error(), "UPDATE_CONFIG_INVALID");
}

TEST_F(UpdaterConfig, StorageChecksComeFirst) {
  EXPECT_EQ(updater::load_config().error(), "UPDATER_NOT_INSTALLED");
  const std::string good = R"({"server_executable":"/x","data_directory":"/d","server_uid":0,"server_gid":0})";
  write_file(root_ / "config.json", good);
  ::chmod((root_ / "config.json").c_str(), 0644);
  EXPECT_EQ(updater::load_config().error(), "UPDATE_STORAGE_UNSAFE") << "readable by others";
  ::chmod((root_ / "config.json").c_str(), 0600);
  ::chmod(root_.c_str(), 0755);
  EXPECT_EQ(updater::load_config().error(), "UPDATE_STORAGE_UNSAFE") << "root folder open to others";
  ::chmod(root_.c_str(), 0700);
  // The moved file keeps mode 0600 and the root is back at 0700, which leaves the link as the only
  // reason for refusal.
  fs::rename(root_ / "config.json", dir_.path() / "real.json");
  fs::create_symlink(dir_.path() / "real.json", root_ / "config.json");
  EXPECT_EQ(updater::load_config().error(), "UPDATE_STORAGE_UNSAFE") << "a link";
}

}  // namespace

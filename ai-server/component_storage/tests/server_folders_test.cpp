/*
 * Tests the rules for folder names, and the browsing and creating of server folders, against a
 * real temporary tree. The fixture prepares a data directory, loads an AppState from it and puts a
 * plain browse folder beside it, so that ordinary folders can be told from the reserved ones in
 * the data directory. The tests call the functions directly, without HTTP, and compare the JSON
 * answers or the error codes. Several compare the whole compact text, which also fixes the order
 * of the fields.
 */
#include "ai-server/component_storage/server_folders.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai-server/component_storage/tests/storage_fixture.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using namespace storage_testing;
using tavrin::testing::temp_folder;
using tavrin::testing::write_file;

// Device names are refused in either letter case, with an extension, and with a superscript digit.
// They need exactly one digit from 1 up, so COM, COM0 and COM10 pass. A trailing dot or space is
// refused, while a leading space is accepted.
TEST(FolderNames, TheRulesOfANewFolderName) {
  // The length limit is 255 UTF-16 units, not bytes or characters. The emoji takes two units, so
  // with 253 letters it makes 255 and passes, though that is 257 bytes; with 254 letters it makes
  // 256 and fails. Literals such as "a\x01" "b" are split because the hex escape would otherwise
  // swallow the b.
  const std::vector<std::pair<std::string, bool>> cases{
      {"CON", false},     {"con.txt", false},        {"Lpt3", false},      {"COM\xC2\xB9", false},
      {"LPT\xC2\xB3", false}, {"ends.", false},      {"ends ", false},     {"a:b", false},
      {"   ", false},     {std::string(256, 'x'), false}, {"a\x01" "b", false}, {"a\xC2\x85" "b", false},
      {".", false},       {"..", false},             {"a/b", false},       {"a|b", false},
      {"COM0", true},     {"COM10", true},           {"COM", true},        {" leading", true},
      {"CONSOLE", true},  {std::string(255, 'x'), true}, {"\xF0\x9F\x98\x80" + std::string(253, 'x'), true},
      {"\xF0\x9F\x98\x80" + std::string(254, 'x'), false}};
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_folder_name(name), valid) << name;
}

// data and browse are initialised from base, so base must stay declared before them. The state is
// optional because it can be built only in SetUp, once the data directory has been prepared.
class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto paths = prepare_data_directory(data);
    ASSERT_TRUE(paths);
    auto loaded = load_app_state(*paths);
    ASSERT_TRUE(loaded);
    state.emplace(std::move(*loaded));
    fs::create_directories(browse);
  }
  fs::path base = temp_folder("folders");
  fs::path data = base / "data";
  fs::path browse = base / "browse";
  std::optional<AppState> state;
};

TEST_F(Folders, WithoutAPathOnlyTheRootIsAnswered) {
  auto answer = browse_server_folders(*state, std::nullopt);
  ASSERT_TRUE(answer);
  const auto& roots = answer->at("roots").as_array();
  ASSERT_EQ(roots.size(), 1u);
  const auto& root = roots[0].as_object();
  EXPECT_EQ(root.at("path"), "/");
  EXPECT_EQ(root.at("name"), "/");
  // The root can be browsed but not chosen as a storage folder.
  EXPECT_EQ(root.at("can_select"), false);
  EXPECT_TRUE(root.at("volume").is_object());
  EXPECT_EQ(answer->at("platform"), "linux");
  EXPECT_TRUE(answer->at("current").is_null());
  EXPECT_TRUE(answer->at("parent").is_null());
  EXPECT_TRUE(answer->at("ancestors").as_array().empty());
  EXPECT_TRUE(answer->at("folders").as_array().empty());
  EXPECT_EQ(answer->at("truncated"), false);
  EXPECT_EQ(answer->at("read_only"), true);
  EXPECT_EQ(answer->at("write_check"), "on_create_or_storage_apply");
  // An empty path string gives the same answer as no path at all.
  EXPECT_EQ(json::write_compact(*browse_server_folders(*state, std::string())), json::write_compact(*answer));
}

// Links and plain files are left out, but a folder whose name starts with a dot is listed.
TEST_F(Folders, ListingSortsStablyAndLeavesOutLinksFilesAndReservedFolders) {
  for (const char* name : {"b", "A", "a", ".hidden"}) fs::create_directories(browse / name);
  fs::create_directory_symlink(browse / "b", browse / "link");
  write_file(browse / "file", "");
  auto answer = browse_server_folders(*state, browse.string());
  ASSERT_TRUE(answer) << answer.error().code;
  std::vector<std::string> names;
  for (const auto& entry : answer->at("folders").as_array()) {
    names.emplace_back(entry.at("name").as_string());
    // The volume appears on the root entry and not on the listed folders.
    EXPECT_FALSE(entry.as_object().contains("volume"));
  }
  // A and a compare equal and keep the file system's order.
  std::vector<std::string> expected_ab{".hidden", "A", "a", "b"};
  std::vector<std::string> expected_ba{".hidden", "a", "A", "b"};
  EXPECT_TRUE(names == expected_ab || names == expected_ba) << ::testing::PrintToString(names);
  EXPECT_EQ(answer->at("current").at("path"), json::Value(fs::canonical(browse).string()));
  EXPECT_EQ(answer->at("parent"), json::Value(fs::canonical(base).string()));
  // The ancestors include the current folder itself as their last element, whereas parent names
  // the folder above it.
  EXPECT_EQ(answer->at("ancestors").as_array().back().at("path"), json::Value(fs::canonical(browse).string()));

  auto in_data = browse_server_folders(*state, data.string());
  ASSERT_TRUE(in_data);
  for (const auto& entry : in_data->at("folders").as_array())
    for (const char* reserved : {"models", "engines", "downloads", "tls", "updates", "operations"})
      EXPECT_NE(entry.at("name"), reserved);
  // A reserved folder is not merely hidden from the listing: asking for its path directly is
  // refused too. A folder inside it can still be browsed, as the next lines show.
  auto reserved = browse_server_folders(*state, (data / "models").string());
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().code, "INVALID_COMPONENT_LOCATION");
  fs::create_directories(data / "models/inner");
  EXPECT_TRUE(browse_server_folders(*state, (data / "models/inner").string()));
}

// Of 600 folders 512 come back, and truncated tells the client that the list is incomplete.
TEST_F(Folders, ALongListingIsCutAt512) {
  for (int i = 0; i < 600; ++i) fs::create_directories(browse / fmt::format("d{}", i));
  auto answer = browse_server_folders(*state, browse.string());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("folders").as_array().size(), 512u);
  EXPECT_EQ(answer->at("truncated"), true);
}

// Two kinds of refusal: a path that is relative, holds a control character, is too long or ends in
// a link is an invalid location, while one that is missing or no folder counts as changed. The
// link is refused even though its target exists.
TEST_F(Folders, PathRefusals) {
  write_file(browse / "plain", "");
  fs::create_directory_symlink(browse, base / "link");
  const std::vector<std::pair<std::string, std::string>> cases{
      {"relative", "INVALID_COMPONENT_LOCATION"},
      {"/a\x01" "b", "INVALID_COMPONENT_LOCATION"},
      {fmt::format("/{}", std::string(4096, 'a')), "INVALID_COMPONENT_LOCATION"},
      {(base / "link").string(), "INVALID_COMPONENT_LOCATION"},
      {(base / "gone").string(), "SERVER_FOLDER_CHANGED"},
      {(browse / "plain").string(), "SERVER_FOLDER_CHANGED"}};
  for (const auto& [path, code] : cases) {
    auto answer = browse_server_folders(*state, path);
    ASSERT_FALSE(answer) << path;
    // The message is cut to 60 characters because one of the paths is 4097 long.
    EXPECT_EQ(answer.error().code, code) << path.substr(0, 60);
  }
}

TEST_F(Folders, CreationAnswersTheNewEntryOrWhyNot) {
  auto created = create_server_folder(*state, browse.string(), "new");
  ASSERT_TRUE(created) << created.error().code;
  EXPECT_EQ(json::write_compact(*created), R"({"created":{"path":")" + (fs::canonical(browse) / "new").string() +
                                               R"(","name":"new","can_select":true,"writable":"unknown"},"storage_changed":false})");
  struct stat info {};
  ::stat((browse / "new").c_str(), &info);
  // The new folder is open to its owner alone. The mask drops the file type bits that st_mode also
  // carries.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Creating the same folder twice is a conflict, not a silent success.
  EXPECT_EQ(create_server_folder(*state, browse.string(), "new").error(), (ApiError{"SERVER_FOLDER_EXISTS", 409}));
  EXPECT_EQ(create_server_folder(*state, (base / "gone").string(), "x").error(),
            (ApiError{"SERVER_FOLDER_CHANGED", 409}));
  // tls is reserved in the data directory, so the answer concerns the location and not an existing
  // folder.
  EXPECT_EQ(create_server_folder(*state, data.string(), "tls").error().code, "INVALID_COMPONENT_LOCATION");
  EXPECT_FALSE(fs::exists(data / layout_file_name)) << "nothing of the storage changes";
}

}  // namespace
}  // namespace tavrin::server

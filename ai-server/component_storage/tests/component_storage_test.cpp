/*
 * Checks the rules on where components may be stored by calling the storage functions directly on
 * real temporary folders, without a server. The larger groups are tables of cases: a function in
 * each case sets up a fresh folder or supplies the file's text, and one shared test body compares
 * the error code. Loading a layout must only read, normalizing a root must only compute, and
 * preparing a root may create folders; the tests look at the disk afterwards to hold these apart.
 * The rest covers links in paths, the meaning of system errors, the lookup of a component's root
 * and the limits on requested text.
 */
#include "ai-server/component_storage/component_storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ai-platform/tests/helpers.hpp"
#include "ai-server/component_storage/storage_plan.hpp"
#include "ai-server/component_storage/tests/storage_fixture.hpp"
#include "test-support/unprivileged.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using namespace storage_testing;
using tavrin::testing::temp_folder;
using tavrin::testing::write_file;

// Paths go into the JSON unescaped, so they must not hold quotes or backslashes. locations is the
// text of a whole JSON object. For revision 3 and root /d the result is
// {"revision":3,"root":"/d","locations":{},"transaction":null}.
std::string layout_text(std::uint64_t revision, const fs::path& root, const std::string& locations = "{}") {
  return R"({"revision":)" + std::to_string(revision) + R"(,"root":")" + root.string() + R"(","locations":)" +
         locations + R"(,"transaction":null})";
}

struct LayoutCase {
  // Becomes part of the test's name in GoogleTest, so it must be unique in its table and free of
  // spaces and punctuation.
  std::string name;
  std::function<std::string(const fs::path& data)> file;  // empty text: no file
  std::string code;                                      // empty: loads
};

class LayoutLoading : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutLoading, ChecksTheFileAndEveryLocation) {
  const fs::path data = temp_folder("layout");
  // The case gets the data folder first, because most layouts have to name a path that really
  // exists.
  const std::string text = GetParam().file(data);
  if (!text.empty()) write_file(data / layout_file_name, text);
  auto layout = load_storage_layout(data);
  if (GetParam().code.empty()) {
    ASSERT_TRUE(layout) << layout.error().code;
    EXPECT_GE(layout->revision, 1u);
  } else {
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().code, GetParam().code);
  }
  // The file exists afterwards exactly if the test wrote it: loading neither stores the default
  // layout nor removes a file it refuses.
  EXPECT_EQ(text.empty(), !fs::exists(data / layout_file_name)) << "nothing is written";
}

// Builds distinct keys of equal length, from models/m100000 upwards. They all point to the
// existing data folder, so the number of entries is the only thing that can be wrong with them.
std::string many_locations(const fs::path& data, std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += "\"models/m" + std::to_string(100000 + i) + "\":\"" + data.string() + "\"";
  }
  return text + "}";
}

// The limit is tested from both sides: 20,000 locations load and 20,001 are corrupt. White space
// after the object is accepted, any other text is not. A missing folder fails the load when a
// location names it, but not when it is the root, which can be made again.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutLoading,
    ::testing::Values(
        LayoutCase{"NoFile", [](const fs::path&) { return std::string(); }, ""},
        LayoutCase{"RevisionZero", [](const fs::path& d) { return layout_text(0, d); }, "COMPONENT_STORAGE_CORRUPT"},
        LayoutCase{"TrailingWhiteSpace", [](const fs::path& d) { return layout_text(3, d) + " \n\r\t"; }, ""},
        LayoutCase{"TrailingCharacter", [](const fs::path& d) { return layout_text(3, d) + " x"; },
                   "COMPONENT_STORAGE_CORRUPT"},
        LayoutCase{"NotJson", [](const fs::path&) { return std::string("{"); }, "COMPONENT_STORAGE_CORRUPT"},
        LayoutCase{"TwentyThousandLocations",
                   [](const fs::path& d) { return layout_text(2, d, many_locations(d, 20'000)); }, ""},
        LayoutCase{"OneLocationTooMany",
                   [](const fs::path& d) { return layout_text(2, d, many_locations(d, 20'001)); },
                   "COMPONENT_STORAGE_CORRUPT"},
        LayoutCase{"KeyInAnotherCase",
                   [](const fs::path& d) { return layout_text(2, d, R"({"Models/x":")" + d.string() + "\"}"); },
                   "INVALID_COMPONENT_LOCATION"},
        LayoutCase{"KeyWithoutSlash",
                   [](const fs::path& d) { return layout_text(2, d, R"({"models":")" + d.string() + "\"}"); },
                   "INVALID_COMPONENT_LOCATION"},
        LayoutCase{"KeyWithASpace",
                   [](const fs::path& d) { return layout_text(2, d, R"({"models/a b":")" + d.string() + "\"}"); },
                   "INVALID_COMPONENT_LOCATION"},
        LayoutCase{"MissingLocationFolder",
                   [](const fs::path& d) { return layout_text(2, d, R"({"models/x":")" + d.string() + "/gone\"}"); },
                   "STORAGE_UNAVAILABLE"},
        LayoutCase{"RelativeRoot", [](const fs::path&) { return layout_text(2, "relative/root"); },
                   "INVALID_COMPONENT_LOCATION"},
        LayoutCase{"BareRoot", [](const fs::path&) { return layout_text(2, "/"); }, "INVALID_COMPONENT_LOCATION"},
        LayoutCase{"DeletedRootIsMadeAgain", [](const fs::path& d) { return layout_text(2, d / "gone/again"); }, ""}),
    [](const auto& info) { return info.param.name; });

// The parameterized tests run as Cases/LayoutLoading, so this plain test can share the name
// without a clash.
TEST(LayoutLoading, TheDefaultIsTheCanonicalDataDirectoryAtRevisionOne) {
  const fs::path data = temp_folder("layout-default");
  // The added /./ makes the path differ from its canonical form, which the root must still have.
  auto layout = load_storage_layout(data.string() + "/./");
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->revision, 1u);
  EXPECT_EQ(layout->root, fs::canonical(data).string());
  EXPECT_TRUE(layout->locations.empty());
  EXPECT_FALSE(layout->transaction);
}

// Sorted, because a directory is listed in no fixed order. Hidden files are listed too, so a
// leftover probe file would show up.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StorageRoot, TwoMissingLevelsAreMadeWithTheirThreeFoldersAndNoProbeLeft) {
  const fs::path base = temp_folder("root-prepare");
  auto root = prepare_storage_root(base / "a" / "b");
  ASSERT_TRUE(root) << root.error().code;
  EXPECT_EQ(*root, fs::canonical(base / "a/b"));
  EXPECT_EQ(names_in(*root), (std::vector<std::string>{"downloads", "engines", "models"}));
  // The level a, made only on the way to the root, has to be as private as the root itself.
  for (const fs::path& folder : {base / "a", base / "a/b", base / "a/b/models", base / "a/b/downloads"})
    EXPECT_EQ(platform::testing::mode_of(folder), 0700u) << folder;
}

struct RootCase {
  std::string name;
  // Puts the obstacle in place below base and returns the root to be prepared.
  std::function<fs::path(const fs::path& base)> make;
  std::string code;
};

class RootRules : public ::testing::TestWithParam<RootCase> {};

TEST_P(RootRules, RefuseWhatCannotHoldComponents) {
  const fs::path base = temp_folder("root-rules");
  auto root = prepare_storage_root(GetParam().make(base));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().code, GetParam().code);
}

// A link is refused even if it leads to a good folder, both above the root and as one of its own
// folders. A path through a file reads as a bad location here, while the preview route has a code
// of its own for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RootRules,
    ::testing::Values(
        RootCase{"Relative", [](const fs::path&) { return fs::path("some/where"); }, "INVALID_COMPONENT_LOCATION"},
        RootCase{"Slash", [](const fs::path&) { return fs::path("/"); }, "INVALID_COMPONENT_LOCATION"},
        RootCase{"DotDot", [](const fs::path& b) { return b / "x/../y"; }, "INVALID_COMPONENT_LOCATION"},
        RootCase{"BelowALink",
                 [](const fs::path& b) {
                   fs::create_directories(b / "real");
                   fs::create_directory_symlink(b / "real", b / "link");
                   return b / "link/root";
                 },
                 "INVALID_COMPONENT_LOCATION"},
        RootCase{"ModelsIsALink",
                 [](const fs::path& b) {
                   fs::create_directories(b / "root");
                   fs::create_directories(b / "elsewhere");
                   fs::create_directory_symlink(b / "elsewhere", b / "root/models");
                   return b / "root";
                 },
                 "INVALID_COMPONENT_LOCATION"},
        RootCase{"EnginesIsAFile",
                 [](const fs::path& b) {
                   fs::create_directories(b / "root");
                   write_file(b / "root/engines", "");
                   return b / "root";
                 },
                 "INVALID_COMPONENT_LOCATION"},
        RootCase{"BelowAFile",
                 [](const fs::path& b) {
                   write_file(b / "file", "");
                   return b / "file/root";
                 },
                 "INVALID_COMPONENT_LOCATION"}),
    [](const auto& info) { return info.param.name; });

TEST(StorageRoot, UnwritableRootIsAPermissionFailure) {
  const fs::path base = temp_folder("root-permission");
  // Mode 0500, set next, lets the folder be entered and listed, but nothing can be created in it.
  fs::create_directories(base / "locked");
  ::chmod((base / "locked").c_str(), 0500);
  // Permission bits do not stop root, so the attempt has to run as another user. The function
  // reports by text, and empty text means that it failed in the expected way.
  const std::string failure = test_support::as_unprivileged_user({base}, [&]() -> std::string {
    auto root = prepare_storage_root(base / "locked/root");
    if (root) return "an unwritable root was prepared";
    if (root.error() != ApiError{"COMPONENT_STORAGE_PERMISSION_DENIED", 400}) return "failed with " + root.error().code;
    return "";
  });
  ::chmod((base / "locked").c_str(), 0700);
  // Compared only after the folder's mode is back at 0700, so a failure does not leave it locked.
  EXPECT_EQ(failure, "");
}

TEST(StorageRoot, NormalizingCreatesNothing) {
  const fs::path base = temp_folder("root-normalize");
  auto normalized = normalize_storage_root(base / "x/y");
  ASSERT_TRUE(normalized);
  // The part that exists is made canonical and the missing x/y is appended as given.
  EXPECT_EQ(*normalized, fs::canonical(base) / "x/y");
  EXPECT_FALSE(fs::exists(base / "x"));
}

TEST(UnlinkedPath, AcceptsMissingTailsAndRefusesLinksAnywhere) {
  const fs::path base = temp_folder("unlinked");
  fs::create_directories(base / "plain");
  fs::create_directory_symlink(base / "plain", base / "link");
  // Missing parts cannot be links, so a path may go on below the last existing folder.
  EXPECT_TRUE(require_unlinked_path(base / "plain/missing/deeper"));
  EXPECT_EQ(require_unlinked_path(base / "link/missing").error().code, "INVALID_COMPONENT_LOCATION");
  // It is the .. that is refused here and not the relative form, as the last line of this test
  // shows.
  EXPECT_EQ(require_unlinked_path("relative/../x").error().code, "INVALID_COMPONENT_LOCATION");
  EXPECT_TRUE(require_unlinked_path("relative/x"));
}

TEST(FailureMeaning, FileSystemErrorsByWhatTheyMean) {
  // Status 400 goes with what another choice of folder or more free space can cure. A missing
  // entry or an input/output error is the server's trouble and gives 500.
  const std::vector<std::pair<int, ApiError>> cases{
      {EACCES, {"COMPONENT_STORAGE_PERMISSION_DENIED", 400}}, {EPERM, {"COMPONENT_STORAGE_PERMISSION_DENIED", 400}},
      {ENOTDIR, {"INVALID_COMPONENT_LOCATION", 400}},         {EINVAL, {"INVALID_COMPONENT_LOCATION", 400}},
      {ENAMETOOLONG, {"INVALID_COMPONENT_LOCATION", 400}},    {ENOSPC, {"COMPONENT_STORAGE_SPACE_REQUIRED", 400}},
      {EDQUOT, {"COMPONENT_STORAGE_SPACE_REQUIRED", 400}},    {ENOENT, {"STORAGE_UNAVAILABLE", 500}},
      {EIO, {"STORAGE_UNAVAILABLE", 500}}};
  for (const auto& [error, expected] : cases)
    EXPECT_EQ(map_component_storage_io_error(std::error_code(error, std::generic_category())), expected) << error;
}

TEST(ComponentLocation, ALocationEntryWinsOverTheRoot) {
  // Revision 1, root /data, two components with a place of their own, and no transaction.
  Layout layout{1, "/data", {{"models/a", "/other"}, {"engines/b", "/third"}}, {}};
  Offer model;
  model.id = "a";
  model.kind = "model";
  Offer engine;
  engine.id = "b";
  engine.kind = "engine";
  Offer other_kind;
  other_kind.id = "a";
  // The id is the same as the model's, but the kind selects the key. The key engines/a has no
  // entry, so the root applies and models/a must not.
  other_kind.kind = "release";
  EXPECT_EQ(component_location_root(layout, model), "/other");
  EXPECT_EQ(component_location_root(layout, engine), "/third");
  EXPECT_EQ(component_location_root(layout, other_kind), "/data") << "filed under engines/a";
}

TEST(RequestedRoot, TextRules) {
  // The slash counts: with 4095 letters the text has 4096 bytes and passes, and one letter more is
  // refused.
  EXPECT_TRUE(check_requested_root_text("/" + std::string(4095, 'a')));
  EXPECT_FALSE(check_requested_root_text("/" + std::string(4096, 'a')));
  // The length is given because the text would otherwise end at the zero byte and the test would
  // only see /a.
  EXPECT_FALSE(check_requested_root_text(std::string("/a\0b", 4)));
  EXPECT_FALSE(check_requested_root_text("/a\nb"));
  EXPECT_FALSE(check_requested_root_text("/a\rb"));
  EXPECT_TRUE(check_requested_root_text("/a\tb"));
}

}  // namespace
}  // namespace tavrin::server

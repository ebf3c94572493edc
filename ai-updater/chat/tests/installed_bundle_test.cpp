/*
 * Checks the verification of an installed bundle and the file digest it goes with. A table of
 * cases starts from a complete 1.0.5 folder, makes one change and compares the resulting code,
 * with an empty text standing for success. The digest test covers file length and link count
 * instead.
 */
#include "ai-updater/chat/installed_bundle.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "ai-updater/chat/tests/bundle_fixture.hpp"
#include "ai-updater/platform/tests/updater_test_support.hpp"

namespace tavrin::updater {
namespace {
namespace fs = std::filesystem;

// Changes the first occurrence only and rewrites the whole file.
void replace_text(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text = testing::slurp(file);
  const auto at = text.find(from);
  // A failed assertion leaves this helper but not the calling test, so the case runs on with the
  // file unchanged and the failure recorded.
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

TEST(InstalledBundle, EachWayAnInstallationCanDiffer) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> change;
    std::string expected;  // empty: passes
  };
  const std::string chat_digest = sha256_hex(testing::bundle_component_text("tavrin-ai-chat", "1.0.5"));
  std::string upper = chat_digest;
  // The cast matters because toupper is undefined for negative char values; digits stay as they
  // are.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Blanks between JSON members are legal, so the 16 KiB case fails through the limit alone: 16384
  // added blanks push history_schema past the bytes that are read, and the object never closes. In
  // the link cases the content behind the link is intact, so the link itself is what gets refused.
  // Renaming the updater entry to chat keeps the number of entries, which shows that counting them
  // would not be enough.
  const std::vector<Case> cases{
      {"as written", [](const fs::path&) {}, ""},
      {"no bundle.json", [](const fs::path& f) { fs::remove(f / "bundle.json"); }, "UPDATE_BUNDLE_MISSING"},
      {"bundle.json a link",
       [](const fs::path& f) { fs::rename(f / "bundle.json", f / "real.json"); fs::create_symlink(f / "real.json", f / "bundle.json"); },
       "UPDATE_BUNDLE_MISSING"},
      {"upper-case digest", [&](const fs::path& f) { replace_text(f / "bundle.json", chat_digest, upper); },
       "UPDATE_BUNDLE_INVALID"},
      {"not json", [](const fs::path& f) { std::ofstream(f / "bundle.json") << "{"; }, "UPDATE_BUNDLE_INVALID"},
      {"cut off at 16 KiB",
       [](const fs::path& f) { replace_text(f / "bundle.json", R"("history_schema")", std::string(16384, ' ') + R"("history_schema")"); },
       "UPDATE_BUNDLE_INVALID"},
      {"other schema", [](const fs::path& f) { replace_text(f / "bundle.json", R"("schema_version":1)", R"("schema_version":2)"); },
       "UPDATE_BUNDLE_INCOMPATIBLE"},
      // What a newer release adds is read past.
      {"unknown key", [](const fs::path& f) { replace_text(f / "bundle.json", R"("history_schema")", R"("built_by":"x","history_schema")"); },
       ""},
      {"unknown component key",
       [](const fs::path& f) { replace_text(f / "bundle.json", R"("name":"tavrin-ai-chat")", R"("size":1,"name":"tavrin-ai-chat")"); },
       ""},
      {"chat twice, updater missing",
       [](const fs::path& f) { replace_text(f / "bundle.json", R"("name":"tavrin-ai-updater")", R"("name":"tavrin-ai-chat")"); },
       "UPDATE_BUNDLE_INCOMPLETE"},
      {"component of another version",
       [](const fs::path& f) { replace_text(f / "bundle.json", R"("version":"1.0.5","filename":"tavrin-ai-chat)", R"("version":"1.0.4","filename":"tavrin-ai-chat)"); },
       "UPDATE_BUNDLE_INVALID"},
      {"file name with an extension",
       [](const fs::path& f) { replace_text(f / "bundle.json", R"("filename":"tavrin-ai-chat")", R"("filename":"tavrin-ai-chat.exe")"); },
       "UPDATE_BUNDLE_INVALID"},
      {"component a link to the right content",
       [](const fs::path& f) { fs::rename(f / "tavrin-ai-chat", f / "copy"); fs::create_symlink(f / "copy", f / "tavrin-ai-chat"); },
       "UPDATE_BUNDLE_INCOMPLETE"},
      {"component missing", [](const fs::path& f) { fs::remove(f / "tavrin-ai-updater"); }, "UPDATE_BUNDLE_INCOMPLETE"},
      {"component changed", [](const fs::path& f) { std::ofstream(f / "tavrin-ai-server") << "other"; }, "UPDATE_BUNDLE_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh folder for each case keeps one change from leaking into the next.
    const fs::path folder = testing::make_temporary_folder("bundle");
    testing::write_bundle(folder, "1.0.5");
    c.change(folder);
    const auto result = verify_installed_bundle(folder, "1.0.5");
    // error() may be called only on a failed result, hence the test before it.
    EXPECT_EQ(result ? "" : result.error(), c.expected);
    fs::remove_all(folder);
  }
  const fs::path folder = testing::make_temporary_folder("bundle");
  testing::write_bundle(folder, "1.0.5");
  // The folder is intact but another version was asked for, which gives a different code from a
  // component that disagrees with its own bundle.
  EXPECT_EQ(verify_installed_bundle(folder, "1.0.4").error(), "UPDATE_BUNDLE_INCOMPATIBLE");
  fs::remove_all(folder);
}

TEST(InstalledBundle, DigestReadsTheWholeFile) {
  const fs::path folder = testing::make_temporary_folder("digest");
  // That is 24593 bytes, three blocks of 8192 and 17 more. The 'b' opens the second block, so
  // reusing the first block or dropping the tail would change the digest.
  std::string big(8192 * 3 + 17, 'a');
  big[8192] = 'b';
  std::ofstream(folder / "big", std::ios::binary) << big;
  EXPECT_EQ(installed_file_digest(folder / "big").value(), sha256_hex(big));
  std::ofstream(folder / "empty", std::ios::binary);
  EXPECT_EQ(installed_file_digest(folder / "empty").value(), sha256_hex(""));
  // The second name raises the link count to 2, and the file is refused although its bytes are the
  // same.
  fs::create_hard_link(folder / "big", folder / "second");
  EXPECT_EQ(installed_file_digest(folder / "big").error(), "UPDATE_BUNDLE_INCOMPLETE");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tavrin::updater

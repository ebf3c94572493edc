/*
 * Checks how an installed component's files are compared with the artifacts in its offer. The
 * fixture writes files under a temporary storage root and records size and digest from the same
 * bytes, so an untouched fixture verifies. Tests then change the disk or a copy of the offer and
 * compare the exact error code and status.
 */
#include "ai-server/catalog/distribution.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "ai-core/tokens.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;
using platform::testing::write_file;
using tavrin::testing::run_sync;

// An installed model of two artifacts in its folder under the storage root.
class InstalledComponent : public ::testing::Test {
 protected:
  InstalledComponent() : state(tavrin::testing::make_test_state(data.path())) {
    state.paths->storage.root = data.path().string();
    offer.id = "tiny-model";
    offer.kind = "model";
    add_artifact("weights/model.gguf", std::string(10'000, 'w'));
    add_artifact("tokenizer.json", R"({"vocab":[]})");
    write_file(folder() / "offer.json", "{}");
  }

  fs::path folder() const { return data / "models" / "tiny-model"; }

  // Writes the file and its offer entry from one buffer, so the two agree until a test changes one
  // of them.
  void add_artifact(const std::string& path, const std::string& bytes) {
    write_file(folder() / path, bytes);
    offer.artifacts.push_back(Artifact{path, bytes.size(), sha256_hex(bytes), std::nullopt});
  }

  Result<void> verify() { return run_sync(verify_installed_component(state, offer)); }

  TempDir data;
  AppState state;
  Offer offer;
};

TEST_F(InstalledComponent, UnchangedFilesPassAndOtherFilesDoNotMatter) {
  EXPECT_EQ(verify(), Result<void>{});
  write_file(folder() / "notes.txt", "not an artifact");
  // Neither an extra file nor read-only permissions count as a change: the artifacts' bytes are
  // still the same.
  fs::permissions(folder() / "tokenizer.json", fs::perms::owner_read, fs::perm_options::replace);
  EXPECT_EQ(verify(), Result<void>{});
  // An offer without artifacts has nothing to compare and passes.
  Offer bare = offer;
  bare.artifacts.clear();
  EXPECT_EQ(run_sync(verify_installed_component(state, bare)), Result<void>{});
}

TEST_F(InstalledComponent, ChangedFilesTable) {
  const fs::path weights = folder() / "weights/model.gguf";
  // The first case keeps the length at 10,000, so the digest alone gives it away. Both link cases
  // lead to identical bytes, so their refusal comes from the link and not from the content.
  const struct {
    const char* name;
    std::function<void()> change;
    ApiError expected;
  } cases[] = {
      {"one byte changed", [&] { write_file(weights, std::string(9'999, 'w') + "x"); }, {"INTEGRITY_FAILED", 400}},
      {"truncated", [&] { write_file(weights, std::string(9'999, 'w')); }, {"INTEGRITY_FAILED", 400}},
      {"grown", [&] { write_file(weights, std::string(10'001, 'w')); }, {"INTEGRITY_FAILED", 400}},
      {"deleted", [&] { fs::remove(weights); }, {"STORAGE_UNAVAILABLE", 500}},
      {"replaced by a link to an identical file",
       [&] {
         write_file(data / "elsewhere.gguf", std::string(10'000, 'w'));
         fs::remove(weights);
         fs::create_symlink(data / "elsewhere.gguf", weights);
       },
       {"INVALID_PATH", 400}},
      {"its folder replaced by a link",
       [&] {
         fs::rename(folder() / "weights", data / "weights-moved");
         fs::create_directory_symlink(data / "weights-moved", folder() / "weights");
       },
       {"INVALID_PATH", 400}},
  };
  for (const auto& c : cases) {
    // Undoes the previous case. remove_all deletes a link itself and not what it points to, so a
    // linked weights folder and its moved original both have to be removed.
    fs::remove_all(data / "elsewhere.gguf");
    fs::remove_all(folder() / "weights");
    fs::remove_all(data / "weights-moved");
    write_file(weights, std::string(10'000, 'w'));
    // Proves the reset worked; otherwise the error below could be left over from an earlier case.
    ASSERT_EQ(verify(), Result<void>{}) << c.name;
    c.change();
    EXPECT_EQ(verify(), std::unexpected(c.expected)) << c.name;
  }
}

TEST_F(InstalledComponent, UnsafeArtifactPathIsRefused) {
  // This file has the size and digest the offer below claims, so the two relative paths that lead
  // to it can fail on the path alone.
  write_file(data / "models" / "outside.bin", "x");
  for (const char* path : {"../outside.bin", "/etc/hostname", "weights/../../outside.bin"}) {
    Offer unsafe = offer;
    unsafe.artifacts.push_back(Artifact{path, 1, sha256_hex("x"), std::nullopt});
    EXPECT_EQ(run_sync(verify_installed_component(state, unsafe)), std::unexpected(ApiError{"INVALID_PATH", 400}))
        << path;
  }
}

// The first wrong artifact in the offer's order decides.
TEST_F(InstalledComponent, FirstWrongArtifactDecides) {
  fs::remove(folder() / "tokenizer.json");                             // second: a storage error
  write_file(folder() / "weights/model.gguf", std::string(5, 'w'));  // first: a size difference
  EXPECT_EQ(verify(), std::unexpected(ApiError{"INTEGRITY_FAILED", 400}));
  // The files stay as they are and the offer's order is turned round, which is enough to change
  // the error.
  std::swap(offer.artifacts[0], offer.artifacts[1]);
  EXPECT_EQ(verify(), std::unexpected(ApiError{"STORAGE_UNAVAILABLE", 500}));
}

}  // namespace
}  // namespace tavrin::server

#include <gtest/gtest.h>

#include "ai-platform/tests/helpers.hpp"
#include "ai-server/startup/path_containment.hpp"
#include "ai-server/tests/server_process.hpp"

namespace {

namespace fs = std::filesystem;
using tavrin::platform::testing::BindMount;
using tavrin::server::resolve_path_under_root;
using tavrin::testing::temp_folder;
using tavrin::testing::write_file;

// A folder mounted inside the root leads wherever the mount says, though it
// is neither a link nor on another device.
TEST(PathContainment, BindMountInsideTheRootIsRefused) {
  const fs::path root = temp_folder("mount-inside");
  write_file(root / "component/weights.bin", "w");
  write_file(root / "elsewhere/secret.bin", "s");
  fs::create_directory(root / "component/mnt");
  BindMount bind(root / "elsewhere", root / "component/mnt");
  if (!bind.mounted()) GTEST_SKIP() << "bind mounts are not permitted here: " << bind.error();

  EXPECT_TRUE(resolve_path_under_root(root, "component/weights.bin"));
  for (const char* relative : {"component/mnt/secret.bin", "component/mnt"}) {
    auto resolved = resolve_path_under_root(root, relative);
    ASSERT_FALSE(resolved) << relative;
    EXPECT_EQ(resolved.error().code, "INVALID_PATH") << relative;
  }
  // A root that is itself a mount point is where the walk starts, not a step of it.
  auto inside = resolve_path_under_root(root / "component/mnt", "secret.bin");
  ASSERT_TRUE(inside) << inside.error().code;
  EXPECT_EQ(*inside, fs::canonical(root / "component/mnt/secret.bin"));
}

}  // namespace

#include <gtest/gtest.h>

#include <system_error>

#include "ai-server/startup/storage.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::server;

// Where the cause is dropped, a full disk is no different from any other
// failure; where it is classified, it is.
TEST(DroppedFailures, CauseIsNotLookedAt) {
  const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
  EXPECT_EQ(storage_io_error(full), (ApiError{"STORAGE_SPACE_EXHAUSTED", 507}));
  EXPECT_EQ(installed_manifest_corrupt_error(full), (ApiError{"INSTALLED_MANIFEST_CORRUPT", 503}));
}

}  // namespace

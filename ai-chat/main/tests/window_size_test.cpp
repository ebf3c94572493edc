#include "ai-chat/main/window/window_size.hpp"

#include <gtest/gtest.h>

namespace tavrin::chat {
namespace {

TEST(WindowSize, TheFirstSizeFitsTheScreensWorkArea) {
  struct Case {
    int width, height;
    int expected_width, expected_height;
  };
  const Case cases[] = {
      {1600, 1000, 1180, 820},  // room for the preferred size
      {1280, 800, 1180, 720},   // a 1280 × 800 screen: the title bar and the frame fit too
      {1280, 770, 1180, 690},   // the same with a panel
      {1024, 600, 984, 520},
      {300, 400, 360, 520},     // never below the minimum
  };
  for (const auto& c : cases) {
    const auto size = default_window_size(c.width, c.height);
    EXPECT_EQ(size.width, c.expected_width) << c.width << "x" << c.height;
    EXPECT_EQ(size.height, c.expected_height) << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace tavrin::chat

#include "ai-core/engine/device_names.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(DeviceLine, Table) {
  const struct {
    std::string line;
    std::optional<std::string> name;
  } cases[] = {
      {"  CUDA0: NVIDIA GeForce RTX 4090 (24563 MiB, 22994 MiB free)", "CUDA0"},
      {"\tVulkan1: AMD Radeon", "Vulkan1"},
      {"CUDA12", "CUDA12"},
      {"Vulkan0", "Vulkan0"},
      {"  CUDA0  ", "CUDA0"},
      {"Available devices:", std::nullopt},
      {"CUDA", std::nullopt},
      {"Vulkan", std::nullopt},
      {"cuda0", std::nullopt},
      {"CUDA 0", std::nullopt},
      {"CUDA0a", std::nullopt},
      {"Vulkan-1", std::nullopt},
      {"CUDA" + std::string(60, '7'), "CUDA" + std::string(60, '7')},  // 64 bytes
      {"CUDA" + std::string(61, '7'), std::nullopt},                   // 65 bytes
      {"\xE2\x80\x83" "CUDA3: em space around\xE2\x80\x83", "CUDA3"},   // Unicode white space
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_device_line(c.line), c.name) << c.line;
}

TEST(DeviceListing, StandardOutputFirstThenStandardError) {
  const std::string out = "Available devices:\r\n  CUDA0: GPU one\n  Vulkan1: GPU two\r\nCUDA0: again\nVulkan7";
  const std::string err = "warning: nothing\nCUDA1: late\n";
  // The two streams are joined as bytes: an unfinished last line of standard
  // output runs into the first line of standard error.
  EXPECT_EQ(parse_device_listing(out, err), (std::vector<std::string>{"CUDA0", "Vulkan1", "CUDA0", "CUDA1"}));
  EXPECT_EQ(parse_device_listing(out, ""), (std::vector<std::string>{"CUDA0", "Vulkan1", "CUDA0", "Vulkan7"}));
  EXPECT_TRUE(parse_device_listing("no devices here\n", "").empty());
  // A broken byte never hides the lines around it.
  EXPECT_EQ(parse_device_listing("\xFF\xFE\nCUDA2: x\n", ""), (std::vector<std::string>{"CUDA2"}));
}

}  // namespace
}  // namespace tavrin

// Cases for the tests of the test harness: each one's outcome depends on how
// often it ran before, counted in a file of its own in the folder
// TAVRIN_HARNESS_RUNS names. Built with AddressSanitizer in every build, so
// that one of them can leave a real sanitizer report at exit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Which run of the current case this is: 1 for the first.
int this_run() {
  const char* folder = std::getenv("TAVRIN_HARNESS_RUNS");
  if (folder == nullptr) return 0;
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::filesystem::path file =
      std::filesystem::path(folder) / (std::string(test->test_suite_name()) + "." + test->name());
  std::ofstream(file, std::ios::app) << 'x';
  return static_cast<int>(std::filesystem::file_size(file));
}

TEST(Steady, Passes) { ASSERT_GT(this_run(), 0) << "TAVRIN_HARNESS_RUNS is not set"; }

TEST(FailsOnce, ThenPasses) {
  const int run = this_run();
  EXPECT_NE(run, 1) << "fails on its first run";
}

TEST(FailsTwice, ThenPasses) {
  const int run = this_run();
  EXPECT_GT(run, 2) << "fails on its first two runs";
}

TEST(FailsThenSkips, OnItsRetry) {
  if (this_run() > 1) GTEST_SKIP() << "skips after its first run";
  FAIL() << "fails on its first run";
}

// Its first run leaks, which the sanitizer reports at the program's exit.
TEST(LeaksOnce, ThenPasses) {
  if (this_run() > 1) return;
  char* volatile lost = new char[64];
  lost[0] = 1;
  lost = nullptr;
  FAIL() << "leaks and fails on its first run";
}

}  // namespace

// The copies that starts keep of damaged job files, over many starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/jobs/damaged_job_files.hpp"
#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/startup/storage.hpp"

namespace damaged_job_files_test {

using namespace tavrin;
using namespace tavrin::server;
namespace fs = std::filesystem;

// The copies of job files in the data directory, by name, oldest first.
std::vector<std::string> copies_in(const fs::path& data) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data))
    if (const std::string name = entry.path().filename().string(); name.find(".damaged-") != std::string::npos)
      names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// Thirty starts, each finding jobs.json damaged: each keeps its copy and
// tells it, and the copies stay within their bound, the newest kept; a start
// that drops some says which it kept and which went.
TEST(DamagedJobFiles, ThirtyDamagedStartsKeepTheNewestCopiesOnly) {
  platform::testing::TempDir data;
  auto paths = prepare_data_directory(data.path());
  ASSERT_TRUE(paths);
  std::uint64_t now = 1'700'000'000;
  {
    auto first = load_app_state(*paths, [&] { return now; });
    ASSERT_TRUE(first) << first.error().code;
  }
  std::string said;
  std::vector<std::string> before_last;
  for (int start = 0; start < 30; ++start) {
    now += 60;
    before_last = copies_in(data.path());
    platform::testing::write_file(data / "jobs.json", "[{\"damaged\":" + std::string(100'000, '7'));
    ::testing::internal::CaptureStderr();
    auto started = load_app_state(*paths, [&] { return now; });
    said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << started.error().code;
    ASSERT_EQ(started->damaged_job_files->size(), 1u) << start << ": " << said;
    EXPECT_EQ(started->damaged_job_files->front().code, "JOB_FILE_DAMAGED") << start;
    ASSERT_TRUE(started->damaged_job_files->front().copy) << start;
    const std::vector<std::string> copies = copies_in(data.path());
    EXPECT_LE(copies.size(), DamagedCopyBounds{}.copies) << start;
    EXPECT_EQ(copies.back(), started->damaged_job_files->front().copy->filename().string()) << "the newest is kept";
  }
  const std::vector<std::string> copies = copies_in(data.path());
  ASSERT_EQ(copies.size(), DamagedCopyBounds{}.copies);
  // The last start kept the four newest, its own first, and dropped the oldest it found.
  const std::string kept = copies[3] + "," + copies[2] + "," + copies[1] + "," + copies[0];
  ASSERT_FALSE(before_last.empty());
  EXPECT_NE(said.find("\nJOB_FILE_COPIES kept=" + kept + " dropped=" + before_last.front() + "\n"), std::string::npos)
      << said;
}

// Past the byte bound the oldest copies go, of whatever job file; a copy a
// start makes stays whatever its size.
TEST(DamagedJobFiles, CopiesPastTheByteBoundGoOldestFirst) {
  platform::testing::TempDir data;
  const auto copy_of = [&](const std::string& name, std::size_t bytes) {
    platform::testing::write_file(data / name, std::string(bytes, 'x'));
  };
  copy_of("jobs.journal.3.damaged-20231114T221300Z", 400);
  copy_of("jobs.json.damaged-20231114T221310Z", 400);
  copy_of("jobs.json.damaged-20231114T221310Z-1", 400);
  platform::testing::write_file(data / "jobs.json", std::string(2'000, 'y'));
  const std::vector<JobFileDamage> damage{JobFileDamage{data / "jobs.json", 3, false}};
  ::testing::internal::CaptureStderr();
  const auto told = set_aside_damaged_job_files(data.path(), damage, 1'700'000'000, false, DamagedCopyBounds{4, 2'500});
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(copies_in(data.path()), (std::vector<std::string>{"jobs.json.damaged-20231114T221310Z-1",
                                                              "jobs.json.damaged-20231114T221320Z"}));
  EXPECT_NE(said.find("JOB_FILE_COPIES kept=jobs.json.damaged-20231114T221320Z,jobs.json.damaged-20231114T221310Z-1 "
                      "dropped=jobs.json.damaged-20231114T221310Z,jobs.journal.3.damaged-20231114T221300Z\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(platform::testing::read_file(data / "jobs.json.damaged-20231114T221320Z"), std::string(2'000, 'y'));
}

}  // namespace damaged_job_files_test

// The test harness itself: the suite runners, ctest's retry and the end of
// the test command's log, run as the test command runs them, over the cases
// of tavrin-harness-fixture (whose outcome depends on how often each ran)
// and over Node suites.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test-support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Ran {
  int status = -1;
  std::string output;
};

// An argument of a CMake command, as it is.
std::string cmake_argument(const std::string& text) { return "[==[" + text + "]==]"; }

fs::path new_folder() {
  std::string pattern = (fs::temp_directory_path() / "tavrin-harness-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

class Harness : public ::testing::Test {
 protected:
  Harness() {
    fs::create_directories(runs);
    fs::create_directories(records);
  }
  ~Harness() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // A shell command with the harness's environment: the fixture's run counts
  // here, this test's record, and CI as `ci` says.
  Ran shell(const std::string& command, bool ci, const std::string& asan_options = "") const {
    std::string line = "cd " + quoted(folder.string()) + " && env -u CI TAVRIN_HARNESS_RUNS=" + quoted(runs.string()) +
                       " TAVRIN_TEST_RECORD=" + quoted(record.string()) + (ci ? " CI=true" : "");
    if (!asan_options.empty()) line += " ASAN_OPTIONS=" + quoted(asan_options);
    line += " " + command + " >" + quoted((folder / "output").string()) + " 2>&1 </dev/null";
    const int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(folder / "output")};
  }

  static std::string script(const std::string& name) {
    return (tavrin::test_paths::source_root() / "cmake" / name).string();
  }
  static std::string fixture() { return tavrin::test_paths::built("test-support/tavrin-harness-fixture"); }

  Ran suite(const std::string& name, bool ci, const std::string& asan_options = "") const {
    return shell("bash " + quoted(script("run_gtest_suite.sh")) + " " + quoted(fixture()) + " " + name + " " +
                     quoted(name + ".*"),
                 ci, asan_options);
  }

  fs::path folder = new_folder();
  fs::path runs = folder / "runs";
  fs::path records = folder / "records";
  fs::path record = records / "release";
};

// One suite through its runner: a case gets one lone retry; what the retry
// shows decides the case, but not a skip or a sanitizer report.
TEST_F(Harness, TheSuiteRunnerRetriesACaseAndKeepsWhatTheFirstRunShowed) {
  struct Case {
    const char* suite;
    bool ci;
    const char* asan_options;
    int status;
    std::vector<std::string> recorded;  // lines of the record that must be there
  };
  const std::string leak = "LeaksOnce: the program ended on a sanitizer report";
  const Case cases[] = {
      {"Steady", true, "", 0, {"counts Steady 1 0 0"}},
      {"FailsOnce", true, "", 0, {"retried FailsOnce FailsOnce.ThenPasses: ", "counts FailsOnce 1 0 0"}},
      {"FailsTwice", false, "", 1, {"failure FailsTwice FailsTwice.ThenPasses: ", "counts FailsTwice 0 1 0"}},
      // The retry skips: a skip, which fails under CI=true.
      {"FailsThenSkips", true, "", 1,
       {"failure FailsThenSkips FailsThenSkips.OnItsRetry: skipped under CI=true",
        "skipped FailsThenSkips: FailsThenSkips.OnItsRetry", "counts FailsThenSkips 0 0 1"}},
      {"FailsThenSkips", false, "", 0, {"skipped FailsThenSkips: FailsThenSkips.OnItsRetry", "counts FailsThenSkips 0 0 1"}},
      // The report of the first run stands, though the case passed alone: as
      // the test command runs it (an abort) and with the runtime's defaults.
      {"LeaksOnce", true, "detect_leaks=1:abort_on_error=1", 1,
       {"retried LeaksOnce LeaksOnce.ThenPasses: ", "failure LeaksOnce " + leak, "counts LeaksOnce 1 1 0"}},
      {"LeaksOnce", true, "detect_leaks=1", 1, {"retried LeaksOnce LeaksOnce.ThenPasses: ", "failure LeaksOnce " + leak}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.suite) + (c.ci ? " under CI=true" : "") + " " + c.asan_options);
    fs::remove_all(runs);
    fs::create_directories(runs);
    fs::remove(record);
    const Ran ran = suite(c.suite, c.ci, c.asan_options);
    EXPECT_EQ(ran.status, c.status) << ran.output;
    const std::string recorded = read_file(record);
    const std::vector<std::string> lines = lines_of(recorded);
    for (const std::string& wanted : c.recorded) {
      bool found = false;
      for (const std::string& line : lines) found = found || line.starts_with(wanted);
      EXPECT_TRUE(found) << "no line " << wanted << " in\n" << recorded << "\n" << ran.output;
    }
  }
}

// The start of a failure names the file and line of the check that failed
// and what the check said, on one line.
TEST_F(Harness, ACaseThatPassedOnItsRetryIsRecordedWithItsFirstFailure) {
  ASSERT_EQ(suite("FailsOnce", true).status, 0);
  const std::string recorded = read_file(record);
  const std::string prefix = "retried FailsOnce FailsOnce.ThenPasses: ";
  const auto at = recorded.find(prefix);
  ASSERT_NE(at, std::string::npos) << recorded;
  const std::string text = recorded.substr(at + prefix.size(), recorded.find('\n', at) - at - prefix.size());
  EXPECT_TRUE(text.starts_with("test-support/harness_fixture.cpp:") || text.find("/harness_fixture.cpp:") != std::string::npos)
      << text;
  EXPECT_NE(text.find("Expected: (run) != (1), actual: 1 vs 1 fails on its first run"), std::string::npos) << text;
}

// Node suites: a runner that reports no count, or a count of no test, fails.
TEST_F(Harness, ANodeSuiteThatReportsNoCountFails) {
  std::ofstream(folder / "one.test.mjs") << "import test from 'node:test';\ntest('one', () => {});\n";
  fs::create_directories(folder / "none");
  struct Case {
    const char* name;
    std::string command;
    int status;
    std::string recorded;
  };
  const Case cases[] = {
      {"Counted", "node --test one.test.mjs", 0, "counts Counted 1 0 0\n"},
      {"Silent", "node -e " + quoted("console.log('done')"), 1,
       "failure Silent Silent: the runner reported no count of its tests\ncounts Silent 0 1 0\n"},
      {"Empty", "sh -c " + quoted("cd none && node --test"), 1,
       "failure Empty Empty: the runner ran no test\ncounts Empty 0 1 0\n"},
  };
  for (const Case& c : cases) {
    fs::remove(record);
    const Ran ran = shell("bash " + quoted(script("run_node_test.sh")) + " " + c.name + " " + c.command, true);
    EXPECT_EQ(ran.status, c.status) << c.name << "\n" << ran.output;
    EXPECT_EQ(read_file(record), c.recorded) << c.name << "\n" << ran.output;
  }
}

// ctest with the test command's retry over the runners, then the end of the
// log: what failed, what was skipped, what passed only on a retry (on the
// runner's or on ctest's), and the counts as the last line.
TEST_F(Harness, TheLogNamesEveryTestThatPassedOnlyOnARetry) {
  const std::string run_suite = "bash " + cmake_argument(script("run_gtest_suite.sh")) + " " + cmake_argument(fixture());
  std::string tests;
  for (const std::string name : {"Steady", "FailsOnce", "FailsTwice", "FailsThenSkips"})
    tests += "add_test(" + name + " " + run_suite + " " + name + " " + cmake_argument(name + ".*") + ")\n";
  tests += "add_test(Silent bash " + cmake_argument(script("run_node_test.sh")) + " Silent node -e " +
           cmake_argument("console.log(1)") + ")\n";
  std::ofstream(folder / "CTestTestfile.cmake") << tests;

  const Ran tested =
      shell("sh -c " + quoted("ctest --output-on-failure --repeat until-pass:2 -j 2 >records/release.log"), true);
  EXPECT_NE(tested.status, 0) << tested.output;
  const Ran summary = shell("bash " + quoted(script("test_summary.sh")) + " records", true);
  EXPECT_EQ(summary.status, 0) << summary.output;
  const std::vector<std::string> lines = lines_of(summary.output);
  ASSERT_FALSE(lines.empty());
  // Steady, FailsOnce and FailsTwice passed, FailsThenSkips skipped on its
  // last run, Silent counted no test.
  EXPECT_EQ(lines.back(), "tests: 3 passed, 1 failed, 1 skipped") << summary.output;

  std::vector<std::string> retried;
  std::vector<std::string> failed;
  for (const std::string& line : lines) {
    if (line.starts_with("Passed on a retry: ")) retried.push_back(line.substr(0, line.find(": ", 19)));
    if (line.starts_with("--- FAILED ")) failed.push_back(line);
  }
  const std::vector<std::string> expected_retried{"Passed on a retry: FailsOnce.ThenPasses",
                                                  "Passed on a retry: FailsTwice.ThenPasses"};
  EXPECT_EQ(retried, expected_retried) << summary.output;
  const std::vector<std::string> expected_failed{"--- FAILED FailsThenSkips", "--- FAILED Silent"};
  EXPECT_EQ(failed, expected_failed) << summary.output;
  EXPECT_NE(summary.output.find("Passed on a retry: FailsTwice.ThenPasses: "), std::string::npos);
  EXPECT_NE(summary.output.find("fails on its first two runs"), std::string::npos) << summary.output;
  // The list stands just before the counts.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("Passed on a retry: ")) << summary.output;
}

}  // namespace

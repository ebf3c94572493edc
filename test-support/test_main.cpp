// The main of every test program. Beside gtest's own output it writes what the
// run did to the file TAVRIN_TEST_RESULT names, when it is set: a line
// "counts PASSED FAILED SKIPPED", then "skipped NAME" and "failed NAME" lines.
// The suite runner reads it with shell builtins alone: on this machine each
// process a test entry starts costs more than a small suite itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class ResultFile : public testing::EmptyTestEventListener {
 public:
  explicit ResultFile(std::string path) : path_(std::move(path)) {}

  void OnTestProgramEnd(const testing::UnitTest& unit) override {
    int passed = 0;
    std::vector<std::string> skipped;
    std::vector<std::string> failed;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
      const testing::TestSuite& suite = *unit.GetTestSuite(s);
      for (int t = 0; t < suite.total_test_count(); ++t) {
        const testing::TestInfo& test = *suite.GetTestInfo(t);
        if (!test.should_run()) continue;
        const std::string name = std::string(suite.name()) + "." + test.name();
        if (test.result()->Failed()) {
          failed.push_back(name);
        } else if (test.result()->Skipped()) {
          skipped.push_back(name);
        } else {
          ++passed;
        }
      }
    }
    // A failure of the whole program (an environment's set-up or tear-down)
    // names no case; the runner sees it in the exit status.
    std::FILE* file = std::fopen(path_.c_str(), "w");
    if (!file) return;
    std::fprintf(file, "counts %d %zu %zu\n", passed, failed.size(), skipped.size());
    for (const auto& name : skipped) std::fprintf(file, "skipped %s\n", name.c_str());
    for (const auto& name : failed) std::fprintf(file, "failed %s\n", name.c_str());
    std::fclose(file);
  }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (const char* path = std::getenv("TAVRIN_TEST_RESULT"); path && *path) {
    testing::UnitTest::GetInstance()->listeners().Append(new ResultFile(path));
    // A copy of this program that a case starts writes no result over ours.
    ::unsetenv("TAVRIN_TEST_RESULT");
  }
  return RUN_ALL_TESTS();
}

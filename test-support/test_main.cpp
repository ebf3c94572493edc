// The main of every test program. Beside gtest's own output it writes what the
// run did to the file TAVRIN_TEST_RESULT names, when it is set: a line
// "counts PASSED FAILED SKIPPED", then "skipped NAME" lines and "failed NAME
// TEXT" lines, TEXT the start of the case's first failure on one line. A
// sanitizer report that ends the program, at exit too, adds a line
// "sanitizer-report". The suite runner reads it with shell builtins alone: on
// this machine each process a test entry starts costs more than a small suite.
// Run as another account than root, the cases that a program names as needing
// root are left out, each counted, listed and said to be skipped, with why.
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// test-support/process_world.cpp, in a test program that links it.
extern "C" int tavrin_test_enter_process_world() __attribute__((weak));

// In a test program whose cases need root where they are named (as the
// updater's do): "REASON\nPATTERN:PATTERN...", gtest patterns.
extern "C" const char* tavrin_test_root_cases() __attribute__((weak));

// The sanitizers' runtime defines it; a build without them leaves it null.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

constexpr std::size_t failure_text_bytes = 200;

char result_path[4096];
pid_t result_owner = 0;
// The cases left out as needing root.
std::vector<std::string> left_to_root;

std::vector<std::string> patterns_of(const std::string& list) {
  std::vector<std::string> patterns;
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t end = std::min(list.find(':', at), list.size());
    if (end > at) patterns.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return patterns;
}

bool matches_any(const std::string& name, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns)
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
  return false;
}

// As another account: the root cases that the run's filter takes are left
// out of it, and said.
void leave_out_root_cases() {
  if (tavrin_test_root_cases == nullptr || ::geteuid() == 0) return;
  const std::string named = tavrin_test_root_cases();
  const std::size_t newline = std::min(named.find('\n'), named.size());
  const std::string reason = named.substr(0, newline);
  const std::string root_list = named.substr(std::min(newline + 1, named.size()));
  const std::vector<std::string> root = patterns_of(root_list);
  std::string filter = GTEST_FLAG_GET(filter);
  const std::size_t minus = filter.find('-');
  std::vector<std::string> taken = patterns_of(filter.substr(0, minus));
  if (taken.empty()) taken.push_back("*");
  const std::vector<std::string> dropped = minus == std::string::npos ? std::vector<std::string>{}
                                                                       : patterns_of(filter.substr(minus + 1));
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const std::string name = std::string(suite.name()) + "." + suite.GetTestInfo(t)->name();
      if (matches_any(name, taken) && !matches_any(name, dropped) && matches_any(name, root)) {
        left_to_root.push_back(name);
        std::printf("[  SKIPPED ] %s: needs root (%s)\n", name.c_str(), reason.c_str());
      }
    }
  }
  if (left_to_root.empty()) return;
  GTEST_FLAG_SET(filter, filter + (minus == std::string::npos ? "-" : ":") + root_list);
}

// Called by the sanitizer runtime before it ends the process. Only this
// process's own reports count: a forked child (a death test) has its own end.
void note_sanitizer_report() {
  if (::getpid() != result_owner) return;
  const int file = ::open(result_path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (file < 0) return;
  constexpr char line[] = "sanitizer-report\n";
  (void)!::write(file, line, sizeof line - 1);
  ::close(file);
}

// "FILE:LINE: SUMMARY", white space run together, cut to a line's worth.
std::string failure_text(const testing::TestPartResult& part) {
  std::string text;
  if (part.file_name() != nullptr) {
    text = part.file_name();
    if (part.line_number() >= 0) text += ":" + std::to_string(part.line_number());
    text += ": ";
  }
  bool space = false;
  for (const char* at = part.summary(); at != nullptr && *at != '\0'; ++at) {
    const bool blank = *at == ' ' || *at == '\t' || *at == '\n' || *at == '\r';
    if (blank) {
      space = !text.empty() && text.back() != ' ';
      continue;
    }
    if (space) text += ' ';
    space = false;
    text += *at;
  }
  if (text.size() > failure_text_bytes) {
    std::size_t end = failure_text_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    text += "...";
  }
  return text;
}

std::string first_failure(const testing::TestResult& result) {
  for (int i = 0; i < result.total_part_count(); ++i)
    if (result.GetTestPartResult(i).failed()) return failure_text(result.GetTestPartResult(i));
  return "failed";
}

class ResultFile : public testing::EmptyTestEventListener {
 public:
  void OnTestProgramEnd(const testing::UnitTest& unit) override {
    int passed = 0;
    std::vector<std::string> skipped = left_to_root;
    std::vector<std::string> failed;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
      const testing::TestSuite& suite = *unit.GetTestSuite(s);
      for (int t = 0; t < suite.total_test_count(); ++t) {
        const testing::TestInfo& test = *suite.GetTestInfo(t);
        if (!test.should_run()) continue;
        const std::string name = std::string(suite.name()) + "." + test.name();
        if (test.result()->Failed()) {
          failed.push_back(name + " " + first_failure(*test.result()));
        } else if (test.result()->Skipped()) {
          skipped.push_back(name);
        } else {
          ++passed;
        }
      }
    }
    // A failure of the whole program (an environment's set-up or tear-down)
    // names no case; the runner sees it in the exit status.
    std::FILE* file = std::fopen(result_path, "w");
    if (!file) return;
    std::fprintf(file, "counts %d %zu %zu\n", passed, failed.size(), skipped.size());
    for (const auto& name : skipped) std::fprintf(file, "skipped %s\n", name.c_str());
    for (const auto& line : failed) std::fprintf(file, "failed %s\n", line.c_str());
    std::fclose(file);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (tavrin_test_enter_process_world != nullptr) {
    if (const int status = tavrin_test_enter_process_world(); status >= 0) return status;
  }
  testing::InitGoogleTest(&argc, argv);
  leave_out_root_cases();
  if (const char* path = std::getenv("TAVRIN_TEST_RESULT"); path && *path && std::strlen(path) < sizeof result_path) {
    std::strcpy(result_path, path);
    result_owner = ::getpid();
    testing::UnitTest::GetInstance()->listeners().Append(new ResultFile);
    if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(note_sanitizer_report);
    // A copy of this program that a case starts writes no result over ours.
    ::unsetenv("TAVRIN_TEST_RESULT");
  }
  return RUN_ALL_TESTS();
}

/*
 * Checks how GPU data is read from `nvidia-smi`: parsing its CSV output, running the tool under
 * limits, and finding it on a search path. The parsing tests use text made by `gpu_line`, which
 * follows the field order of the query. The tool tests write a small script in place of the real
 * program and hand its path to the query through a locator function. Across them one rule returns:
 * an unusable figure is left out of its record, while a malformed line or a failed run gives no
 * data at all.
 */
#include "ai-platform/nvidia_smi.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "ai-platform/tests/platform_test_support.hpp"

namespace tavrin::platform {
namespace {

using namespace testing;

// The tool is asked for figures without units and gives memory in MiB, so 24564 becomes 24564 *
// 1048576 = 25757220864 bytes.
constexpr std::uint64_t mib = 1'048'576;

// Returns the six fields without a line feed, so callers choose the line ending themselves.
// Figures are passed as text to allow values such as `[N/A]`.
std::string gpu_line(std::string_view uuid, std::string_view total, std::string_view used, std::string_view load,
                     std::string_view bus = "00000000:01:00.0") {
  return std::string(uuid) + ", NVIDIA GeForce RTX 4090, " + std::string(total) + ", " + std::string(used) + ", " +
         std::string(load) + ", " + std::string(bus);
}

// Ids and bus numbers both differ from GPU to GPU, so a refusal of the 65th can only come from the
// count. The bus number is hexadecimal: GPU 10 gets `0000:0a:00.0`.
std::string many_gpus(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += gpu_line("GPU-" + std::to_string(i), "8192", "0", "0", fmt::format("0000:{:02x}:00.0", i)) + "\n";
  return text;
}

// ---------------------------------------------------------------- parsing

TEST(NvidiaSmiCsv, TheToolsLineBecomesARecord) {
  const auto records =
      parse_nvidia_smi_csv("GPU-5e8f0a2c-77aa-4d1e-9b0e-0123456789ab, NVIDIA GeForce RTX 4090, 24564, 1234, 7, 00000000:01:00.0\n");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  // The comparison covers the whole record, including the order of keys and the fields this source
  // leaves null. The name keeps the space that follows the comma, while numbers are read without
  // theirs.
  EXPECT_EQ(json::to_compact(records->front()),
            R"({"id":"GPU-5e8f0a2c-77aa-4d1e-9b0e-0123456789ab","kind":"gpu","name":" NVIDIA GeForce RTX 4090",)"
            R"("vendor":"NVIDIA","memory_bytes":25757220864,"used_memory_bytes":1293942784,"shared_memory_bytes":null,)"
            R"("integrated":null,"used_shared_memory_bytes":null,"committed_memory_bytes":null,)"
            R"("shared_committed_memory_bytes":null,"memory_measurement":"driver_used","metrics_scope":"machine",)"
            R"("partial_clients":[],"utilization_percent":7.0,"source":"nvidia-smi","engine_support":"unverified"})");
}

// `PrintTo` makes GoogleTest show the case name in place of the raw bytes of the struct. An empty
// optional means that the figure must be absent, which is not the same as zero.
struct FigureCase {
  std::string name;
  friend void PrintTo(const FigureCase& c, std::ostream* out) { *out << c.name; }
  std::string line;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::uint64_t> used_memory_bytes;
  std::optional<double> utilization_percent;
};

class NvidiaSmiFigures : public ::testing::TestWithParam<FigureCase> {};

TEST_P(NvidiaSmiFigures, OutOfRangeFiguresAreAbsentButTheGpuStays) {
  const auto& c = GetParam();
  const auto records = parse_nvidia_smi_csv(c.line);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().memory_bytes, c.memory_bytes);
  EXPECT_EQ(records->front().used_memory_bytes, c.used_memory_bytes);
  EXPECT_EQ(records->front().utilization_percent, c.utilization_percent);
}

// Used memory needs a valid total: with a total of 0, or one at the excluded limit of 1048576 MiB,
// both are absent. Used may equal the total but not pass it, so 100 of 100 stays and 101 of 100 is
// dropped. Fractions count, so 0.5 MiB gives 524288 bytes. Load must lie between 0 and 100, and a
// leading plus sign or blanks around a number are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, NvidiaSmiFigures,
    ::testing::Values(
        FigureCase{"unreadable_used", gpu_line("GPU-1", "24564", "[N/A]", "7"), 24564 * mib, std::nullopt, 7.0},
        FigureCase{"unreadable_everything", gpu_line("GPU-1", "[N/A]", "[N/A]", "[Not Supported]"), std::nullopt,
                   std::nullopt, std::nullopt},
        FigureCase{"zero_total_hides_used", gpu_line("GPU-1", "0", "0", "0"), std::nullopt, std::nullopt, 0.0},
        FigureCase{"total_at_the_limit", gpu_line("GPU-1", "1048576", "1", "1"), std::nullopt, std::nullopt, 1.0},
        FigureCase{"fractions_truncate", gpu_line("GPU-1", "0.5", "0.25", "99.5"), mib / 2, mib / 4, 99.5},
        FigureCase{"used_above_total", gpu_line("GPU-1", "100", "101", "1"), 100 * mib, std::nullopt, 1.0},
        FigureCase{"used_equal_to_total", gpu_line("GPU-1", "100", "100", "1"), 100 * mib, 100 * mib, 1.0},
        FigureCase{"negative_used", gpu_line("GPU-1", "100", "-1", "1"), 100 * mib, std::nullopt, 1.0},
        FigureCase{"load_above_100", gpu_line("GPU-1", "100", "1", "100.5"), 100 * mib, mib, std::nullopt},
        FigureCase{"load_negative", gpu_line("GPU-1", "100", "1", "-0.5"), 100 * mib, mib, std::nullopt},
        FigureCase{"infinite_load", gpu_line("GPU-1", "100", "1", "inf"), 100 * mib, mib, std::nullopt},
        FigureCase{"signed_and_spaced", "GPU-1,n,\t+64 , 32 ,100,0000:01:00.0", 64 * mib, 32 * mib, 100.0}),
    [](const auto& info) { return info.param.name; });

struct OutputCase {
  std::string name;
  friend void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.name; }
  std::string text;
  std::size_t records;  // 0: the output gives nothing
};

class NvidiaSmiOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(NvidiaSmiOutput, OneBadLineVoidsTheWholeOutput) {
  const auto& c = GetParam();
  const auto records = parse_nvidia_smi_csv(c.text);
  // Zero stands for an empty result, not for a list without entries.
  if (c.records == 0) {
    EXPECT_FALSE(records) << records->size();
  } else {
    ASSERT_TRUE(records);
    EXPECT_EQ(records->size(), c.records);
  }
}

// The limits are tested on both sides: an id of 4 + 96 = 100 bytes passes and 101 does not, 64
// GPUs pass and 65 void the output. Lines holding only blanks are skipped, but output with nothing
// else gives no data. The id must begin the line with `GPU-` in upper case.
INSTANTIATE_TEST_SUITE_P(
    Cases, NvidiaSmiOutput,
    ::testing::Values(
        OutputCase{"blank_lines_and_crlf_between_gpus",
                   gpu_line("GPU-1", "8", "1", "1") + "\r\n \t\r\n\n" + gpu_line("GPU-2", "8", "1", "1") + "\r\n", 2},
        OutputCase{"five_fields", "GPU-1, name, 8, 1, 1\n", 0},
        OutputCase{"seven_fields", gpu_line("GPU-1", "8", "1", "1") + ", extra\n", 0},
        OutputCase{"bad_line_after_a_good_one", gpu_line("GPU-1", "8", "1", "1") + "\nNo devices were found\n", 0},
        OutputCase{"lower_case_prefix", gpu_line("gpu-1", "8", "1", "1"), 0},
        OutputCase{"leading_space_before_uuid", " " + gpu_line("GPU-1", "8", "1", "1"), 0},
        OutputCase{"prefix_alone_is_enough", gpu_line("GPU-", "8", "1", "1"), 1},
        OutputCase{"uuid_of_100_bytes", gpu_line("GPU-" + std::string(96, 'a'), "8", "1", "1"), 1},
        OutputCase{"uuid_of_101_bytes", gpu_line("GPU-" + std::string(97, 'a'), "8", "1", "1"), 0},
        OutputCase{"empty_name", "GPU-1,,8,1,1,0000:01:00.0", 0},
        OutputCase{"sixty_four_gpus", many_gpus(64), 64},
        OutputCase{"sixty_five_gpus", many_gpus(65), 0},
        OutputCase{"nothing", "", 0},
        OutputCase{"only_blank_lines", "\n \n\r\n", 0}),
    [](const auto& info) { return info.param.name; });

// Bus ids are trimmed, put in lower case and given an eight-digit domain, so ` 0000:0A:00.0 `
// becomes `00000000:0a:00.0`. GPU-2 is left out because its used memory is unknown, and GPU-3
// because its bus cannot be read. GPU-4 is full and stays, with 0 bytes free.
TEST(NvidiaFreeMemory, FreeBytesByNormalizedBusId) {
  const std::string text = gpu_line("GPU-1", "24564", "1234", "7", "00000000:01:00.0") + "\n\n" +
                           gpu_line("GPU-2", "8192", "[N/A]", "0", "0000:02:00.0") + "\n" +
                           gpu_line("GPU-3", "8192", "192", "0", "not-a-bus") + "\n" +
                           gpu_line("GPU-4", "8192", "8192", "0", " 0000:0A:00.0 ") + "\n";
  const std::map<std::string, std::uint64_t> expected{{"00000000:01:00.0", (24564 - 1234) * mib},
                                                      {"00000000:0a:00.0", 0}};
  EXPECT_EQ(free_memory_by_bus(text), expected);
}

// The two spellings differ only until they are normalized. Neither GPU's figure is chosen over the
// other, as the bus no longer tells which one is meant.
TEST(NvidiaFreeMemory, OneBusNamedTwiceGivesNothing) {
  const std::string text = gpu_line("GPU-1", "8192", "0", "0", "0000:01:00.0") + "\n" +
                           gpu_line("GPU-2", "8192", "0", "0", "00000000:01:00.0") + "\n";
  EXPECT_TRUE(free_memory_by_bus(text).empty());
  EXPECT_TRUE(free_memory_by_bus("GPU-1, name, 8\n").empty());
}

// ---------------------------------------------------------------- the tool

class NvidiaSmiTool : public ::testing::Test {
 protected:
  fs::path tool(const std::string& body) { return write_script(dir_ / "bin" / "nvidia-smi", body); }
  // A tool that writes `text` through a pipe shrunk to one page.
  fs::path copying_tool(const std::string& text) {
    // The text goes through a file, so it needs no shell quoting. `exec` then replaces the shell,
    // and the process being run is the copying program itself.
    write_file(dir_ / "output", text);
    return tool("exec \"" + test_child_program().string() + "\" copy \"" + (dir_ / "output").string() + "\"\n");
  }
  // The locator returns its path whether or not a file is there, which the test of a missing tool
  // relies on. The path is captured by value, so the function does not depend on the argument's
  // lifetime.
  NvidiaSmiLocator at(const fs::path& path) {
    return [path] { return std::optional(path); };
  }
  TempDir dir_;
};

TEST_F(NvidiaSmiTool, RunsTheQueryAndReturnsItsOutput) {
  // Five variables are set here, but the tool may see only `PATH` and `LD_LIBRARY_PATH`; the set
  // comparison below fails if another one gets through.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv library("LD_LIBRARY_PATH", "/usr/lib/nvidia");
  ScopedEnv temp("TEMP", "/tmp");
  ScopedEnv cuda("CUDA_VISIBLE_DEVICES", "0");
  ScopedEnv windows("SystemRoot", "C:\\Windows");
  const std::string line = gpu_line("GPU-1", "8192", "1024", "5") + "\n";
  // The script records its arguments one per line and its environment in files, then prints the
  // GPU line. The line's own feed is cut off and written as an escape, so it does not break the
  // quoted string.
  const auto program = tool("printf '%s\\n' \"$@\" > \"" + (dir_ / "args").string() + "\"\n/usr/bin/env > \"" +
                            (dir_ / "env").string() + "\"\nprintf '" + line.substr(0, line.size() - 1) + "\\n'\n");
  EXPECT_EQ(query_nvidia_smi(at(program)), line);
  EXPECT_EQ(read_file(dir_ / "args"),
            "--query-gpu=uuid,name,memory.total,memory.used,utilization.gpu,pci.bus_id\n--format=csv,noheader,nounits\n");
  std::istringstream env(read_file(dir_ / "env"));
  std::set<std::string> names;
  for (std::string entry; std::getline(env, entry);) names.insert(entry.substr(0, entry.find('=')));
  names.erase("PWD");  // the shell running the script sets it
  EXPECT_EQ(names, (std::set<std::string>{"PATH", "LD_LIBRARY_PATH"}));
  // This runs the tool a second time through the free-memory path: 8192 - 1024 = 7168 MiB.
  EXPECT_EQ(nvidia_free_memory_by_bus(at(program)),
            (std::map<std::string, std::uint64_t>{{"00000000:01:00.0", 7168 * mib}}));
}

TEST_F(NvidiaSmiTool, OutputIsDrainedWhileTheToolRuns) {
  // The tool shrinks its pipe to one page and writes far more than that: a
  // reader that waits for the exit first would let it stall into the limit.
  std::string text;
  // Each line is about 935 bytes, so 64 of them come to nearly 60,000: many pages, yet under the
  // output limit. All share one bus, which the parser accepts; only the free-memory map refuses
  // duplicates.
  for (int i = 0; i < 64; ++i)
    text += "GPU-" + std::to_string(i) + ", " + std::string(900, 'n') + ", 8192, 1, 1, 0000:01:00.0\n";
  ASSERT_GT(text.size(), 4096u * 8);
  ASSERT_LE(text.size(), nvidia_smi_output_limit);
  const auto output = query_nvidia_smi(at(copying_tool(text)));
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, text);
  const auto records = parse_nvidia_smi_csv(*output);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 64u);
}

// One byte past the limit gives no data rather than a shortened text, since a cut could fall
// inside a line. The output here is no CSV, which shows that the query does not parse what it
// returns.
TEST_F(NvidiaSmiTool, SizeLimitIsExactly64KiB) {
  const auto limit = query_nvidia_smi(at(copying_tool(std::string(nvidia_smi_output_limit, 'a'))));
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->size(), nvidia_smi_output_limit);
  EXPECT_FALSE(query_nvidia_smi(at(copying_tool(std::string(nvidia_smi_output_limit + 1, 'a')))));
}

struct ToolFailure {
  std::string name;
  friend void PrintTo(const ToolFailure& c, std::ostream* out) { *out << c.name; }
  std::string body;
};

// Adds the parameter to the existing fixture, so these cases can use `tool()` and `at()` as the
// plain tests do.
class NvidiaSmiToolFailure : public NvidiaSmiTool, public ::testing::WithParamInterface<ToolFailure> {};

TEST_P(NvidiaSmiToolFailure, GivesNoData) {
  const std::string body = GetParam().body;
  // The body `flood` is a keyword: the path of the child program is filled in here, when the test
  // runs. Other bodies are used as the script unchanged.
  const std::string script =
      body == "flood" ? "exec \"" + test_child_program().string() + "\" flood\n" : body;
  EXPECT_FALSE(query_nvidia_smi(at(tool(script))));
}

// The first two cases print a valid GPU line before they fail, so the way the tool ended must void
// output that would otherwise parse. `\377` makes printf emit byte 255, which cannot occur in
// UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, NvidiaSmiToolFailure,
    ::testing::Values(ToolFailure{"non_zero_exit", "echo 'GPU-1, n, 8, 1, 1, 0000:01:00.0'\nexit 9\n"},
                      ToolFailure{"killed", "echo 'GPU-1, n, 8, 1, 1, 0000:01:00.0'\nkill -KILL $$\n"},
                      ToolFailure{"not_utf8", "printf 'GPU-1, \\377, 8, 1, 1, 0000:01:00.0\\n'\n"},
                      ToolFailure{"endless_output", "flood"},
                      ToolFailure{"over_the_time_limit", "exec /usr/bin/sleep 30\n"}),
    [](const auto& info) { return info.param.name; });

// Two ways to be missing: the locator finds nothing, or it names a file that was never written.
// Neither throws, and the map is empty in the second case.
TEST_F(NvidiaSmiTool, MissingToolGivesNoData) {
  EXPECT_FALSE(query_nvidia_smi([] { return std::optional<fs::path>(); }));
  EXPECT_FALSE(query_nvidia_smi(at(dir_ / "bin" / "nvidia-smi")));
  EXPECT_TRUE(nvidia_free_memory_by_bus(at(dir_ / "bin" / "nvidia-smi")).empty());
}

TEST_F(NvidiaSmiTool, AProcessLeftHoldingThePipeIsNotWaitedForAndDoesNotOutliveTheCall) {
  const std::string line = gpu_line("GPU-1", "8", "1", "1");
  // The background `sleep` inherits the script's standard output, so the pipe stays open after the
  // script exits. A reader that waited for end of file would hang for 300 seconds. The script
  // writes the process id before it exits, so the file is complete when the query returns.
  const auto program = tool("/usr/bin/sleep 300 &\necho $! > \"" + (dir_ / "left.pid").string() + "\"\necho '" +
                            line + "'\nexit 0\n");
  EXPECT_EQ(query_nvidia_smi(at(program)), line + "\n");
  const pid_t left = std::stoi(read_file(dir_ / "left.pid"));
  EXPECT_TRUE(ends(left));
}

struct SearchCase {
  std::string name;
  friend void PrintTo(const SearchCase& c, std::ostream* out) { *out << c.name; }
  std::string search_path;  // "$" stands for the temporary folder
  std::optional<std::string> found;
};

class NvidiaSmiSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(NvidiaSmiSearch, OnlyAbsoluteFoldersAndExecutableFilesCount) {
  TempDir dir;
  // Two decoys carry the right name: a file without execute permission and a folder. `tools` and
  // `other` hold real candidates, so swapping them in the search path shows that the first match
  // wins.
  write_file(dir / "plain" / "nvidia-smi", "");  // not executable
  fs::create_directories(dir / "folder" / "nvidia-smi");
  write_script(dir / "tools" / "nvidia-smi", "");
  write_script(dir / "other" / "nvidia-smi", "");
  std::string search_path = GetParam().search_path;
  // Replaces one `$` at a time until none is left, as the folder's path is known only at run time.
  for (std::size_t at; (at = search_path.find('$')) != std::string::npos;) search_path.replace(at, 1, dir.path().string());
  const auto found = find_on_search_path("nvidia-smi", search_path);
  if (GetParam().found)
    EXPECT_EQ(found, dir / *GetParam().found / "nvidia-smi");
  else
    EXPECT_FALSE(found) << *found;
}

INSTANTIATE_TEST_SUITE_P(Cases, NvidiaSmiSearch,
                         ::testing::Values(SearchCase{"first_executable", "$/plain:$/folder:$/tools:$/other", "tools"},
                                           SearchCase{"order_counts", "$/other:$/tools", "other"},
                                           SearchCase{"none", "$/plain:$/folder", std::nullopt},
                                           SearchCase{"empty", "", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

TEST(NvidiaSmiSearch, RelativeAndEmptyEntriesAreNeverSearched) {
  TempDir dir;
  write_script(dir / "nvidia-smi", "");
  const auto previous = fs::current_path();
  // The working folder now holds an executable of that name, so searching `.`, `./` or the empty
  // entry before the first colon would find it. The working folder belongs to the whole process,
  // so it is restored before the check.
  fs::current_path(dir.path());
  const auto found = find_on_search_path("nvidia-smi", ":.:./:bin");
  fs::current_path(previous);
  EXPECT_FALSE(found);
}

}  // namespace
}  // namespace tavrin::platform

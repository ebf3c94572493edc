/*
 * Feeds the inventory from a proc tree in a temporary folder, a fake adapter source, a scripted
 * nvidia-smi and clocks moved by hand, and checks the JSON snapshot that comes out. The fixture's
 * constructor describes a complete machine, and a test changes only what it is about before it
 * takes a snapshot. The tool and the clocks are read through lambdas, so changing them also
 * reaches an inventory that already exists. The last part calls the free function on the real
 * machine and compares its answer with other system interfaces.
 */
#include "ai-platform/hardware_inventory.hpp"

#include <gtest/gtest.h>

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <set>
#include <thread>

#include "ai-platform/tests/platform_test_support.hpp"

namespace tavrin::platform {
namespace {

using namespace testing;

// Hands out whatever the test put in discovery and counts the calls, which tells a fresh
// measurement from a reused one.
class FakeAdapters final : public AdapterSource {
 public:
  AdapterDiscovery enumerate_dxcore_adapters() override {
    ++calls;
    return discovery;
  }
  AdapterDiscovery discovery;
  int calls = 0;
};

// Four processor blocks but only two different pairs of physical id and core id, (0, 0) and (0,
// 1), so 4 threads on 2 cores.
const char* four_threads_two_cores =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-1185G7 @ 3.00GHz\n"
    "physical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 1\nmodel name\t: Intel(R) Core(TM) i7-1185G7 @ 3.00GHz\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 2\nmodel name\t: Intel(R) Core(TM) i7-1185G7 @ 3.00GHz\nphysical id\t: 0\ncore id\t\t: 1\n\n"
    "processor\t: 3\nmodel name\t: Intel(R) Core(TM) i7-1185G7 @ 3.00GHz\nphysical id\t: 0\ncore id\t\t: 1\n\n";

// The architecture depends on the machine that runs the test, so the expected text asks the kernel
// for it.
std::string machine() {
  utsname names{};
  ::uname(&names);
  return names.machine;
}

// The 1024 bytes of shared memory mark a record as coming from the adapter list; a later test
// looks for them.
AcceleratorRecord adapter(std::string id, AcceleratorKind kind, std::optional<std::string> vendor) {
  auto record = new_accelerator_record(std::move(id), kind, "adapter", "dxcore");
  record.vendor = std::move(vendor);
  record.shared_memory_bytes = 1024;
  return record;
}

class HardwareInventoryTest : public ::testing::Test {
 protected:
  // The figures are chosen to be followed by hand: 16384000 kB * 1024 = 16777216000 bytes in
  // total, 8192000 kB * 1024 = 8388608000 available. The cpu line adds up to 1000 ticks, 800 of
  // them idle, and is the baseline for later load figures.
  HardwareInventoryTest() {
    write_proc("meminfo", "MemTotal:       16384000 kB\nMemFree:          100000 kB\nMemAvailable:    8192000 kB\n");
    write_proc("cpuinfo", four_threads_two_cores);
    write_proc("stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
    write_proc("sys/kernel/hostname", "workstation\n");
    adapters_->discovery.gpu_complete = true;
  }

  void write_proc(const std::string& name, const std::string& text) { write_file(dir_ / "proc" / name, text); }

  // The lambdas capture this, so an inventory must not outlive the fixture.
  HardwareInventory make_inventory() {
    InventorySources sources;
    sources.proc_root = dir_ / "proc";
    sources.adapters = adapters_;
    sources.nvidia_smi = [this] { return tool_; };
    sources.monotonic_now = [this] { return monotonic_; };
    sources.wall_now = [this] { return wall_; };
    return HardwareInventory(std::move(sources));
  }

  // The text becomes the format of a shell printf in single quotes. Callers write \\n so that
  // printf makes the line break, and the text must hold no single quote and no stray percent sign.
  void use_tool(const std::string& output) {
    tool_ = write_script(dir_ / "bin" / "nvidia-smi", "printf '" + output + "'\n");
  }

  // Both clocks move together, as in real time: the monotonic one decides about reuse, the wall
  // clock gives sampled_at.
  void advance(std::chrono::milliseconds by) {
    monotonic_ += by;
    wall_ += by;
  }

  TempDir dir_;
  std::shared_ptr<FakeAdapters> adapters_ = std::make_shared<FakeAdapters>();
  // Without a value there is no nvidia-smi on the simulated machine.
  std::optional<fs::path> tool_;
  // Starting hours above zero leaves room for a test to turn the clock back.
  std::chrono::steady_clock::time_point monotonic_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::from_time_t(1'700'000'000);
};

TEST_F(HardwareInventoryTest, DocumentHasEveryMemberInOrder) {
  auto inventory = make_inventory();
  // Comparing the compact text fixes the order of the members as well as their values. Used memory
  // is the total less the available part, 16777216000 - 8388608000.
  EXPECT_EQ(json::write_compact(inventory.collect_hardware_snapshot()),
            R"({"os":"linux","architecture":")" + machine() +
                R"(","host":"workstation","cpu":"Intel(R) Core(TM) i7-1185G7 @ 3.00GHz","threads":4,)"
                R"("physical_cores":2,"cpu_usage_percent":null,"memory_bytes":16777216000,)"
                R"("available_memory_bytes":8388608000,"used_memory_bytes":8388608000,"accelerators":[],)"
                R"("discovery":{"gpu":"complete","npu":"unavailable"},"sampled_at":1700000000,)"
                R"("backends":[{"id":"cpu","available":true}],"gpu_qualification":"requires_engine_test"})");
}

TEST_F(HardwareInventoryTest, MeasurementsAreSharedForTwoSecondsAndTheLoadCoversTheTimeBetween) {
  using std::chrono::milliseconds;
  // One inventory serves the whole test, because it carries the last snapshot and the last tick
  // counts from call to call.
  auto inventory = make_inventory();
  const json::Value first = inventory.collect_hardware_snapshot();
  EXPECT_TRUE(first.at("cpu_usage_percent").is_null()) << "no baseline old enough on the first call";

  // 1999 ms is the last millisecond inside the window. The new stat file is already in place, so
  // an equal snapshot shows that it was not read.
  advance(milliseconds(1999));
  write_proc("stat", "cpu  125 0 100 875 0 0 0 0 0 0\n");
  EXPECT_EQ(inventory.collect_hardware_snapshot(), first) << "inside the reuse window, sampled_at included";
  EXPECT_EQ(adapters_->calls, 1);

  // At exactly 2000 ms the window is over. The ticks went from 1000 to 1100 and the idle ones from
  // 800 to 875, so 25 of 100 were busy.
  advance(milliseconds(1));
  const json::Value second = inventory.collect_hardware_snapshot();
  EXPECT_EQ(adapters_->calls, 2);
  EXPECT_EQ(second.at("sampled_at"), 1'700'000'002);
  EXPECT_EQ(second.at("cpu_usage_percent"), 25.0) << "25 of 100 ticks busy";

  // The clock going back counts as inside the window.
  monotonic_ -= milliseconds(5000);
  // Only the monotonic clock was turned back. It is restored afterwards so that the next step
  // counts from the second measurement.
  EXPECT_EQ(inventory.collect_hardware_snapshot(), second);
  monotonic_ += milliseconds(5000);

  // Waiting time (idle and I/O wait) is not load; a 32-bit figure, widened.
  advance(milliseconds(2000));
  write_proc("stat", "cpu  126 0 100 876 1 0 0 0 0 0\n");
  const json::Value third = inventory.collect_hardware_snapshot();
  // One tick each went to user, idle and I/O wait, so 1 of 3 was busy. The expected value takes
  // the same way through float, since 100.0 / 3.0 as a double would differ in its last digits.
  EXPECT_EQ(third.at("cpu_usage_percent"), static_cast<double>(static_cast<float>(100.0 / 3.0)));

  // No tick passed since the last reading: there is no figure.
  advance(milliseconds(2000));
  // The stat file was not touched, so the tick difference is 0 and a percentage would divide by
  // zero; the answer is null.
  EXPECT_TRUE(inventory.collect_hardware_snapshot().at("cpu_usage_percent").is_null());
}

// Without a meminfo text the file is taken away; total and available are the expected figures in
// bytes.
struct MemoryCase {
  std::string name;
  // GoogleTest finds this by argument lookup and prints the case name instead of a dump of the
  // object's bytes.
  friend void PrintTo(const MemoryCase& c, std::ostream* out) { *out << c.name; }
  std::optional<std::string> meminfo;
  std::uint64_t total;
  std::uint64_t available;
};

class HardwareInventoryMemory : public HardwareInventoryTest, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(HardwareInventoryMemory, AvailableNeverExceedsTotal) {
  const auto& c = GetParam();
  // The constructor has already written a meminfo, so the unreadable case has to remove it.
  if (c.meminfo)
    write_proc("meminfo", *c.meminfo);
  else
    fs::remove(dir_ / "proc" / "meminfo");
  const auto snapshot = make_inventory().collect_hardware_snapshot();
  EXPECT_EQ(snapshot.at("memory_bytes"), c.total);
  EXPECT_EQ(snapshot.at("available_memory_bytes"), c.available);
  // Limiting available to the total keeps this unsigned subtraction from wrapping.
  EXPECT_EQ(snapshot.at("used_memory_bytes"), c.total - c.available);
}

// 1000 kB is 1024000 bytes. An available figure of 2000 kB is cut to that total, which leaves 0
// used. Without MemAvailable, MemFree takes its place: 300 * 1024 = 307200. Without the file both
// figures are 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, HardwareInventoryMemory,
    ::testing::Values(MemoryCase{"available_above_total", "MemTotal: 1000 kB\nMemAvailable: 2000 kB\n", 1'024'000, 1'024'000},
                      MemoryCase{"no_available_figure", "MemTotal: 1000 kB\nMemFree: 300 kB\n", 1'024'000, 307'200},
                      MemoryCase{"unreadable", std::nullopt, 0, 0}),
    [](const auto& info) { return info.param.name; });

// cpu and physical_cores are JSON values because either can be null, while threads is always a
// number.
struct ProcessorCase {
  std::string name;
  friend void PrintTo(const ProcessorCase& c, std::ostream* out) { *out << c.name; }
  std::string cpuinfo;
  json::Value cpu;
  std::uint64_t threads;
  json::Value physical_cores;
};

class HardwareInventoryProcessors : public HardwareInventoryTest,
                                    public ::testing::WithParamInterface<ProcessorCase> {};

TEST_P(HardwareInventoryProcessors, ProcessorListGivesBrandThreadsAndCores) {
  const auto& c = GetParam();
  write_proc("cpuinfo", c.cpuinfo);
  const auto snapshot = make_inventory().collect_hardware_snapshot();
  EXPECT_EQ(snapshot.at("cpu"), c.cpu);
  EXPECT_EQ(snapshot.at("threads"), c.threads);
  EXPECT_EQ(snapshot.at("physical_cores"), c.physical_cores);
}

// In two_packages both blocks have core id 0, and only the package tells the two cores apart; the
// brand is that of the first block. Blocks without ids still count as threads but give null cores,
// and their missing brand is an empty string, while an empty list gives null.
INSTANTIATE_TEST_SUITE_P(
    Cases, HardwareInventoryProcessors,
    ::testing::Values(ProcessorCase{"empty_list", "", nullptr, 0, nullptr},
                      ProcessorCase{"two_packages",
                                    "processor : 0\nmodel name : A\nphysical id : 0\ncore id : 0\n\n"
                                    "processor : 1\nmodel name : B\nphysical id : 1\ncore id : 0\n",
                                    "A", 2, 2},
                      ProcessorCase{"no_topology_no_brand", "processor\t: 0\nBogoMIPS\t: 50.00\n\nprocessor\t: 1\n", "",
                                    2, nullptr}),
    [](const auto& info) { return info.param.name; });

TEST_F(HardwareInventoryTest, NvidiaSmiRecordsReplaceTheAdapterRecordsOfNvidiaGpus) {
  // Of the four records only the NVIDIA one has to go. The one without a vendor stays, since
  // nothing says that the tool covers it.
  adapters_->discovery.records = {adapter("dxcore-00000000-00000300", AcceleratorKind::gpu, "AMD"),
                                  adapter("dxcore-00000000-00000058", AcceleratorKind::npu, "Intel"),
                                  adapter("dxcore-00000000-00000100", AcceleratorKind::gpu, "NVIDIA"),
                                  adapter("dxcore-00000000-00000010", AcceleratorKind::gpu, std::nullopt)};
  // The tool lists its GPUs in the opposite of the expected order, so the result cannot simply
  // follow its output.
  use_tool("GPU-bbbb, RTX B, 8192, 1024, 3, 00000000:02:00.0\\nGPU-aaaa, RTX A, 24564, 0, 0, 00000000:01:00.0\\n");
  const auto snapshot = make_inventory().collect_hardware_snapshot();
  std::vector<std::string> ids;
  for (const auto& record : snapshot.at("accelerators").as_array()) ids.emplace_back(record.at("id").as_string());
  // GPUs come before the NPU, although the number 58 in its id is below 300. Within the GPUs the
  // ids ascend.
  EXPECT_EQ(ids, (std::vector<std::string>{"GPU-aaaa", "GPU-bbbb", "dxcore-00000000-00000010",
                                           "dxcore-00000000-00000300", "dxcore-00000000-00000058"}));
  EXPECT_EQ(snapshot.at("accelerators").at(0).at("source"), "nvidia-smi");
  // The space after the comma stays: fields are split at the comma and the name is not trimmed.
  EXPECT_EQ(snapshot.at("accelerators").at(0).at("name"), " RTX A");
}

struct ToolCase {
  std::string name;
  friend void PrintTo(const ToolCase& c, std::ostream* out) { *out << c.name; }
  std::optional<std::string> output;  // absent: no tool on this machine
};

class HardwareInventoryWithoutNvidiaData : public HardwareInventoryTest,
                                           public ::testing::WithParamInterface<ToolCase> {};

TEST_P(HardwareInventoryWithoutNvidiaData, AdapterRecordsStay) {
  adapters_->discovery.records = {adapter("dxcore-00000000-00000100", AcceleratorKind::gpu, "NVIDIA")};
  // If there is no output, tool_ stays empty and the lookup finds no program.
  if (GetParam().output) use_tool(*GetParam().output);
  const auto snapshot = make_inventory().collect_hardware_snapshot();
  ASSERT_EQ(snapshot.at("accelerators").as_array().size(), 1u);
  EXPECT_EQ(snapshot.at("accelerators").at(0).at("id"), "dxcore-00000000-00000100");
  // The marker from adapter() shows that this is the adapter's own record.
  EXPECT_EQ(snapshot.at("accelerators").at(0).at("shared_memory_bytes"), 1024);
}

// In one_malformed_line the first line alone would be a good record for this GPU. The broken
// second line discards the whole output, so the adapter record is not replaced by half a list.
INSTANTIATE_TEST_SUITE_P(
    Cases, HardwareInventoryWithoutNvidiaData,
    ::testing::Values(ToolCase{"no_tool", std::nullopt},
                      ToolCase{"one_malformed_line", "GPU-aaaa, RTX A, 24564, 0, 0, 00000000:01:00.0\\nGPU-b, broken\\n"},
                      ToolCase{"no_gpus", "No devices were found\\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HardwareInventoryTest, WithoutAdapterListsOnlyNvidiaSmiRecordsAndBothKindsUnavailable) {
  // A fresh discovery also undoes the gpu_complete flag set by the constructor. The record from
  // the tool does not turn the state back to complete.
  adapters_->discovery = AdapterDiscovery{};
  use_tool("GPU-aaaa, RTX A, 24564, 0, 0, 00000000:01:00.0\\n");
  const auto snapshot = make_inventory().collect_hardware_snapshot();
  EXPECT_EQ(json::write_compact(snapshot.at("discovery")), R"({"gpu":"unavailable","npu":"unavailable"})");
  ASSERT_EQ(snapshot.at("accelerators").as_array().size(), 1u);
  EXPECT_EQ(snapshot.at("accelerators").at(0).at("id"), "GPU-aaaa");
}

// ---------------------------------------------------------------- this machine

std::uint64_t meminfo_total_bytes() {
  std::istringstream in(read_file("/proc/meminfo"));
  for (std::string key; in >> key;) {
    std::uint64_t kib = 0;
    in >> kib;
    if (key == "MemTotal:") return kib * 1024;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// Cores as the kernel's topology folders count them (not /proc/cpuinfo).
std::optional<std::uint64_t> topology_cores() {
  // Threads of one core share the pair of package and core id, so the set counts them once.
  std::set<std::pair<std::string, std::string>> cores;
  for (long cpu = 0; cpu < ::sysconf(_SC_NPROCESSORS_ONLN); ++cpu) {
    const fs::path topology = fs::path("/sys/devices/system/cpu") / ("cpu" + std::to_string(cpu)) / "topology";
    // Some systems have no topology folders; the caller then leaves out the comparison of cores.
    if (!fs::exists(topology)) return std::nullopt;
    cores.emplace(read_file(topology / "physical_package_id"), read_file(topology / "core_id"));
  }
  return cores.size();
}

bool machine_lists_accelerators() {
  // With an error code a missing folder gives an empty walk instead of an exception.
  std::error_code error;
  for (const char* folder : {"/sys/class/drm", "/sys/class/accel"})
    for (const auto& entry : fs::directory_iterator(folder, error))
      if (const auto name = entry.path().filename().string();
          (name.starts_with("card") || name.starts_with("accel")) && name.find('-') == std::string::npos)
        return true;
  return find_nvidia_smi().has_value();
}

TEST(HardwareInventoryOnThisMachine, ReportsProcessorAndMemoryTruthfully) {
  // The free function keeps its measurements between calls, as the second call below shows. The
  // null load expected here therefore needs this to be the first call in the process.
  const auto first = collect_hardware_snapshot();
  struct sysinfo info {};
  ASSERT_EQ(::sysinfo(&info), 0);
  EXPECT_EQ(first.at("os"), "linux");
#if defined(__x86_64__)
  EXPECT_EQ(first.at("architecture"), "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(first.at("architecture"), "aarch64");
#endif
  // The buffer is zeroed and one byte is held back, so even a name cut short ends with a zero.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(first.at("host"), host);
  EXPECT_EQ(first.at("memory_bytes"), meminfo_total_bytes());
  // A second source for the same total: sysinfo counts in units of mem_unit bytes, and the product
  // is taken in 64 bits so that it cannot overflow a narrower long.
  EXPECT_EQ(first.at("memory_bytes").to_number<std::uint64_t>(), std::uint64_t{info.totalram} * info.mem_unit);
  const auto available = first.at("available_memory_bytes").to_number<std::uint64_t>();
  EXPECT_GT(available, 0u);
  EXPECT_EQ(first.at("used_memory_bytes").to_number<std::uint64_t>() + available,
            first.at("memory_bytes").to_number<std::uint64_t>());
  EXPECT_EQ(first.at("threads"), ::sysconf(_SC_NPROCESSORS_ONLN));
  ASSERT_TRUE(first.at("cpu").is_string());
  EXPECT_FALSE(first.at("cpu").as_string().empty());
  if (const auto cores = topology_cores()) {
    EXPECT_EQ(first.at("physical_cores"), *cores);
  }
  EXPECT_TRUE(first.at("cpu_usage_percent").is_null()) << "the first measurement has no baseline";
  // Checked in one direction only: no device must mean an empty list, but a device folder does not
  // promise a record.
  if (!machine_lists_accelerators()) {
    EXPECT_TRUE(first.at("accelerators").as_array().empty()) << json::write_compact(first.at("accelerators"));
  }

  // Past the reuse window the processor load is measured.
  std::this_thread::sleep_for(snapshot_reuse_window + std::chrono::milliseconds(100));
  const auto second = collect_hardware_snapshot();
  ASSERT_TRUE(second.at("cpu_usage_percent").is_number()) << json::write_compact(second);
  const double load = second.at("cpu_usage_percent").to_number<double>();
  EXPECT_GE(load, 0.0);
  EXPECT_LE(load, 100.0);
  // sampled_at counts whole seconds, and the pause is longer than one, so the second value has to
  // be larger.
  EXPECT_GT(second.at("sampled_at").to_number<std::uint64_t>(), first.at("sampled_at").to_number<std::uint64_t>());
}

}  // namespace
}  // namespace tavrin::platform

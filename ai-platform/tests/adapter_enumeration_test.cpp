#include "ai-platform/adapter_enumeration.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ai-platform/tests/platform_test_support.hpp"

namespace tavrin::platform {
namespace {

using namespace testing;

// A /sys tree as the kernel lays it out: PCI functions under devices/, linked
// from bus/pci/devices, with the class folders pointing at them.
class SysTree {
 public:
  fs::path root() const { return dir_ / "sys"; }
  fs::path names_file() const { return dir_ / "pci.ids"; }

  fs::path pci_function(const std::string& address, std::uint32_t vendor, std::uint32_t device,
                        std::uint32_t device_class, std::optional<std::string> driver) {
    const fs::path path = root() / "devices" / "pci0000:00" / address;
    write_file(path / "vendor", fmt::format("0x{:04x}\n", vendor));
    write_file(path / "device", fmt::format("0x{:04x}\n", device));
    write_file(path / "class", fmt::format("0x{:06x}\n", device_class));
    fs::create_directories(root() / "bus" / "pci" / "devices");
    fs::create_directory_symlink(root() / "bus" / "pci", path / "subsystem");
    fs::create_directory_symlink(path, root() / "bus" / "pci" / "devices" / address);
    if (driver) {
      fs::create_directories(root() / "bus" / "pci" / "drivers" / *driver);
      fs::create_directory_symlink(root() / "bus" / "pci" / "drivers" / *driver, path / "driver");
    }
    return path;
  }

  fs::path platform_device(const std::string& name) {
    const fs::path path = root() / "devices" / "platform" / name;
    fs::create_directories(root() / "bus" / "platform");
    fs::create_directories(path);
    fs::create_directory_symlink(root() / "bus" / "platform", path / "subsystem");
    return path;
  }

  // cardN, renderDN, cardN-DP-1 ... and accelN entries with their device link.
  void class_entry(const std::string& device_class, const std::string& name, const fs::path& device) {
    const fs::path entry = root() / "class" / device_class / name;
    fs::create_directories(entry);
    fs::create_directory_symlink(device, entry / "device");
  }
  void empty_class(const std::string& device_class) { fs::create_directories(root() / "class" / device_class); }

  void attribute(const fs::path& device, const std::string& name, const std::string& value) {
    write_file(device / name, value + "\n");
  }

  SysfsLayout layout() const { return SysfsLayout{root(), {dir_ / "missing.ids", names_file()}}; }

 private:
  TempDir dir_;
};

const char* names_database =
    "# PCI ids\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
    "\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX]\n"
    "\t\t1002 0e3b  Radeon RX 7900 GRE\n"
    "10de  NVIDIA Corporation\n"
    "\t2204  GA102 [GeForce RTX 3090]\n"
    "8086  Intel Corporation\n"
    "\t7d1d  Meteor Lake NPU\n"
    "C 03  Display controller\n";

std::vector<std::string> ids_of(const std::vector<AcceleratorRecord>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

TEST(SysfsAdapters, AmdGpuReportsWhatTheDriverReports) {
  SysTree sys;
  write_file(sys.names_file(), names_database);
  const auto gpu = sys.pci_function("0000:03:00.0", 0x1002, 0x744c, 0x030000, "amdgpu");
  sys.attribute(gpu, "mem_info_vram_total", "25753026560");
  sys.attribute(gpu, "mem_info_vram_used", "1073741824");
  sys.attribute(gpu, "mem_info_gtt_total", "33554432000");
  sys.attribute(gpu, "mem_info_gtt_used", "12345");
  sys.attribute(gpu, "gpu_busy_percent", "42");
  sys.class_entry("drm", "card0", gpu);
  sys.class_entry("drm", "renderD128", gpu);
  sys.class_entry("drm", "card0-DP-1", gpu);
  sys.empty_class("accel");

  const auto found = SysfsAdapterSource(sys.layout()).enumerate_dxcore_adapters();
  EXPECT_TRUE(found.gpu_complete);
  EXPECT_TRUE(found.npu_complete);
  ASSERT_EQ(found.records.size(), 1u);
  EXPECT_EQ(json::to_compact(found.records[0]),
            R"({"id":"dxcore-00000000-00000300","kind":"gpu",)"
            R"("name":"Advanced Micro Devices, Inc. [AMD/ATI] Navi 31 [Radeon RX 7900 XT/7900 XTX]","vendor":"AMD",)"
            R"("memory_bytes":25753026560,"used_memory_bytes":1073741824,"shared_memory_bytes":33554432000,)"
            R"("integrated":null,"used_shared_memory_bytes":12345,"committed_memory_bytes":null,)"
            R"("shared_committed_memory_bytes":null,"memory_measurement":"resident","metrics_scope":"machine",)"
            R"("partial_clients":[],"utilization_percent":42.0,"source":"dxcore","engine_support":"unverified"})");
}

TEST(SysfsAdapters, CardsInNumberOrderSoftwareAdaptersLeftOutQuietly) {
  SysTree sys;
  write_file(sys.names_file(), names_database);
  sys.class_entry("drm", "card0", sys.platform_device("simple-framebuffer.0"));
  sys.class_entry("drm", "card10", sys.pci_function("0001:0a:00.1", 0x10de, 0x2204, 0x030000, "nvidia"));
  sys.class_entry("drm", "card2", sys.pci_function("0000:01:00.0", 0x10de, 0x2684, 0x030200, "nvidia"));
  sys.class_entry("drm", "card3", sys.pci_function("0000:05:00.0", 0x1af4, 0x1050, 0x030000, "virtio-pci"));
  sys.attribute(sys.root() / "devices" / "pci0000:00" / "0000:01:00.0", "mem_info_vram_total", "0");

  const auto found = SysfsAdapterSource(sys.layout()).enumerate_dxcore_adapters();
  EXPECT_TRUE(found.gpu_complete);
  EXPECT_FALSE(found.npu_complete) << "no accel class: NPU support cannot be told";
  ASSERT_EQ(ids_of(found.records),
            (std::vector<std::string>{"dxcore-00000000-00000100", "dxcore-00000000-00000500", "dxcore-00000001-00000a01"}));
  EXPECT_EQ(found.records[0].name, "NVIDIA Corporation Device 2684");
  EXPECT_EQ(found.records[0].vendor, "NVIDIA");
  EXPECT_EQ(found.records[0].memory_bytes, std::nullopt) << "a size of 0 is no size";
  EXPECT_EQ(found.records[0].metrics_scope, MetricsScope::unknown);
  EXPECT_EQ(found.records[1].name, "Device 1af4:1050");
  EXPECT_EQ(found.records[1].vendor, std::nullopt);
  EXPECT_EQ(found.records[2].name, "NVIDIA Corporation GA102 [GeForce RTX 3090]");
}

TEST(SysfsAdapters, AnAdapterThatCannotBeReadMakesItsKindUnavailable) {
  SysTree sys;
  sys.class_entry("drm", "card0", sys.root() / "devices" / "pci0000:00" / "0000:09:00.0");  // dangling
  const auto broken = sys.pci_function("0000:02:00.0", 0x1002, 0x73bf, 0x030000, "amdgpu");
  fs::remove(broken / "device");
  sys.class_entry("drm", "card1", broken);
  sys.class_entry("drm", "card2", sys.pci_function("0000:03:00.0", 0x1002, 0x744c, 0x030000, "amdgpu"));
  sys.empty_class("accel");
  sys.class_entry("accel", "accel0", sys.pci_function("0000:00:0b.0", 0x8086, 0x7d1d, 0x120000, "intel_vpu"));

  const auto found = SysfsAdapterSource(sys.layout()).enumerate_dxcore_adapters();
  EXPECT_FALSE(found.gpu_complete);
  EXPECT_TRUE(found.npu_complete);
  EXPECT_EQ(ids_of(found.records), (std::vector<std::string>{"dxcore-00000000-00000300", "dxcore-00000000-00000058"}));
}

TEST(SysfsAdapters, NameThatIsNotUtf8LeavesTheAdapterOut) {
  SysTree sys;
  write_file(sys.names_file(), "1002  Advanced Micro Devices\n\t744c  Navi \xff\n");
  sys.class_entry("drm", "card0", sys.pci_function("0000:03:00.0", 0x1002, 0x744c, 0x030000, "amdgpu"));
  const auto found = SysfsAdapterSource(sys.layout()).enumerate_dxcore_adapters();
  EXPECT_FALSE(found.gpu_complete);
  EXPECT_TRUE(found.records.empty());
}

TEST(SysfsAdapters, WithoutTheDrmClassPciDisplayControllersWithADriverAreTheList) {
  SysTree sys;
  sys.pci_function("0000:00:02.0", 0x8086, 0x46a6, 0x030000, "i915");
  sys.pci_function("0000:01:00.0", 0x10de, 0x2204, 0x030200, std::nullopt);  // no driver
  sys.pci_function("0000:00:1f.3", 0x8086, 0x51c8, 0x040300, "snd_hda_intel");
  const auto found = SysfsAdapterSource(sys.layout()).enumerate_dxcore_adapters();
  EXPECT_TRUE(found.gpu_complete);
  ASSERT_EQ(ids_of(found.records), std::vector<std::string>{"dxcore-00000000-00000010"});
  EXPECT_EQ(found.records[0].vendor, "Intel");
}

TEST(SysfsAdapters, AnEmptyDrmClassIsCompleteWithoutFallingBack) {
  SysTree sys;
  sys.empty_class("drm");
  sys.pci_function("0000:00:02.0", 0x8086, 0x46a6, 0x030000, "i915");
  const auto found = SysfsAdapterSource(sys.layout()).enumerate_dxcore_adapters();
  EXPECT_TRUE(found.gpu_complete);
  EXPECT_TRUE(found.records.empty());
}

TEST(SysfsAdapters, NoDeviceListsAtAllMeansUnavailable) {
  SysTree sys;
  fs::create_directories(sys.root());
  const auto found = SysfsAdapterSource(sys.layout()).enumerate_dxcore_adapters();
  EXPECT_FALSE(found.gpu_complete);
  EXPECT_FALSE(found.npu_complete);
  EXPECT_TRUE(found.records.empty());
}

TEST(SysfsAdapters, OnlyTheFirst64AdaptersOfAListAreRead) {
  SysTree sys;
  for (int i = 0; i < 65; ++i)
    sys.class_entry("drm", "card" + std::to_string(i),
                    sys.pci_function(fmt::format("0000:{:02x}:00.0", i + 1), 0x1002, 0x744c, 0x030000, "amdgpu"));
  const auto found = SysfsAdapterSource(sys.layout()).enumerate_dxcore_adapters();
  EXPECT_TRUE(found.gpu_complete);
  ASSERT_EQ(found.records.size(), 64u);
  EXPECT_EQ(found.records.back().id, "dxcore-00000000-00004000");
}

TEST(SysfsAdapters, NpuIsUnsupportedByTheEngine) {
  SysTree sys;
  write_file(sys.names_file(), names_database);
  sys.class_entry("accel", "accel0", sys.pci_function("0000:00:0b.0", 0x8086, 0x7d1d, 0x120000, "intel_vpu"));
  const auto found = SysfsAdapterSource(sys.layout()).enumerate_dxcore_adapters();
  ASSERT_EQ(found.records.size(), 1u);
  const auto& npu = found.records[0];
  EXPECT_EQ(npu.kind, AcceleratorKind::npu);
  EXPECT_EQ(npu.name, "Intel Corporation Meteor Lake NPU");
  EXPECT_EQ(npu.engine_support, EngineSupport::unsupported);
  EXPECT_EQ(npu.utilization_percent, std::nullopt);
}

TEST(SysfsAdapters, DriverLoadAbove100IsNoFigure) {
  SysTree sys;
  const auto gpu = sys.pci_function("0000:03:00.0", 0x1002, 0x744c, 0x030000, "amdgpu");
  sys.attribute(gpu, "gpu_busy_percent", "101");
  sys.class_entry("drm", "card0", gpu);
  const auto found = SysfsAdapterSource(sys.layout()).enumerate_dxcore_adapters();
  ASSERT_EQ(found.records.size(), 1u);
  EXPECT_EQ(found.records[0].utilization_percent, std::nullopt);
  EXPECT_EQ(found.records[0].metrics_scope, MetricsScope::unknown);
}

// Busy-time counters: the load is the counter's growth between two inventories.
struct BusyStep {
  std::chrono::milliseconds after;  // since the previous step
  std::optional<std::uint64_t> counter;  // absent: the counter cannot be read
  std::optional<double> load;
};

TEST(SysfsAdapters, BusyTimeCounterGivesTheLoadBetweenTwoInventories) {
  SysTree sys;
  const auto npu = sys.pci_function("0000:00:0b.0", 0x8086, 0x7d1d, 0x120000, "intel_vpu");
  sys.class_entry("accel", "accel0", npu);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  SysfsAdapterSource source(sys.layout(), [&] { return now; });
  using std::chrono::milliseconds;
  const std::vector<BusyStep> steps{
      {milliseconds(0), 1'000'000, std::nullopt},        // no baseline yet
      {milliseconds(1000), 1'500'000, 50.0},             // 0.5 s busy in 1 s
      {milliseconds(2000), 3'560'000, 100.0},            // 103 %: counts as 100
      {milliseconds(1000), 4'660'000, std::nullopt},     // 110 %: not a load
      {milliseconds(1000), 4'760'000, 10.0},             // the rejected sample was still the baseline
      {milliseconds(100), 4'770'000, std::nullopt},      // too short an interval
      {milliseconds(200), 4'790'000, 10.0},              // exactly 0.2 s after the short one
      {milliseconds(1000), 4'000'000, std::nullopt},     // counter went back
      {milliseconds(20'000), 6'000'000, 10.0},           // 20 s is still an interval
      {milliseconds(20'001), 7'000'000, std::nullopt},   // longer is not
      {milliseconds(1000), std::nullopt, std::nullopt},  // unreadable
      {milliseconds(1000), 7'100'000, 5.0},              // 2 s after the last sample that was read
      {milliseconds(60'000), 7'200'000, std::nullopt},   // samples of 60 s and more are forgotten
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    now += steps[i].after;
    if (steps[i].counter)
      sys.attribute(npu, "npu_busy_time_us", std::to_string(*steps[i].counter));
    else
      sys.attribute(npu, "npu_busy_time_us", "unreadable");
    const auto found = source.enumerate_dxcore_adapters();
    ASSERT_EQ(found.records.size(), 1u);
    const auto& load = found.records[0].utilization_percent;
    if (steps[i].load) {
      ASSERT_TRUE(load) << "step " << i;
      EXPECT_NEAR(*load, *steps[i].load, 1e-9) << "step " << i;
      EXPECT_EQ(found.records[0].metrics_scope, MetricsScope::machine);
    } else {
      EXPECT_EQ(load, std::nullopt) << "step " << i;
    }
  }
}

}  // namespace
}  // namespace tavrin::platform

#pragma once
// The machine's hardware GPU and NPU adapters as accelerator records, and per
// kind whether the discovery ran through completely. On Linux the adapter
// lists are the kernel's device classes: GPUs are the DRM cards (else, when
// the kernel has no DRM class, the PCI display controllers that have a
// driver), NPUs the compute accelerators of the accel class. Only PCI
// functions count as hardware.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai-platform/accelerator_record.hpp"

namespace tavrin::platform {

inline constexpr std::size_t adapter_list_limit = 64;

struct AdapterDiscovery {
  std::vector<AcceleratorRecord> records;  // GPUs in list order, then NPUs
  bool gpu_complete = false;
  bool npu_complete = false;
};

// What the inventory needs of the platform's adapter lists.
class AdapterSource {
 public:
  virtual ~AdapterSource() = default;
  virtual AdapterDiscovery enumerate_dxcore_adapters() = 0;
};

struct SysfsLayout {
  std::filesystem::path sys_root = "/sys";
  // The PCI name database, first readable file wins; names fall back to ids.
  std::vector<std::filesystem::path> device_names{"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"};
};

class SysfsAdapterSource final : public AdapterSource {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit SysfsAdapterSource(SysfsLayout layout = {}, Clock now = &std::chrono::steady_clock::now);

  AdapterDiscovery enumerate_dxcore_adapters() override;

 private:
  struct BusyTimeSample {
    std::chrono::steady_clock::time_point at;
    std::uint64_t busy_microseconds = 0;
  };

  // Records of one list; false when an adapter could not be read.
  bool read_adapter_list(AcceleratorKind kind, const std::vector<std::filesystem::path>& devices,
                         std::vector<AcceleratorRecord>& records);
  std::optional<AcceleratorRecord> read_adapter(AcceleratorKind kind, const std::filesystem::path& device, bool& complete);
  void read_adapter_metrics(const std::filesystem::path& device, AcceleratorRecord& record);
  void sample_busy_time(const AcceleratorRecord& record, std::optional<std::uint64_t> busy_microseconds,
                        std::optional<double>& load);
  std::string device_name(std::uint32_t vendor, std::uint32_t device);

  SysfsLayout layout_;
  Clock now_;
  std::mutex names_mutex_;
  std::map<std::uint32_t, std::string> names_;  // by vendor << 16 | device
  std::mutex samples_mutex_;
  std::map<std::string, BusyTimeSample> busy_time_samples_;
};

}  // namespace tavrin::platform

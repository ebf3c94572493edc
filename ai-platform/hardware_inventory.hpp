#pragma once
// The machine the server runs on as one document: system, processor and its
// load, memory, and every GPU and NPU with how complete their discovery was.
// Calls less than 2 seconds after a measurement share it.
#include <boost/describe.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai-core/json/json.hpp"
#include "ai-core/json/record.hpp"
#include "ai-platform/accelerator_record.hpp"
#include "ai-platform/adapter_enumeration.hpp"
#include "ai-platform/nvidia_smi.hpp"

namespace tavrin::platform {

enum class DiscoveryStatus { complete, unavailable };
BOOST_DESCRIBE_ENUM(DiscoveryStatus, complete, unavailable)

struct AcceleratorDiscovery {
  DiscoveryStatus gpu = DiscoveryStatus::unavailable;
  DiscoveryStatus npu = DiscoveryStatus::unavailable;
};
BOOST_DESCRIBE_STRUCT(AcceleratorDiscovery, (), (gpu, npu))

struct BackendAvailability {
  std::string id;
  bool available = false;
};
BOOST_DESCRIBE_STRUCT(BackendAvailability, (), (id, available))

struct HardwareSnapshot {
  std::string os;
  std::string architecture;
  std::optional<std::string> host;
  std::optional<std::string> cpu;
  std::uint64_t threads = 0;
  std::optional<std::uint64_t> physical_cores;
  std::optional<double> cpu_usage_percent;
  std::uint64_t memory_bytes = 0;
  std::uint64_t available_memory_bytes = 0;
  std::uint64_t used_memory_bytes = 0;
  std::vector<AcceleratorRecord> accelerators;
  AcceleratorDiscovery discovery;
  std::uint64_t sampled_at = 0;
  std::vector<BackendAvailability> backends;
  std::string gpu_qualification;
};
BOOST_DESCRIBE_STRUCT(HardwareSnapshot, (),
                      (os, architecture, host, cpu, threads, physical_cores, cpu_usage_percent, memory_bytes,
                       available_memory_bytes, used_memory_bytes, accelerators, discovery, sampled_at, backends,
                       gpu_qualification))

inline constexpr std::chrono::seconds snapshot_reuse_window{2};
inline constexpr std::chrono::milliseconds first_processor_reading{200};

// Where the inventory reads the machine; tests point these at fixtures.
struct InventorySources {
  std::filesystem::path proc_root = "/proc";
  std::shared_ptr<AdapterSource> adapters;  // absent: the kernel's device classes under /sys
  NvidiaSmiLocator nvidia_smi = find_nvidia_smi;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = &std::chrono::steady_clock::now;
  std::function<std::chrono::system_clock::time_point()> wall_now = &std::chrono::system_clock::now;
};

class HardwareInventory {
 public:
  explicit HardwareInventory(InventorySources sources = {});

  // Blocking (the adapter walk and up to 2 seconds of nvidia-smi); never fails.
  json::Value collect_hardware_snapshot();

 private:
  struct ProcessorTimes {
    std::uint64_t idle = 0;
    std::uint64_t total = 0;
  };
  struct State {
    std::vector<std::string> processors;  // brand text of each logical processor
    std::optional<std::uint64_t> physical_cores;
    std::optional<ProcessorTimes> processor_baseline;
    std::chrono::steady_clock::time_point created_at;
    json::Value snapshot;
    std::optional<std::chrono::steady_clock::time_point> taken_at;
  };

  std::optional<double> processor_load(State& state, std::chrono::steady_clock::time_point now);
  std::vector<AcceleratorRecord> accelerators(AcceleratorDiscovery& discovery);

  InventorySources sources_;
  std::mutex mutex_;
  std::optional<State> state_;
};

// The process's own inventory, created by the first call.
json::Value collect_hardware_snapshot();

// The machine's memory from `proc_root`/meminfo: all of it, and what the
// kernel counts as available for a new program without swapping (memory
// in use by any process, one killed but not yet ended included, is not).
struct MemoryFigures {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};
MemoryFigures read_memory_figures(const std::filesystem::path& proc_root = "/proc");

}  // namespace tavrin::platform

#pragma once
// One GPU or NPU of the machine as the hardware inventory reports it.
#include <boost/describe.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/json/record.hpp"

namespace tavrin::platform {

enum class AcceleratorKind { gpu, npu };
BOOST_DESCRIBE_ENUM(AcceleratorKind, gpu, npu)

enum class MemoryMeasurement { resident, driver_used };
BOOST_DESCRIBE_ENUM(MemoryMeasurement, resident, driver_used)

enum class MetricsScope { machine, unknown };
BOOST_DESCRIBE_ENUM(MetricsScope, machine, unknown)

enum class EngineSupport { unsupported, unverified };
BOOST_DESCRIBE_ENUM(EngineSupport, unsupported, unverified)

// The two sources of records: the platform's adapter lists (on Linux the
// kernel's device classes) and nvidia-smi. Texts, since one is no identifier.
inline constexpr std::string_view adapter_source = "dxcore";
inline constexpr std::string_view nvidia_smi_source = "nvidia-smi";

// One process's share of a device; nothing in this inventory fills it.
struct AcceleratorClient {
  std::uint64_t client_id = 0;
  std::string driver;
  std::optional<std::uint64_t> allocated_system_bytes;
  std::optional<std::uint64_t> resident_system_bytes;
  std::optional<std::uint64_t> shared_buffers_system_bytes;
  std::map<std::string, std::uint64_t> engine_busy_ns;
  std::string scope;
};
BOOST_DESCRIBE_STRUCT(AcceleratorClient, (),
                      (client_id, driver, allocated_system_bytes, resident_system_bytes,
                       shared_buffers_system_bytes, engine_busy_ns, scope))

struct AcceleratorRecord {
  std::string id;
  AcceleratorKind kind = AcceleratorKind::gpu;
  std::string name;
  std::optional<std::string> vendor;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::uint64_t> used_memory_bytes;
  std::optional<std::uint64_t> shared_memory_bytes;
  std::optional<bool> integrated;
  std::optional<std::uint64_t> used_shared_memory_bytes;
  std::optional<std::uint64_t> committed_memory_bytes;
  std::optional<std::uint64_t> shared_committed_memory_bytes;
  std::optional<MemoryMeasurement> memory_measurement;
  MetricsScope metrics_scope = MetricsScope::unknown;
  std::vector<AcceleratorClient> partial_clients;
  std::optional<double> utilization_percent;
  std::string source;
  EngineSupport engine_support = EngineSupport::unverified;
};
BOOST_DESCRIBE_STRUCT(AcceleratorRecord, (),
                      (id, kind, name, vendor, memory_bytes, used_memory_bytes, shared_memory_bytes, integrated,
                       used_shared_memory_bytes, committed_memory_bytes, shared_committed_memory_bytes,
                       memory_measurement, metrics_scope, partial_clients, utilization_percent, source,
                       engine_support))

// Every measurement absent, scope "unknown"; an NPU is "unsupported" by the
// engine, anything else "unverified".
AcceleratorRecord new_accelerator_record(std::string id, AcceleratorKind kind, std::string name, std::string source);

}  // namespace tavrin::platform

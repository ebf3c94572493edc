#pragma once
// The model recommendation of the hardware answer: an indicative class of
// model the machine can be expected to run, from the discrete GPU with the
// most dedicated memory or, for a GPU in shared memory, from a RAM table.
#include <boost/describe.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai-core/json/record.hpp"

namespace tavrin {

// Ranked by value; no class ranks 0.
enum class ModelClass : std::uint8_t { mini = 1, basic, medium, advanced };
BOOST_DESCRIBE_ENUM(ModelClass, mini, basic, medium, advanced)

enum class RecommendationBasis : std::uint8_t { gpu, cpu, unknown, shared_ram_table };
BOOST_DESCRIBE_ENUM(RecommendationBasis, gpu, cpu, unknown, shared_ram_table)

// One GPU of the hardware snapshot.
struct GpuEntry {
  std::string id;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::uint64_t> shared_memory_bytes;
  std::optional<bool> integrated;  // absent: unknown

  friend bool operator==(const GpuEntry&, const GpuEntry&) = default;
};

struct RamClass {
  ModelClass class_ = ModelClass::mini;
  std::uint64_t minimum_total_ram_bytes = 0;
  std::uint64_t estimated_ram_budget_bytes = 0;
  std::uint64_t estimated_gpu_allocation_bytes = 0;
};
BOOST_DESCRIBE_STRUCT(RamClass, (),
                      (class_, minimum_total_ram_bytes, estimated_ram_budget_bytes, estimated_gpu_allocation_bytes))

struct ModelRecommendation {
  std::optional<ModelClass> tier;
  RecommendationBasis basis = RecommendationBasis::unknown;
  std::optional<std::string> gpu_id;
  std::optional<std::uint64_t> dedicated_vram_bytes;
  std::optional<std::uint64_t> total_ram_bytes;
  std::optional<std::uint64_t> reserved_ram_bytes;
  std::optional<std::uint64_t> estimated_usable_ram_bytes;
  std::optional<std::uint64_t> shared_limit_bytes;
  bool current_memory_pressure = false;
  std::string qualification = "indicative_class_not_local_validation";
  std::vector<RamClass> ram_class_table;
};
BOOST_DESCRIBE_STRUCT(ModelRecommendation, (),
                      (tier, basis, gpu_id, dedicated_vram_bytes, total_ram_bytes, reserved_ram_bytes,
                       estimated_usable_ram_bytes, shared_limit_bytes, current_memory_pressure, qualification,
                       ram_class_table))

// The four rows, smallest class first.
const std::array<RamClass, 4>& ram_class_table();

// An accelerator object of the snapshot; nothing unless it is a GPU with a text id.
std::optional<GpuEntry> read_gpu_entry(const json::Value& accelerator);

// `accelerators` as the snapshot holds it (anything but an array: no
// entries); `gpu_discovery_complete` when the snapshot's GPU discovery is
// "complete"; the total and available memory, 0 when unknown.
ModelRecommendation ram_class_table_value(const json::Value& accelerators, bool gpu_discovery_complete,
                                          std::uint64_t total_memory_bytes, std::uint64_t available_memory_bytes);

json::Value hardware_capacity_value(const ModelRecommendation& recommendation);

}  // namespace tavrin

/*
 * Reduces a hardware snapshot's accelerator list and RAM figures to one recommended model class.
 * The JSON entries become GPU records first; then the largest measured discrete GPU is classed by
 * dedicated memory, and the integrated GPUs by a RAM table capped by their shared limit. The
 * integrated result replaces the discrete one when it ranks strictly higher or when the discrete
 * pass gave no class. Nothing is kept between calls except the constant table.
 */
#include "ai-core/admin/hardware_capacity.hpp"

#include <algorithm>

namespace tavrin {

namespace {

constexpr std::uint64_t gib = 1ull << 30;
constexpr std::uint64_t mib = 1ull << 20;

// Relies on the enumerators rising from 1: a missing class then loses to every real one in a
// strict comparison.
int rank(std::optional<ModelClass> c) { return c ? static_cast<int>(*c) : 0; }

// A missing, null, negative or fractional member gives nothing, so unknown stays distinct from 0.
// Both integer kinds are tried because a JSON integer may be held signed or unsigned.
std::optional<std::uint64_t> non_negative_integer(const json::Object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

// The class of a discrete GPU by its dedicated memory.
std::optional<ModelClass> dedicated_class(std::uint64_t memory_bytes) {
  // Tested from the top, since the first match returns. The upper two limits are strict and in
  // MiB: 16 GiB is 16384 MiB and so medium, while exactly 16000 MiB stays basic.
  if (memory_bytes > 32000 * mib) return ModelClass::advanced;
  if (memory_bytes > 16000 * mib) return ModelClass::medium;
  if (memory_bytes >= 8 * gib) return ModelClass::basic;
  if (memory_bytes >= 4 * gib) return ModelClass::mini;
  return std::nullopt;
}

// The class of an integrated GPU: what the RAM allows, capped by what it may
// allocate of it when that is known.
std::optional<ModelClass> shared_class(const GpuEntry& gpu, std::uint64_t total, std::uint64_t usable) {
  std::optional<ModelClass> start;
  // The last fitting row wins, which needs the table in ascending order. With 32 GiB total and 24
  // usable, basic (24 and 16) fits and medium (48) does not.
  for (const auto& row : ram_class_table())
    if (row.minimum_total_ram_bytes <= total && row.estimated_ram_budget_bytes <= usable) start = row.class_;
  // Only an unknown limit skips the cap; a known limit of 0 leaves no class.
  if (!start || !gpu.shared_memory_bytes) return start;
  std::optional<ModelClass> capped;
  // The limit can lower the class but not raise it: basic with 6 GiB shared becomes mini, which
  // needs 4 where basic needs 8.
  for (const auto& row : ram_class_table())
    if (rank(row.class_) <= rank(start) && row.estimated_gpu_allocation_bytes <= *gpu.shared_memory_bytes)
      capped = row.class_;
  return capped;
}

}  // namespace

const std::array<RamClass, 4>& ram_class_table() {
  static const std::array<RamClass, 4> table{{
      {ModelClass::mini, 12 * gib, 8 * gib, 4 * gib},
      {ModelClass::basic, 24 * gib, 16 * gib, 8 * gib},
      {ModelClass::medium, 48 * gib, 32 * gib, 16 * gib},
      {ModelClass::advanced, 96 * gib, 64 * gib, 32 * gib},
  }};
  return table;
}

std::optional<GpuEntry> read_gpu_entry(const json::Value& accelerator) {
  const auto* object = accelerator.if_object();
  if (!object) return std::nullopt;
  const auto* kind = object->if_contains("kind");
  if (!kind || !kind->is_string() || kind->get_string() != "gpu") return std::nullopt;
  const auto* id = object->if_contains("id");
  if (!id || !id->is_string()) return std::nullopt;
  GpuEntry entry;
  entry.id = std::string(id->get_string());
  // An unreadable figure leaves its field empty and does not reject the entry.
  entry.memory_bytes = non_negative_integer(*object, "memory_bytes");
  entry.shared_memory_bytes = non_negative_integer(*object, "shared_memory_bytes");
  if (const auto* integrated = object->if_contains("integrated"); integrated && integrated->is_bool())
    entry.integrated = integrated->get_bool();
  return entry;
}

ModelRecommendation ram_class_table_value(const json::Value& accelerators, bool gpu_discovery_complete,
                                          std::uint64_t total_memory_bytes, std::uint64_t available_memory_bytes) {
  std::vector<GpuEntry> gpus;
  if (const auto* list = accelerators.if_array())
    for (const auto& accelerator : *list)
      if (auto entry = read_gpu_entry(accelerator)) gpus.push_back(std::move(*entry));

  ModelRecommendation result;

  // The discrete GPU with the most dedicated memory; the later one on a tie.
  const GpuEntry* discrete = nullptr;
  bool every_discrete_measured = true;
  for (const auto& gpu : gpus) {
    // An absent flag does not equal true, so a GPU of unknown integration is treated as discrete.
    if (gpu.integrated == true) continue;
    if (!gpu.memory_bytes) {
      every_discrete_measured = false;
      continue;
    }
    if (!discrete || *gpu.memory_bytes >= *discrete->memory_bytes) discrete = &gpu;
  }
  if (discrete) {
    result.gpu_id = discrete->id;
    result.dedicated_vram_bytes = discrete->memory_bytes;
    // Below 4 GiB there is no class, yet the id and memory set above remain in the answer.
    result.tier = dedicated_class(*discrete->memory_bytes);
  }
  if (result.tier) {
    result.basis = RecommendationBasis::gpu;
  } else {
    const bool any_unknown_integration =
        std::any_of(gpus.begin(), gpus.end(), [](const GpuEntry& gpu) { return !gpu.integrated; });
    // The cpu basis needs complete knowledge; one gap in discovery, memory or integration makes it
    // unknown.
    result.basis = gpu_discovery_complete && every_discrete_measured && !any_unknown_integration
                       ? RecommendationBasis::cpu
                       : RecommendationBasis::unknown;
  }

  const std::uint64_t total = total_memory_bytes;
  const std::uint64_t reserved = std::max<std::uint64_t>(4 * gib, total / 4);
  // The comparison keeps the unsigned subtraction from wrapping when total RAM is below the 4 GiB
  // floor.
  const std::uint64_t usable = total > reserved ? total - reserved : 0;
  result.current_memory_pressure = total != 0 && available_memory_bytes < reserved;

  // The integrated GPU of the highest class; the first one on a tie, even without a class.
  const GpuEntry* integrated = nullptr;
  std::optional<ModelClass> integrated_class;
  for (const auto& gpu : gpus) {
    if (gpu.integrated != true) continue;
    const auto c = shared_class(gpu, total, usable);
    if (!integrated || rank(c) > rank(integrated_class)) {
      integrated = &gpu;
      integrated_class = c;
    }
  }
  // Without a discrete class, even a classless integrated GPU takes over the answer; on equal
  // ranks the discrete GPU stays.
  if (integrated && (!result.tier || rank(integrated_class) > rank(result.tier))) {
    result.basis = RecommendationBasis::shared_ram_table;
    result.tier = integrated_class;
    result.gpu_id = integrated->id;
    // The id now names the integrated GPU, so the discrete GPU's memory must not remain beside it.
    result.dedicated_vram_bytes.reset();
    result.total_ram_bytes = total;
    result.reserved_ram_bytes = reserved;
    result.estimated_usable_ram_bytes = usable;
    result.shared_limit_bytes = integrated->shared_memory_bytes;
    result.ram_class_table.assign(ram_class_table().begin(), ram_class_table().end());
  }
  return result;
}

json::Value hardware_capacity_value(const ModelRecommendation& recommendation) {
  return json::to_value(recommendation);
}

}  // namespace tavrin

#pragma once
// What the engine's output lines show about where a model really runs:
// devices and their bus ids, buffer sizes, offloaded layers, out-of-memory.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

// One per engine process.
struct EngineLogState {
  std::vector<std::string> devices;  // first-seen order, each once
  std::optional<std::string> last_device;
  // Canonical PCI bus id; absent once the lines disagreed.
  std::map<std::string, std::optional<std::string>> device_bus_ids;
  std::map<std::pair<std::string, std::string>, std::uint64_t> buffer_bytes;  // (device, kind)
  std::uint32_t offloaded_layers = 0;
  bool out_of_memory = false;
  bool offload_reported = false;
  // Set once the engine is ready: from then on only out-of-memory is recorded.
  bool frozen = false;
};

// Folds one output line (valid UTF-8 text, no line end) into the state.
void parse_engine_log_line(EngineLogState& state, std::string_view line);

struct ObservedBackend {
  std::string label;  // "cuda", "vulkan" or "unknown"
  std::optional<std::string> device;
  friend bool operator==(const ObservedBackend&, const ObservedBackend&) = default;
};

ObservedBackend observed_offload_backend(const EngineLogState& state);

}  // namespace tavrin

#pragma once
// What the engine's output lines show about where a model really runs:
// devices and their bus ids, buffer sizes, offloaded layers, out-of-memory.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

// How much of its start-time output is kept of an engine: enough for the
// lines that say why it ended.
inline constexpr std::size_t start_output_limit = 2048;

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
  // The last lines it printed before it was ready, each ended by a line
  // feed, blank ones left out; at most start_output_limit bytes.
  std::string start_output;
};

// The kept start-time lines as one text, without the last line feed.
std::string start_output_text(const EngineLogState& state);

// Folds one output line (valid UTF-8 text, no line end) into the state.
void parse_engine_log_line(EngineLogState& state, std::string_view line);

struct ObservedBackend {
  std::string label;  // "cuda", "vulkan" or "unknown"
  std::optional<std::string> device;
  friend bool operator==(const ObservedBackend&, const ObservedBackend&) = default;
};

ObservedBackend observed_offload_backend(const EngineLogState& state);

}  // namespace tavrin

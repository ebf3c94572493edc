// The engine's output lines as the line reader hands them over (cut at line
// feeds and carriage returns, decoded lossily): the state they build must stay
// consistent, whatever the lines say.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai-core/engine/device_names.hpp"
#include "ai-core/engine/engine_log.hpp"
#include "ai-core/unicode.hpp"

namespace {

using namespace tavrin;

// Aborting is how libFuzzer learns of a broken rule: it counts as a crash and the input is kept.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Puts the name back into a listing line and parses it: "CUDA0" becomes "CUDA0: device" and must
// come back as "CUDA0".
bool is_device_name(const std::string& name) { return parse_device_line(name + ": device") == name.substr(0, name.find(':')); }

void check(const EngineLogState& state) {
  for (std::size_t i = 0; i < state.devices.size(); ++i) {
    if (!is_device_name(state.devices[i])) fail("a device that is no device name");
    // The count includes the entry itself, so 1 means unique.
    if (std::count(state.devices.begin(), state.devices.end(), state.devices[i]) != 1) fail("a device listed twice");
  }
  if (state.last_device &&
      std::find(state.devices.begin(), state.devices.end(), *state.last_device) == state.devices.end())
    fail("the last device is not among the devices");
  for (const auto& [device, id] : state.device_bus_ids)
    if (std::find(state.devices.begin(), state.devices.end(), device) == state.devices.end())
      fail("a bus id for an unseen device");
  // A buffer's device need only read as a device name; unlike a bus id's, it may be missing from
  // the devices.
  for (const auto& [key, bytes] : state.buffer_bytes) {
    if (!is_device_name(key.first)) fail("a buffer of no device");
    if (bytes >= (std::uint64_t{1} << 40)) fail("a buffer of 1 TiB or more");
  }
  if (state.offloaded_layers > 0 && !state.offload_reported) fail("layers without an offload line");
  const ObservedBackend observed = observed_offload_backend(state);
  if (observed.label != "cuda" && observed.label != "vulkan" && observed.label != "unknown") fail("unknown label");
  // The size is tested first, so front() is never called on an empty list.
  if (observed.device && (state.devices.size() != 1 || *observed.device != state.devices.front()))
    fail("an observed device that is not the only one");
  const std::string& kept = state.start_output;
  if (kept.size() > start_output_limit) fail("start output over its bound");
  if (!kept.empty() && kept.back() != '\n') fail("start output not ended by a line feed");
  if (kept.find("\n\n") != std::string::npos || kept.starts_with('\n')) fail("a blank line kept");
  // Lossy decoding leaves valid UTF-8 as it is, so a difference means the kept text holds a broken
  // sequence, such as a character cut at the limit.
  if (utf8_lossy(kept) != kept) fail("start output that is not valid text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  EngineLogState state;
  // The first byte freezes the state half way, as the engine start does.
  const bool freeze = !input.empty() && (input.front() & 1);
  std::size_t line_number = 0;
  while (!input.empty()) {
    // Each terminator ends a line by itself, so "a\r\nb" gives "a", an empty line and "b".
    const std::size_t end = input.find_first_of("\r\n");
    const std::string line = utf8_lossy(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    // Lines are counted only when freezing: the first three build the state, and from the fourth
    // on each must leave the compared fields as they were.
    if (freeze && ++line_number >= 4) {
      state.frozen = true;
      const EngineLogState before = state;
      parse_engine_log_line(state, line);
      if (state.devices != before.devices || state.buffer_bytes != before.buffer_bytes ||
          state.offloaded_layers != before.offloaded_layers || state.device_bus_ids != before.device_bus_ids ||
          state.start_output != before.start_output)
        fail("a frozen state changed");
      check(state);
      continue;
    }
    parse_engine_log_line(state, line);
    check(state);
  }
  // Empty input never enters the loop, so this is where the untouched initial state is checked.
  check(state);
  return 0;
}

#include "test-support/standin_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace tavrin::standin {
namespace {

bool is_gpu_name(std::string_view name) { return name.starts_with("CUDA") || name.starts_with("Vulkan"); }

// Empty pieces are kept: a trailing comma after CUDA0 yields CUDA0 and an empty name, which
// used_devices then refuses as invalid.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

bool is_cpu_choice(std::string_view device) { return device == "none" || device == "cpu" || device == "CPU"; }

// The GPU devices the model goes to: none for zero layers or a CPU device
// argument, the named ones for a device argument, else every GPU of the scenario.
std::expected<std::vector<ScenarioDevice>, std::string> used_devices(const Scenario& scenario,
                                                                     const CommandLine& command_line) {
  // Names are checked before the layer count is looked at, so an unknown device is refused even
  // with zero layers. The argument's order is kept, which matters because later code takes the
  // front device.
  std::vector<ScenarioDevice> named;
  if (command_line.device && !is_cpu_choice(*command_line.device)) {
    for (const auto& name : split_list(*command_line.device)) {
      const auto found = std::ranges::find(scenario.devices, name, &ScenarioDevice::name);
      if (found == scenario.devices.end() || !is_gpu_name(name)) return std::unexpected("invalid device: " + name);
      named.push_back(*found);
    }
  }
  std::vector<ScenarioDevice> used;
  if (command_line.n_gpu_layers == "0" || (command_line.device && is_cpu_choice(*command_line.device))) return used;
  if (command_line.device) return named;
  std::ranges::copy_if(scenario.devices, std::back_inserter(used),
                       [](const ScenarioDevice& d) { return is_gpu_name(d.name); });
  return used;
}

std::string out_of_memory_line(const ScenarioDevice& device) {
  if (device.name.starts_with("Vulkan")) return "ggml_vulkan: Device memory allocation of size 1073741824 failed.";
  return "CUDA error: out of memory";
}

bool above_memory_limit(const Scenario& scenario, const CommandLine& command_line) {
  // With a limit of 20, 20 layers load and 21 do not; auto and all have no number and count as
  // above any limit.
  if (!scenario.oom_above_layers) return false;
  const auto count = gpu_layer_count(command_line);
  return !count || *count > *scenario.oom_above_layers;
}

// The lines of a load that fits: offload count, then the buffers per device.
std::vector<std::string> load_lines(const Scenario& scenario, const CommandLine& command_line,
                                    const std::vector<ScenarioDevice>& devices) {
  std::vector<std::string> lines;
  if (!devices.empty()) {
    const auto count = gpu_layer_count(command_line);
    // Capped at the model's layers: with 33 in the scenario, 20 gives 20/33, while 99, auto and
    // all give 33/33.
    const std::uint64_t offloaded = count ? std::min<std::uint64_t>(*count, scenario.layers) : scenario.layers;
    lines.push_back(fmt::format("load_tensors: offloaded {}/{} layers to GPU", offloaded, scenario.layers));
  }
  for (const auto& d : devices) {
    lines.push_back(fmt::format("load_tensors: {} model buffer size = {:.2f} MiB", d.name, scenario.model_buffer_mib));
  }
  lines.push_back("load_tensors: CPU_Mapped model buffer size = 281.81 MiB");
  if (devices.empty()) {
    lines.push_back(fmt::format("llama_kv_cache: CPU KV buffer size = {:.2f} MiB", scenario.kv_buffer_mib));
  }
  for (const auto& d : devices) {
    lines.push_back(fmt::format("llama_kv_cache: {} KV buffer size = {:.2f} MiB", d.name, scenario.kv_buffer_mib));
  }
  if (command_line.mmproj) {
    // Goes to the first device only, or to the CPU when no GPU is used or the offload is switched
    // off.
    const bool on_gpu = !devices.empty() && !command_line.no_mmproj_offload;
    lines.push_back(fmt::format("clip_model_loader: {} model buffer size = 800.00 MiB",
                                on_gpu ? devices.front().name : std::string("CPU")));
  }
  return lines;
}

}  // namespace

std::expected<StartLog, std::string> start_log(const Scenario& scenario, const CommandLine& command_line) {
  const auto devices = used_devices(scenario, command_line);
  if (!devices) return std::unexpected(devices.error());
  StartLog log;
  // Needs a GPU in use, so a CPU start never runs out. It is set even when the default lines are
  // off, because the caller ends the process on this flag.
  log.out_of_memory = !devices->empty() && above_memory_limit(scenario, command_line);
  if (scenario.default_log_lines) {
    log.lines.push_back("build: stand-in engine");
    for (const auto& d : *devices) {
      log.lines.push_back(fmt::format("llama_model_load_from_file_impl: using device {} ({}) ({}) - {} MiB free",
                                      d.name, d.description, d.bus_id, d.free_mib));
    }
    if (log.out_of_memory) {
      log.lines.push_back(out_of_memory_line(devices->front()));
      log.lines.push_back("llama_model_load: error loading model: failed to allocate buffer");
    } else {
      std::ranges::move(load_lines(scenario, command_line, *devices), std::back_inserter(log.lines));
    }
  }
  // Scenario lines come last and are added whether or not the default ones were written, after a
  // failed load too.
  log.lines.insert(log.lines.end(), scenario.log_lines.begin(), scenario.log_lines.end());
  return log;
}

// Takes the scenario's devices unfiltered, so one that is not a GPU is listed although
// used_devices would never pick it.
std::string default_device_listing(const Scenario& scenario) {
  std::string out = "Available devices:\n";
  for (const auto& d : scenario.devices) {
    out += fmt::format("  {}: {} ({} MiB, {} MiB free)\n", d.name, d.description, d.total_mib, d.free_mib);
  }
  return out;
}

}  // namespace tavrin::standin

/*
 * Builds a JSON snapshot of the machine's processors, memory and accelerators from files under a
 * proc root, uname, an adapter source and nvidia-smi. The first collect_hardware_snapshot of an
 * inventory reads the processor list once and takes a baseline of processor times; later calls
 * measure the rest anew, or return the kept snapshot within snapshot_reuse_window. Processor load
 * is the change between two readings, so the first snapshot may have none. The mutex is held for
 * the whole measurement, so concurrent callers wait and then share its result.
 */
#include "ai-platform/hardware_inventory.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>

#include "ai-core/unicode.hpp"
#include "ai-platform/file_text.hpp"

namespace tavrin::platform {

namespace {

namespace fs = std::filesystem;

// The whole text must be one decimal number: empty text, a sign, trailing characters or a value
// beyond 64 bits give nullopt.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Passes each line without its newline; a final newline adds no empty line. The views point into
// text, so a visitor must copy what it keeps.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    visit(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
}

// "key<tabs>: value" of /proc/cpuinfo and "Key: value kB" of /proc/meminfo.
std::pair<std::string_view, std::string_view> key_and_value(std::string_view line) {
  // Splits at the first colon, so a value may itself contain colons.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {trim_ascii_whitespace(line), {}};
  return {trim_ascii_whitespace(line.substr(0, colon)), trim_ascii_whitespace(line.substr(colon + 1))};
}

}  // namespace

MemoryFigures read_memory_figures(const fs::path& proc) {
  MemoryFigures memory;
  std::optional<std::uint64_t> available;
  std::optional<std::uint64_t> free;
  if (const auto text = read_file_text(proc / "meminfo")) {
    for_each_line(*text, [&](std::string_view line) {
      auto [key, value] = key_and_value(line);
      // "2048 kB" becomes 2048, counted in units of 1024 bytes: 2097152. Lines whose value is not
      // a plain number are passed over.
      if (value.ends_with(" kB")) value.remove_suffix(3);
      const auto kib = parse_unsigned(trim_ascii_whitespace(value));
      if (!kib) return;
      if (key == "MemTotal") memory.total = *kib * 1024;
      if (key == "MemAvailable") available = *kib * 1024;
      if (key == "MemFree") free = *kib * 1024;
    });
  }
  // MemFree stands in where MemAvailable is not listed; with neither, the figure is 0.
  memory.available = available ? *available : free.value_or(0);
  return memory;
}

namespace {

// brands has one entry per logical processor, so its size is the thread count. physical_cores
// stays empty when the topology is not fully known.
struct Processors {
  std::vector<std::string> brands;
  std::optional<std::uint64_t> physical_cores;
};

// One block per logical processor; cores are the distinct (package, core) pairs.
Processors read_processors(const fs::path& proc) {
  Processors processors;
  const auto text = read_file_text(proc / "cpuinfo");
  if (!text) return processors;
  std::set<std::pair<std::string, std::string>> cores;
  bool topology_known = true;
  std::optional<std::string> package;
  std::optional<std::string> core;
  // Closes the block of the latest processor: at the next "processor" line and once after the last
  // line. Four cores with two threads each give eight blocks but four distinct pairs. One block
  // without either id leaves the total unknown rather than too low.
  auto finish_block = [&] {
    if (processors.brands.empty()) return;
    if (package && core)
      cores.emplace(*package, *core);
    else
      topology_known = false;
    package.reset();
    core.reset();
  };
  for_each_line(*text, [&](std::string_view line) {
    const auto [key, value] = key_and_value(line);
    if (key == "processor") {
      finish_block();
      // The empty entry counts the processor even if no model name follows.
      processors.brands.emplace_back();
    } else if (processors.brands.empty()) {
      // Lines before the first "processor" belong to no block, and back() on an empty vector would
      // be undefined.
      return;
    } else if (key == "model name") {
      processors.brands.back() = std::string(value);
    } else if (key == "physical id") {
      package = std::string(value);
    } else if (key == "core id") {
      core = std::string(value);
    }
  });
  finish_block();
  if (!processors.brands.empty() && topology_known) processors.physical_cores = cores.size();
  return processors;
}

// The first line of /proc/stat: time spent by every processor, in ticks.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_processor_times(const fs::path& proc) {
  const auto text = read_file_text(proc / "stat");
  if (!text) return std::nullopt;
  std::string_view line = std::string_view(*text).substr(0, text->find('\n'));
  // The space after "cpu" selects the line for all processors and excludes "cpu0".
  if (!line.starts_with("cpu ")) return std::nullopt;
  line.remove_prefix(4);
  std::vector<std::uint64_t> fields;
  // Trimming in each round copes with the repeated spaces after "cpu".
  while (!(line = trim_ascii_whitespace(line)).empty()) {
    const auto end = line.find(' ');
    const auto number = parse_unsigned(line.substr(0, end));
    if (!number) return std::nullopt;
    fields.push_back(*number);
    line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
  }
  // user nice system idle iowait irq softirq steal (guest time is inside user and nice)
  if (fields.size() < 4) return std::nullopt;
  // Dropping the guest fields keeps that time from being counted twice.
  fields.resize(std::min<std::size_t>(fields.size(), 8));
  std::uint64_t total = 0;
  for (auto f : fields) total += f;
  // Waiting for I/O counts as idle: 100 0 50 800 50 gives idle 850 of total 1000.
  const std::uint64_t idle = fields[3] + (fields.size() > 4 ? fields[4] : 0);
  return std::pair{idle, total};
}

std::optional<std::string> read_host(const fs::path& proc) {
  const auto text = read_file_text(proc / "sys" / "kernel" / "hostname");
  if (!text) return std::nullopt;
  const std::string_view host = trim_ascii_whitespace(*text);
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

std::string machine_architecture() {
  utsname names{};
  if (::uname(&names) != 0) return "unknown";
  return names.machine;
}

// A time before 1970 gives 0, since a negative count would wrap to a huge unsigned value.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point at) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

HardwareInventory::HardwareInventory(InventorySources sources) : sources_(std::move(sources)) {
  // accelerators() dereferences the source without a check, so a missing one is replaced here.
  if (!sources_.adapters) sources_.adapters = std::make_shared<SysfsAdapterSource>();
}

json::Value HardwareInventory::collect_hardware_snapshot() {
  std::lock_guard lock(mutex_);
  // The processor list is read only here and kept for the life of the inventory.
  if (!state_) {
    State state;
    Processors processors = read_processors(sources_.proc_root);
    state.processors = std::move(processors.brands);
    state.physical_cores = processors.physical_cores;
    if (const auto times = read_processor_times(sources_.proc_root))
      state.processor_baseline = ProcessorTimes{times->first, times->second};
    state.created_at = sources_.monotonic_now();
    state_ = std::move(state);
  }
  State& state = *state_;
  const auto now = sources_.monotonic_now();
  // A clock reading earlier than taken_at also returns the kept snapshot.
  if (state.taken_at && (now < *state.taken_at || now - *state.taken_at < snapshot_reuse_window)) return state.snapshot;

  const MemoryFigures memory = read_memory_figures(sources_.proc_root);
  HardwareSnapshot snapshot;
  snapshot.os = "linux";
  snapshot.architecture = machine_architecture();
  snapshot.host = read_host(sources_.proc_root);
  if (!state.processors.empty()) snapshot.cpu = state.processors.front();
  snapshot.threads = state.processors.size();
  snapshot.physical_cores = state.physical_cores;
  snapshot.cpu_usage_percent = processor_load(state, now);
  snapshot.memory_bytes = memory.total;
  // Available memory above the total would make the unsigned subtraction below wrap.
  snapshot.available_memory_bytes = std::min(memory.available, memory.total);
  snapshot.used_memory_bytes = memory.total - snapshot.available_memory_bytes;
  // The call also fills snapshot.discovery, so it must come before the conversion to JSON.
  snapshot.accelerators = accelerators(snapshot.discovery);
  snapshot.sampled_at = unix_seconds(sources_.wall_now());
  snapshot.backends = {BackendAvailability{"cpu", true}};
  snapshot.gpu_qualification = "requires_engine_test";

  state.snapshot = json::to_value(snapshot);
  // The clock is read again so that the reuse window starts after the measurement, however long
  // the steps above took.
  state.taken_at = sources_.monotonic_now();
  return state.snapshot;
}

// Busy share of the time since the stored baseline, which each successful reading replaces. From
// idle 850 of 1000 to idle 900 of 1200, 50 of 200 ticks were idle: 75 percent. An early return or
// a failed read leaves the baseline as it was.
std::optional<double> HardwareInventory::processor_load(State& state, std::chrono::steady_clock::time_point now) {
  // Too soon after the first sample for a meaningful figure.
  if (now < state.created_at || now - state.created_at < first_processor_reading) return std::nullopt;
  const auto times = read_processor_times(sources_.proc_root);
  if (!times) return std::nullopt;
  const auto previous = std::exchange(state.processor_baseline, ProcessorTimes{times->first, times->second});
  // Without an earlier reading this call only sets the baseline, and the next one can give a
  // figure.
  if (!previous) return std::nullopt;
  // Converting before subtracting lets a counter that went down give a negative difference instead
  // of wrapping.
  const double total = static_cast<double>(times->second) - static_cast<double>(previous->total);
  const double idle = static_cast<double>(times->first) - static_cast<double>(previous->idle);
  // A 32-bit figure as the system reports it, widened unchanged.
  const float load = static_cast<float>((total - idle) / total * 100.0);
  // Two equal readings divide 0 by 0, which gives NaN and so no figure.
  if (!std::isfinite(load)) return std::nullopt;
  return static_cast<double>(std::clamp(load, 0.0F, 100.0F));
}

std::vector<AcceleratorRecord> HardwareInventory::accelerators(AcceleratorDiscovery& discovery) {
  AdapterDiscovery found = sources_.adapters->enumerate_dxcore_adapters();
  discovery.gpu = found.gpu_complete ? DiscoveryStatus::complete : DiscoveryStatus::unavailable;
  discovery.npu = found.npu_complete ? DiscoveryStatus::complete : DiscoveryStatus::unavailable;
  std::vector<AcceleratorRecord> records = std::move(found.records);
  // If the tool gives nothing or its output cannot be parsed, the adapter records stay as found.
  if (const auto output = query_nvidia_smi(sources_.nvidia_smi)) {
    if (auto nvidia = parse_nvidia_smi_csv(*output)) {
      // nvidia-smi knows NVIDIA GPUs better: it replaces their adapter records.
      std::erase_if(records, [](const AcceleratorRecord& r) { return r.kind == AcceleratorKind::gpu && r.vendor == "NVIDIA"; });
      std::move(nvidia->begin(), nvidia->end(), std::back_inserter(records));
    }
  }
  // Orders by the kind's word, then by id, so the list does not depend on the order of discovery
  // when ids differ.
  std::stable_sort(records.begin(), records.end(), [](const AcceleratorRecord& a, const AcceleratorRecord& b) {
    const std::string_view kind_a = json::word_of(a.kind);
    const std::string_view kind_b = json::word_of(b.kind);
    if (kind_a != kind_b) return kind_a < kind_b;
    return a.id < b.id;
  });
  return records;
}

// Callers share one inventory and so its lock, baseline and kept snapshot. The local static is
// initialised once even when several threads arrive together.
json::Value collect_hardware_snapshot() {
  // Never destroyed: a caller may still be measuring while the process ends.
  static auto* const inventory = new HardwareInventory();
  return inventory->collect_hardware_snapshot();
}

}  // namespace tavrin::platform

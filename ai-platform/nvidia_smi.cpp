/*
 * Runs the nvidia-smi tool and turns its CSV answer into accelerator records or into free memory
 * per PCI bus. query_nvidia_smi fetches the text, and both parse_nvidia_smi_csv and
 * free_memory_by_bus read it through parse_gpu_lines, so they accept exactly the same text. A
 * malformed line refuses the whole answer, while an unusable number only leaves its own field
 * unset. Failures come back as an empty optional or map, without a reason.
 */
#include "ai-platform/nvidia_smi.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "ai-core/json/json.hpp"
#include "ai-core/pci_bus_id.hpp"
#include "ai-core/unicode.hpp"
#include "ai-platform/process_launcher.hpp"
#include "ai-core/text.hpp"

namespace tavrin::platform {

namespace {

constexpr std::array<std::string_view, 2> tool_environment_names{"PATH", "LD_LIBRARY_PATH"};
// The order of these columns fixes the indexes 0 to 5 used in parse_gpu_lines; change both
// together.
constexpr std::string_view query_argument = "--query-gpu=uuid,name,memory.total,memory.used,utilization.gpu,pci.bus_id";
// Without a heading or units every line is a GPU and the numbers stand bare, memory in MiB.
constexpr std::string_view format_argument = "--format=csv,noheader,nounits";
constexpr double bytes_per_mib = 1'048'576.0;

// A decimal floating-point number, an optional sign in front, nothing around it.
std::optional<double> parse_decimal(std::string_view text) {
  // from_chars takes a minus but no plus, so the plus is removed here; "+-5" must not then pass as
  // -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Tested before the range error: from_chars sets `end` past the number even when it is out of
  // range, so trailing text is refused in that case too.
  if (text.empty() || end != text.data() + text.size()) return std::nullopt;
  // Well formed but beyond the type: infinity, or zero for a tiny value.
  if (error == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  if (error != std::errc{}) return std::nullopt;
  return value;
}

// MiB to bytes, truncated and saturated at the limits of the type.
std::uint64_t mib_to_bytes(double mib) {
  const double bytes = mib * bytes_per_mib;
  // Written as a negation so that NaN also gives 0.
  if (!(bytes > 0)) return 0;
  // The constant is 2^64. Converting a double that large to a 64-bit integer is undefined, so it
  // is caught before the cast. 1.5 MiB simply becomes 1572864.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

// `bus_field` points into the parsed text, which must outlive this line; the record owns its
// strings.
struct GpuLine {
  AcceleratorRecord record;
  std::string_view bus_field;
};

// Blank lines are skipped, but one line with a wrong field count, a bad id or an empty name
// discards all the GPUs.
std::optional<std::vector<GpuLine>> parse_gpu_lines(std::string_view text) {
  std::vector<GpuLine> gpus;
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (trim_unicode_whitespace(line).empty()) continue;

    const auto fields = split(line, ',');
    if (fields.size() != 6) return std::nullopt;
    const std::string_view id = fields[0];
    if (id.size() < 4 || id.size() > 100 || !id.starts_with("GPU-") || fields[1].empty()) return std::nullopt;

    AcceleratorRecord record =
        new_accelerator_record(std::string(id), AcceleratorKind::gpu, std::string(fields[1]), std::string(nvidia_smi_source));
    record.vendor = "NVIDIA";
    record.metrics_scope = MetricsScope::machine;
    record.memory_measurement = MemoryMeasurement::driver_used;
    // A total must be above zero and below 1048576 MiB, which is 1 TiB. Anything else, including
    // text that is no number, leaves the memory unset and keeps the GPU.
    if (const auto total = parse_decimal(trim_unicode_whitespace(fields[2])); total && std::isfinite(*total) && *total > 0 && *total < 1'048'576)
      record.memory_bytes = mib_to_bytes(*total);
    // Must follow the total: used memory is kept only when a total is known and not exceeded. Of
    // 24576 MiB, 1024 used is stored as 1073741824 bytes.
    if (const auto used = parse_decimal(trim_unicode_whitespace(fields[3]));
        used && std::isfinite(*used) && *used >= 0 && record.memory_bytes && mib_to_bytes(*used) <= *record.memory_bytes)
      record.used_memory_bytes = mib_to_bytes(*used);
    if (const auto load = parse_decimal(trim_unicode_whitespace(fields[4])); load && std::isfinite(*load) && *load >= 0 && *load <= 100)
      record.utilization_percent = *load;

    gpus.push_back({std::move(record), fields[5]});
    // Checked after adding, so exactly the limit passes and one more refuses the whole text.
    if (gpus.size() > nvidia_smi_gpu_limit) return std::nullopt;
  }
  // Text with no GPU line is a failure, not an empty list.
  if (gpus.empty()) return std::nullopt;
  return gpus;
}

}  // namespace

// Returns the first match in the order of the search path.
std::optional<std::filesystem::path> find_on_search_path(std::string_view name, std::string_view search_path) {
  for (std::string_view folder : split(search_path, ':')) {
    // A relative entry would search wherever the server happens to run.
    if (folder.empty() || folder.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(folder) / name;
    struct stat info {};
    // A folder can carry the execute bit as well, hence the test for a regular file; stat follows
    // symbolic links, so a link to the program qualifies.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_nvidia_smi() {
  const char* search_path = std::getenv("PATH");
  if (search_path == nullptr) return std::nullopt;
  return find_on_search_path("nvidia-smi", search_path);
}

// Blocks until the run ends. No program, a failed run and unreadable output all give nothing.
std::optional<std::string> query_nvidia_smi(const NvidiaSmiLocator& locate) {
  const auto program = locate();
  if (!program) return std::nullopt;
  LaunchOptions options;
  options.program = *program;
  options.arguments = {std::string(query_argument), std::string(format_argument)};
  options.environment = filtered_environment(tool_environment_names);
  options.capture_stdout = true;
  // The output is read while the tool runs: a pipe left full would stall it
  // into the time limit.
  auto run = run_captured(options, nvidia_smi_time_limit, nvidia_smi_output_limit);
  // Output from a run without a successful status is dropped even if some arrived, since it may be
  // cut short.
  if (!run || !run->status || !run->status->success()) return std::nullopt;
  std::string output = std::move(run->output);
  if (!json::is_valid_utf8(output)) return std::nullopt;
  return output;
}

std::optional<std::vector<AcceleratorRecord>> parse_nvidia_smi_csv(std::string_view text) {
  auto gpus = parse_gpu_lines(text);
  if (!gpus) return std::nullopt;
  std::vector<AcceleratorRecord> records;
  records.reserve(gpus->size());
  for (auto& gpu : *gpus) records.push_back(std::move(gpu.record));
  return records;
}

// Keys are normalised bus ids, values free bytes. A GPU whose bus id or memory figures are
// unusable is left out and the others stay.
std::map<std::string, std::uint64_t> free_memory_by_bus(std::string_view text) {
  const auto gpus = parse_gpu_lines(text);
  if (!gpus) return {};
  std::map<std::string, std::uint64_t> free;
  for (const auto& gpu : *gpus) {
    const auto bus = normalize_pci_bus_id(trim_unicode_whitespace(gpu.bus_field));
    if (!bus) continue;
    const auto& record = gpu.record;
    // With 24576 MiB in total and 1024 used, the entry is 23552 MiB, or 24696061952 bytes. The
    // order test keeps the unsigned subtraction from wrapping.
    if (!record.memory_bytes || !record.used_memory_bytes || *record.memory_bytes < *record.used_memory_bytes) continue;
    // Two lines with the same normalised bus id make it unclear which figure belongs to it, so the
    // whole map is given up.
    if (!free.emplace(*bus, *record.memory_bytes - *record.used_memory_bytes).second) return {};
  }
  return free;
}

// An empty map may mean that the tool failed or that no GPU had usable figures; callers should
// read it as unknown, not as no free memory.
std::map<std::string, std::uint64_t> nvidia_free_memory_by_bus(const NvidiaSmiLocator& locate) {
  const auto output = query_nvidia_smi(locate);
  if (!output) return {};
  return free_memory_by_bus(*output);
}

}  // namespace tavrin::platform

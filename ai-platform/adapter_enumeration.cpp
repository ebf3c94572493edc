/*
 * Finds PCI display and compute devices under sysfs and turns each into an accelerator record with
 * identifier, name, memory figures and load. The device folders are listed first, then each is
 * resolved to its real path, checked and read; one that cannot be read lowers its kind's
 * completeness flag while the others go on. Two things outlive a call, each under its own mutex:
 * resolved names, and the last busy-time sample per adapter. A load taken from a busy-time counter
 * therefore appears from the second enumeration at the earliest.
 */
#include "ai-platform/adapter_enumeration.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ai-core/pci_bus_id.hpp"
#include "ai-core/json/json.hpp"
#include "ai-platform/file_text.hpp"
#include "ai-platform/nvidia_smi.hpp"

namespace tavrin::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds sample_lifetime{60};

// A sysfs attribute: one value and a line feed.
std::optional<std::string> read_attribute(const fs::path& file) {
  auto text = read_file_text(file);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ' || text->back() == '\t')) text->pop_back();
  return text;
}

// std::from_chars skips no blanks and takes no 0x prefix, and the end check refuses anything left
// over, so "12 MB" and a value too large for N both give nothing. Callers trim the text and cut
// the prefix first.
template <class N>
std::optional<N> parse_number(std::string_view text, int base) {
  N value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> read_decimal(const fs::path& file) {
  const auto text = read_attribute(file);
  return text ? parse_number<std::uint64_t>(*text, 10) : std::nullopt;
}

std::optional<std::uint32_t> read_hex(const fs::path& file) {
  auto text = read_attribute(file);
  if (!text || !text->starts_with("0x")) return std::nullopt;
  return parse_number<std::uint32_t>(std::string_view(*text).substr(2), 16);
}

// Entries `prefix` + number of a device class folder, by number; nothing when
// the class does not exist.
std::optional<std::vector<fs::path>> class_devices(const fs::path& folder, std::string_view prefix) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::vector<std::pair<std::uint32_t, fs::path>> found;
  // A failed increment sets the iterator to the end, so the loop stops and the error check after
  // it turns a partial list into nothing.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // The rest of the name must be a number, which leaves out connector entries such as
    // card0-DP-1. Sorting by that number puts card2 before card10.
    if (const auto number = parse_number<std::uint32_t>(std::string_view(name).substr(prefix.size()), 10))
      found.emplace_back(*number, it->path() / "device");
  }
  if (error) return std::nullopt;
  std::sort(found.begin(), found.end());
  std::vector<fs::path> devices;
  for (auto& entry : found) devices.push_back(std::move(entry.second));
  return devices;
}

// PCI display controllers bound to a driver, by address.
std::optional<std::vector<fs::path>> pci_display_devices(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::vector<fs::path> devices;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const auto device_class = read_hex(it->path() / "class");
    // The class code is 24 bits with the base class on top: 0x030200 >> 16 is 0x03, a display
    // controller.
    if (!device_class || (*device_class >> 16) != 0x03) continue;
    if (!fs::exists(it->path() / "driver", error)) continue;
    devices.push_back(it->path());
  }
  if (error) return std::nullopt;
  std::sort(devices.begin(), devices.end());
  return devices;
}

bool is_pci_function(const fs::path& device) {
  std::error_code error;
  // The subsystem link, once resolved, ends in the name of the device's bus. A missing link is an
  // error here and counts as not PCI.
  const fs::path subsystem = fs::canonical(device / "subsystem", error);
  return !error && subsystem.filename() == "pci";
}

std::optional<std::string> vendor_word(std::uint32_t vendor) {
  switch (vendor) {
    case 0x1002:
    case 0x1022: return "AMD";
    case 0x10DE: return "NVIDIA";
    case 0x8086: return "Intel";
    default: return std::nullopt;
  }
}

// The identifier of a PCI function: its domain, then its routing id (bus,
// device and function), as two 8-digit halves. Stable across restarts.
std::optional<std::string> adapter_id(const fs::path& device) {
  const auto bus = normalize_pci_bus_id(device.filename().string());
  if (!bus) return std::nullopt;
  const std::string_view text = *bus;  // dddddddd:bb:dd.f
  const auto domain = parse_number<std::uint32_t>(text.substr(0, 8), 16);
  const auto bus_number = parse_number<std::uint32_t>(text.substr(9, 2), 16);
  const auto slot = parse_number<std::uint32_t>(text.substr(12, 2), 16);
  const auto function = parse_number<std::uint32_t>(text.substr(15, 1), 16);
  if (!domain || !bus_number || !slot || !function) return std::nullopt;
  // Eight bits of bus, five of device, three of function: 0000:65:02.1 gives 0x6500 | 0x10 | 1, so
  // dxcore-00000000-00006511.
  return fmt::format("dxcore-{:08x}-{:08x}", *domain, (*bus_number << 8) | (*slot << 3) | *function);
}

struct PciNames {
  std::optional<std::string> vendor;
  std::optional<std::string> device;
};

// The vendor and device lines of the PCI name database.
PciNames look_up_pci_names(std::string_view database, std::uint32_t vendor, std::uint32_t device) {
  const std::string vendor_key = fmt::format("{:04x}", vendor);
  const std::string device_key = fmt::format("{:04x}", device);
  PciNames names;
  auto name_after = [](std::string_view line) {
    line.remove_prefix(std::min(line.size(), std::size_t{4}));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    return std::string(line);
  };
  while (!database.empty()) {
    const auto end = database.find('\n');
    const std::string_view line = database.substr(0, end);
    database = end == std::string_view::npos ? std::string_view{} : database.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    // Until the vendor's line is found everything else is skipped; afterwards a single tab marks
    // one of its devices and two tabs a subsystem, which is passed over. A vendor without the
    // device returns with only the vendor name set.
    if (!names.vendor) {
      if (line.starts_with(vendor_key) && line.size() > 4 && line[4] == ' ') names.vendor = name_after(line);
      continue;
    }
    if (line.starts_with("\t\t")) continue;
    if (!line.starts_with('\t')) break;  // the next vendor
    const std::string_view entry = line.substr(1);
    if (entry.starts_with(device_key) && entry.size() > 4 && entry[4] == ' ') {
      names.device = name_after(entry);
      break;
    }
  }
  return names;
}

}  // namespace

SysfsAdapterSource::SysfsAdapterSource(SysfsLayout layout, Clock now)
    : layout_(std::move(layout)), now_(std::move(now)) {}

AdapterDiscovery SysfsAdapterSource::enumerate_dxcore_adapters() {
  AdapterDiscovery discovery;
  auto gpus = class_devices(layout_.sys_root / "class" / "drm", "card");
  // The fallback is for a class folder that cannot be opened; an existing but empty one stands as
  // a complete list of no GPUs.
  if (!gpus) gpus = pci_display_devices(layout_.sys_root / "bus" / "pci" / "devices");
  if (gpus) discovery.gpu_complete = read_adapter_list(AcceleratorKind::gpu, *gpus, discovery.records);
  // No second list for NPUs: a kernel without the accel class cannot say.
  if (const auto npus = class_devices(layout_.sys_root / "class" / "accel", "accel"))
    discovery.npu_complete = read_adapter_list(AcceleratorKind::npu, *npus, discovery.records);
  return discovery;
}

bool SysfsAdapterSource::read_adapter_list(AcceleratorKind kind, const std::vector<fs::path>& devices,
                                           std::vector<AcceleratorRecord>& records) {
  bool complete = true;
  const std::size_t count = std::min(devices.size(), adapter_list_limit);
  for (std::size_t i = 0; i < count; ++i) {
    if (auto record = read_adapter(kind, devices[i], complete)) records.push_back(std::move(*record));
  }
  return complete;
}

std::optional<AcceleratorRecord> SysfsAdapterSource::read_adapter(AcceleratorKind kind, const fs::path& entry,
                                                                  bool& complete) {
  std::error_code error;
  // The listed paths may be links; the real folder's name is the PCI address that adapter_id
  // needs.
  const fs::path device = fs::canonical(entry, error);
  if (error) {
    complete = false;
    return std::nullopt;
  }
  // Virtual and firmware adapters (simpledrm, vkms, ...) are left out quietly.
  if (!is_pci_function(device)) return std::nullopt;
  const auto vendor = read_hex(device / "vendor");
  const auto device_id = read_hex(device / "device");
  if (!vendor || !device_id) {
    complete = false;
    return std::nullopt;
  }
  std::string name = device_name(*vendor, *device_id);
  auto id = adapter_id(device);
  // Database text is taken as raw bytes, so its encoding is checked here; a bad name or address
  // makes the list incomplete and yields no record.
  if (!json::is_valid_utf8(name) || !id) {
    complete = false;
    return std::nullopt;
  }
  AcceleratorRecord record = new_accelerator_record(std::move(*id), kind, std::move(name), std::string(adapter_source));
  record.vendor = vendor_word(*vendor);
  // Memory as the driver reports it (amdgpu: VRAM, and GTT as the shared part).
  if (const auto bytes = read_decimal(device / "mem_info_vram_total"); bytes && *bytes != 0) record.memory_bytes = bytes;
  if (const auto bytes = read_decimal(device / "mem_info_gtt_total"); bytes && *bytes != 0) record.shared_memory_bytes = bytes;
  read_adapter_metrics(device, record);
  return record;
}

void SysfsAdapterSource::read_adapter_metrics(const fs::path& device, AcceleratorRecord& record) {
  // Unlike the totals, a zero is kept here. Measurement and scope are set only alongside a figure
  // that was read.
  if (const auto used = read_decimal(device / "mem_info_vram_used")) {
    record.used_memory_bytes = used;
    record.memory_measurement = MemoryMeasurement::resident;
    record.metrics_scope = MetricsScope::machine;
  }
  if (const auto used = read_decimal(device / "mem_info_gtt_used")) {
    record.used_shared_memory_bytes = used;
    record.memory_measurement = MemoryMeasurement::resident;
    record.metrics_scope = MetricsScope::machine;
  }
  std::optional<double> load;
  std::error_code error;
  // A readable percentage decides the branch even when it is above 100: it is then dropped, and
  // the busy-time counter is not tried.
  if (const auto percent = read_decimal(device / "gpu_busy_percent")) {
    // The driver's own load figure.
    if (*percent <= 100) load = static_cast<double>(*percent);
  } else if (fs::exists(device / "npu_busy_time_us", error)) {
    // A running busy-time counter: the load is its growth between two inventories.
    sample_busy_time(record, read_decimal(device / "npu_busy_time_us"), load);
  }
  if (load) {
    record.utilization_percent = load;
    record.metrics_scope = MetricsScope::machine;
  }
}

void SysfsAdapterSource::sample_busy_time(const AcceleratorRecord& record, std::optional<std::uint64_t> busy_microseconds,
                                          std::optional<double>& load) {
  const auto now = now_();
  std::lock_guard lock(samples_mutex_);
  // Expiry runs before the counter is looked at, so old samples go even when this reading failed.
  // The order test keeps a clock reading earlier than the sample from counting as an age.
  std::erase_if(busy_time_samples_, [&](const auto& entry) { return now >= entry.second.at && now - entry.second.at >= sample_lifetime; });
  if (!busy_microseconds) return;
  // One engine per adapter: physical adapter 0, engine 0.
  const std::string key = record.id + ":0:0";
  std::optional<BusyTimeSample> previous;
  if (const auto it = busy_time_samples_.find(key); it != busy_time_samples_.end()) previous = it->second;
  // The new sample is stored before the checks below, so a refused reading still becomes the base
  // for the next one. The copy in previous keeps the old values.
  busy_time_samples_[key] = BusyTimeSample{now, *busy_microseconds};
  if (!previous) return;
  const double interval = now >= previous->at ? std::chrono::duration<double>(now - previous->at).count() : 0.0;
  // A counter that went down would wrap the unsigned subtraction below. Intervals outside 0.2 to
  // 20 seconds give no load, and a clock that went back counts as 0.0 and so fails the lower
  // bound.
  if (*busy_microseconds < previous->busy_microseconds || interval < 0.2 || interval > 20.0) return;
  // Busy seconds over elapsed seconds: a growth of 500,000 microseconds in 2 seconds is 0.5 / 2 *
  // 100 = 25 percent.
  const double percent =
      static_cast<double>(*busy_microseconds - previous->busy_microseconds) / 1'000'000.0 / interval * 100.0;
  // An overshoot of up to 5 points is cut to 100; anything higher is discarded and leaves the load
  // unset.
  if (!std::isfinite(percent) || percent > 105.0) return;
  load = std::min(percent, 100.0);
}

std::string SysfsAdapterSource::device_name(std::uint32_t vendor, std::uint32_t device) {
  const std::uint32_t key = (vendor << 16) | device;
  // Held across the file read, so simultaneous callers do not each parse the database for the same
  // name.
  std::lock_guard lock(names_mutex_);
  if (const auto it = names_.find(key); it != names_.end()) return it->second;
  PciNames names;
  for (const auto& file : layout_.device_names) {
    if (const auto database = read_file_text(file)) {
      names = look_up_pci_names(*database, vendor, device);
      // The first readable file decides even if it lacks the ids; the next is not consulted.
      break;
    }
  }
  std::string name;
  if (names.vendor && names.device)
    name = *names.vendor + " " + *names.device;
  else if (names.vendor)
    name = fmt::format("{} Device {:04x}", *names.vendor, device);
  else
    name = fmt::format("Device {:04x}:{:04x}", vendor, device);
  // Fallback names are kept too, so a database installed later does not change them for this
  // object.
  names_.emplace(key, name);
  return name;
}

}  // namespace tavrin::platform

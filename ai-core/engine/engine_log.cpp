#include "ai-core/engine/engine_log.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "ai-core/engine/device_names.hpp"
#include "ai-core/pci_bus_id.hpp"
#include "ai-core/text.hpp"
#include "ai-core/unicode.hpp"

namespace tavrin {

namespace {

constexpr char escape = '\x1b';

// Colour and cursor sequences (escape, '[', ..., final byte 64..126) removed.
std::string without_control_sequences(std::string_view line) {
  std::string clean;
  clean.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == escape && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !(line[i] >= 64 && line[i] <= 126)) ++i;
      if (i < line.size()) ++i;
      continue;
    }
    clean.push_back(line[i++]);
  }
  return clean;
}

// Tokens between runs of Unicode white space.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const auto c = next_code_point(text, pos);
    if (!c) pos = at + 1;
    if (c && is_unicode_whitespace(*c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

bool is_device_token(std::string_view token) {
  return parse_device_line(std::string(token) + ": device").has_value();
}

std::optional<std::string_view> buffer_kind(std::string_view word, std::string_view source) {
  if (word == "KV") return "kv";
  if (word == "RS") return "recurrent";
  if (word == "output") return "output";
  if (word == "compute") return "compute";
  if (word == "model") {
    if (source == "load_tensors:") return "weights";
    if (source == "clip_model_load:" || source == "clip_model_loader:") return "projector";
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 9> buffer_sources{
    "load_tensors:",       "mtmd_context:",      "llama_context:",       "sched_reserve:",
    "llama_kv_cache:",     "clip_model_load:",   "clip_model_loader:",   "llama_kv_cache_iswa:",
    "llama_memory_recurrent:"};

constexpr double mebibyte = 1048576.0;

// "<decimal> MiB", finite, from 0 up to but excluding 1 TiB, in bytes.
std::optional<std::uint64_t> mebibytes(std::string_view text) {
  text = trim_unicode_whitespace(text);
  if (!text.ends_with(" MiB")) return std::nullopt;
  text = trim_unicode_whitespace(text.substr(0, text.size() - 4));
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value) || value < 0 || value >= mebibyte) return std::nullopt;
  return static_cast<std::uint64_t>(value * mebibyte);
}

void read_buffer_size(EngineLogState& state, std::string_view clean) {
  static constexpr std::string_view marker = "buffer size =";
  const std::size_t at = clean.find(marker);
  if (at == std::string_view::npos) return;
  const auto words = tokens(clean.substr(0, at));
  const auto device = std::find_if(words.begin(), words.end(), is_device_token);
  if (device == words.end() || device + 1 == words.end()) return;
  const auto source = std::find_if(words.begin(), words.end(), [](std::string_view word) {
    return std::find(buffer_sources.begin(), buffer_sources.end(), word) != buffer_sources.end();
  });
  if (source == words.end()) return;
  const auto kind = buffer_kind(*(device + 1), *source);
  if (!kind) return;
  const auto bytes = mebibytes(clean.substr(at + marker.size()));
  if (!bytes) return;
  auto& entry = state.buffer_bytes[{std::string(*device), std::string(*kind)}];
  entry = std::max(entry, *bytes);
}

std::optional<std::uint32_t> layer_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void read_offload(EngineLogState& state, std::string_view lower) {
  if (!lower.contains("load_tensors:") || !lower.contains("offloaded") || !lower.contains("layers to gpu")) return;
  const auto after = tokens(lower.substr(lower.find("offloaded") + 9));
  if (after.empty()) return;
  const std::size_t slash = after.front().find('/');
  if (slash == std::string_view::npos) return;
  const auto n = layer_count(after.front().substr(0, slash));
  const auto m = layer_count(after.front().substr(slash + 1));
  if (!n || !m || *n > *m || *m == 0) return;
  state.offloaded_layers = std::max(state.offloaded_layers, *n);
  state.offload_reported = true;
}

bool reports_out_of_memory(std::string_view lower) {
  if (lower.contains("erroroutofdevicememory") || lower.contains("out of device memory")) return true;
  if (lower.contains("device memory allocation") && lower.contains("failed")) return true;
  return (lower.contains("cuda") || lower.contains("vulkan")) &&
         (lower.contains("out of memory") || lower.contains("not enough memory") ||
          lower.contains("failed to allocate"));
}

// Every text between a "(" and the next ")" that is a PCI bus id, canonical.
std::vector<std::string> bus_ids(std::string_view rest) {
  std::vector<std::string> ids;
  for (std::size_t open = rest.find('('); open != std::string_view::npos; open = rest.find('(', open + 1)) {
    const std::size_t close = rest.find(')', open + 1);
    if (close == std::string_view::npos) break;
    if (auto id = normalize_pci_bus_id(rest.substr(open + 1, close - open - 1))) ids.push_back(std::move(*id));
  }
  return ids;
}

// One address for a device only while every line agrees on it.
void record_bus_ids(EngineLogState& state, const std::string& device, std::vector<std::string> ids) {
  if (ids.empty()) return;
  if (ids.size() > 1) {
    state.device_bus_ids[device] = std::nullopt;
    return;
  }
  const auto [entry, inserted] = state.device_bus_ids.try_emplace(device, std::move(ids.front()));
  if (!inserted && entry->second != ids.front()) entry->second = std::nullopt;
}

void read_device_in_use(EngineLogState& state, std::string_view clean) {
  static constexpr std::string_view marker = "using device ";
  const std::size_t at = clean.find(marker);
  if (at == std::string_view::npos) return;
  std::string_view rest = clean.substr(at + marker.size());
  rest = rest.substr(0, rest.find(marker));
  const auto words = tokens(rest);
  if (words.empty() || !is_device_token(words.front())) return;
  std::string device(words.front());
  state.last_device = device;
  if (std::find(state.devices.begin(), state.devices.end(), device) == state.devices.end())
    state.devices.push_back(device);
  record_bus_ids(state, device, bus_ids(rest));
}

// The oldest lines go first; one line alone keeps at most the bound.
void keep_start_line(std::string& kept, std::string_view line) {
  if (trim_unicode_whitespace(line).empty()) return;
  kept.append(utf8_prefix(line, start_output_limit - 1)).push_back('\n');
  while (kept.size() > start_output_limit) kept.erase(0, kept.find('\n') + 1);
}

}  // namespace

void parse_engine_log_line(EngineLogState& state, std::string_view line) {
  const std::string clean = without_control_sequences(line);
  const std::string lower = ascii_lower(clean);
  if (!state.frozen) {
    read_buffer_size(state, clean);
    read_offload(state, lower);
  }
  if (reports_out_of_memory(lower)) state.out_of_memory = true;
  if (!state.frozen) {
    read_device_in_use(state, clean);
    keep_start_line(state.start_output, clean);
  }
}

std::string start_output_text(const EngineLogState& state) {
  std::string_view kept = state.start_output;
  if (kept.ends_with('\n')) kept.remove_suffix(1);
  return std::string(kept);
}

ObservedBackend observed_offload_backend(const EngineLogState& state) {
  if (state.offloaded_layers == 0 || state.devices.empty()) return {"unknown", std::nullopt};
  const auto all = [&](std::string_view prefix) {
    return std::all_of(state.devices.begin(), state.devices.end(), [&](const std::string& name) {
      return name.size() > prefix.size() && name.starts_with(prefix);
    });
  };
  std::string label;
  if (all("CUDA"))
    label = "cuda";
  else if (all("Vulkan"))
    label = "vulkan";
  else
    return {"unknown", std::nullopt};
  std::optional<std::string> device;
  if (state.devices.size() == 1) device = state.devices.front();
  return {std::move(label), std::move(device)};
}

}  // namespace tavrin

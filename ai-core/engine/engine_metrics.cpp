#include "ai-core/engine/engine_metrics.hpp"

#include <charconv>
#include <cmath>

namespace tavrin {

namespace {

constexpr std::string_view decodes_name = "llamacpp:n_decode_total";
constexpr std::string_view processing_name = "llamacpp:requests_processing";

bool blank(char c) { return c == ' ' || c == '\t'; }

// The value of a sample line of `name`, when the line is one.
std::optional<double> sample_value(std::string_view line, std::string_view name) {
  if (!line.starts_with(name)) return std::nullopt;
  std::string_view rest = line.substr(name.size());
  if (!rest.empty() && rest.front() == '{') {
    const auto end = rest.find('}');
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
  if (rest.empty() || !blank(rest.front())) return std::nullopt;
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  std::size_t length = 0;
  while (length < rest.size() && !blank(rest[length])) ++length;
  double value = 0;
  const char* first = rest.data();
  if (length > 0 && *first == '+') ++first;
  const auto [end, error] = std::from_chars(first, rest.data() + length, value);
  if (error != std::errc() || end != rest.data() + length || !std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<EngineLoad> parse_engine_metrics(std::string_view text) {
  std::optional<double> decodes;
  std::optional<double> processing;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('#')) continue;
    if (!decodes) decodes = sample_value(line, decodes_name);
    if (!processing) processing = sample_value(line, processing_name);
  }
  if (!decodes || !processing) return std::nullopt;
  return EngineLoad{*decodes, *processing};
}

bool engine_progressed(const EngineLoad& now, const std::optional<EngineLoad>& before) {
  return now.requests_processing > 0 || (before && now.decodes != before->decodes);
}

}  // namespace tavrin

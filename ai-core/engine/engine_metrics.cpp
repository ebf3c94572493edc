/*
 * Pulls six figures out of a metrics text in one pass over its lines and builds an EngineLoad from
 * them. A line that is not a comment is tried against the names that have no value yet, and
 * sample_value decides whether it is a usable sample. Decodes and requests in hand are required,
 * while the four work figures come together or not at all. engine_progressed compares two such
 * results.
 */
#include "ai-core/engine/engine_metrics.hpp"

#include <charconv>
#include <cmath>
#include <iterator>

#include "ai-core/text.hpp"

namespace tavrin {

namespace {

constexpr std::string_view decodes_name = "llamacpp:n_decode_total";
constexpr std::string_view processing_name = "llamacpp:requests_processing";
constexpr std::string_view prompt_tokens_name = "llamacpp:prompt_tokens_total";
constexpr std::string_view prompt_seconds_name = "llamacpp:prompt_seconds_total";
constexpr std::string_view generated_tokens_name = "llamacpp:tokens_predicted_total";
constexpr std::string_view generation_seconds_name = "llamacpp:tokens_predicted_seconds_total";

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
  // A blank must follow the name or its labels, so a longer name that merely begins the same way
  // is not taken for this one.
  if (rest.empty() || !blank(rest.front())) return std::nullopt;
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  std::size_t length = 0;
  while (length < rest.size() && !blank(rest[length])) ++length;
  double value = 0;
  const char* first = rest.data();
  // std::from_chars accepts no leading plus sign, so it is stepped over first.
  if (length > 0 && *first == '+') ++first;
  const auto [end, error] = std::from_chars(first, rest.data() + length, value);
  // from_chars also reads inf and nan, and stops early in text such as 12abc; both end here as no
  // value.
  if (error != std::errc() || end != rest.data() + length || !std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<EngineLoad> parse_engine_metrics(std::string_view text) {
  const std::string_view names[] = {decodes_name,      processing_name,       prompt_tokens_name,
                                    prompt_seconds_name, generated_tokens_name, generation_seconds_name};
  std::optional<double> values[std::size(names)];
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('#')) continue;
    for (std::size_t i = 0; i < std::size(names); ++i)
      if (!values[i]) values[i] = sample_value(line, names[i]);
  }
  // These bindings follow the order of names above, so the two lists must change together.
  const auto& [decodes, processing, prompt_tokens, prompt_seconds, generated_tokens, generation_seconds] = values;
  if (!decodes || !processing) return std::nullopt;
  EngineLoad load{*decodes, *processing, std::nullopt};
  if (prompt_tokens && prompt_seconds && generated_tokens && generation_seconds)
    load.work = EngineWork{*prompt_tokens, *prompt_seconds, *generated_tokens, *generation_seconds};
  return load;
}

bool engine_progressed(const EngineLoad& now, const std::optional<EngineLoad>& before) {
  // Any difference counts, not only a rise: a counter going from 40 to 3, as after a restart,
  // still shows work.
  return now.requests_processing > 0 || (before && now.decodes != before->decodes);
}

}  // namespace tavrin

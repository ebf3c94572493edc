#pragma once
// What the engine's "/metrics" answer (Prometheus text) tells of its work:
// how many decodes it has run and how many requests it has in hand. The
// engine writes its figures as floating-point text, so a large count moves
// only in its leading digits.
#include <optional>
#include <string_view>

namespace tavrin {

struct EngineLoad {
  double decodes = 0;              // llamacpp:n_decode_total
  double requests_processing = 0;  // llamacpp:requests_processing
};

// Both figures, or nothing when either is missing or not a finite number of
// at least 0. The first sample of each name counts; labels and a timestamp
// after the value are allowed.
std::optional<EngineLoad> parse_engine_metrics(std::string_view text);

// Whether the engine worked between two answers: it had a request in hand
// when it answered (it answers between decodes), or it decoded meanwhile.
bool engine_progressed(const EngineLoad& now, const std::optional<EngineLoad>& before);

}  // namespace tavrin

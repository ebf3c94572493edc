#pragma once
// What the engine's "/metrics" answer (Prometheus text) tells of its work:
// how many decodes it has run and how many requests it has in hand, and the
// tokens it has read and generated in all with the seconds each took. The
// engine writes its figures as floating-point text, so a large count moves
// only in its leading digits.
#include <optional>
#include <string_view>

namespace tavrin {

// Its totals since it started, as it adds them up: a prompt's once it has
// been read, an answer's once it has ended.
struct EngineWork {
  double prompt_tokens = 0;       // llamacpp:prompt_tokens_total
  double prompt_seconds = 0;      // llamacpp:prompt_seconds_total
  double generated_tokens = 0;    // llamacpp:tokens_predicted_total
  double generation_seconds = 0;  // llamacpp:tokens_predicted_seconds_total
};

struct EngineLoad {
  double decodes = 0;              // llamacpp:n_decode_total
  double requests_processing = 0;  // llamacpp:requests_processing
  std::optional<EngineWork> work;  // where it gives all four
};

// The decodes and the requests in hand, or nothing when either is missing or
// not a finite number of at least 0; the work where each of its figures is
// such a number. The first sample of each name counts; labels and a
// timestamp after the value are allowed.
std::optional<EngineLoad> parse_engine_metrics(std::string_view text);

// Whether the engine worked between two answers: it had a request in hand
// when it answered (it answers between decodes), or it decoded meanwhile.
bool engine_progressed(const EngineLoad& now, const std::optional<EngineLoad>& before);

}  // namespace tavrin

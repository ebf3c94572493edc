/*
 * Works out how fast an engine is reading a prompt or generating, from two successive answers
 * about its slots. sample_of reduces an answer to a phase, a task and a counter, and parse_slots
 * compares that with the sample held in the caller's SlotSampler, then stores the new one. The
 * first usable answer therefore gives no rate, and the same sampler must be passed each time.
 */
#include "ai-core/engine/generation_rate.hpp"

#include <cmath>

namespace tavrin {

namespace {

struct Sample {
  GenerationPhase phase;
  std::uint64_t id_task;
  std::uint64_t counter;
};

// A JSON integer without fraction that is not negative.
std::optional<std::uint64_t> whole_count(const json::Value* value) {
  if (!value) return std::nullopt;
  // Boost.JSON keeps integers as signed or unsigned, so both kinds have to be accepted.
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

bool is_true(const json::Value* value) { return value && value->is_bool() && value->get_bool(); }

std::optional<Sample> sample_of(const json::Value& answer) {
  const json::Array* slots = answer.if_array();
  // The answer must hold exactly one slot, since the sampler remembers a single task.
  if (!slots || slots->size() != 1) return std::nullopt;
  const json::Object* slot = slots->front().if_object();
  if (!slot || !is_true(slot->if_contains("is_processing"))) return std::nullopt;

  const json::Value* next = slot->if_contains("next_token");
  // next_token may be an object or an array of them; of an array the first element is used, and an
  // empty one gives no sample.
  if (next && next->is_array()) next = next->get_array().empty() ? nullptr : &next->get_array().front();
  const json::Object* next_token = next ? next->if_object() : nullptr;
  if (!next_token) return std::nullopt;
  const auto decoded = whole_count(next_token->if_contains("n_decoded"));
  if (!decoded) return std::nullopt;

  Sample sample{};
  // A decoded count above 0 means generation has begun; until then the count of prompt tokens
  // processed is the counter.
  if (*decoded > 0) {
    if (!is_true(next_token->if_contains("has_next_token"))) return std::nullopt;
    sample.phase = GenerationPhase::generation;
    sample.counter = *decoded;
  } else {
    const auto processed = whole_count(slot->if_contains("n_prompt_tokens_processed"));
    if (!processed || *processed == 0) return std::nullopt;
    sample.phase = GenerationPhase::prompt_processing;
    sample.counter = *processed;
  }
  const auto id_task = whole_count(slot->if_contains("id_task"));
  if (!id_task) return std::nullopt;
  sample.id_task = *id_task;
  return sample;
}

}  // namespace

std::string_view phase_word(GenerationPhase phase) {
  return phase == GenerationPhase::generation ? "generation" : "prompt_processing";
}

std::optional<SlotRate> parse_slots(SlotSampler& sampler, const json::Value* answer,
                                    std::chrono::steady_clock::time_point now) {
  const SlotSampler previous = sampler;
  const std::optional<Sample> sample = answer ? sample_of(*answer) : std::nullopt;
  if (!sample) {
    // Clearing the time alone is enough to make the next usable answer start afresh, so no rate
    // spans the gap.
    sampler.taken_at.reset();
    return std::nullopt;
  }
  sampler = SlotSampler{sample->phase, sample->id_task, sample->counter, now};

  if (!previous.taken_at || previous.id_task != sample->id_task || previous.phase != sample->phase) return std::nullopt;
  // A falling counter would wrap in the unsigned subtraction below, and equal times would divide
  // by zero. From 120 to 180 in 2 seconds, the rate is 30 per second.
  if (sample->counter < previous.counter || now <= *previous.taken_at) return std::nullopt;
  const auto elapsed = std::chrono::duration<double>(now - *previous.taken_at).count();
  const double rate = static_cast<double>(sample->counter - previous.counter) / elapsed;
  if (!std::isfinite(rate)) return std::nullopt;
  return SlotRate{rate, sample->phase};
}

}  // namespace tavrin

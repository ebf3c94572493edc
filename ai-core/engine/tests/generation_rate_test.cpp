/*
 * Feeds hand-written slot lists to parse_slots and checks the token rate it works out from
 * successive polls. The helpers build the JSON text, json::parse_value turns it into a value, and
 * a SlotSampler handed from poll to poll carries what the next rate is measured against. Polls
 * therefore have to be fed in order, with one sampler per series. Times are made up instead of
 * read from the clock, so no test sleeps and the expected rates are exact.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ai-core/engine/generation_rate.hpp"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

// One slot as the engine lists it; `extra` replaces the defaults.
std::string slot(std::uint64_t task, std::uint64_t decoded, std::uint64_t processed, std::string next_token = "",
                 std::string processing = "true") {
  // An empty next_token stands for the usual form, a list holding one object. A case that wants an
  // empty list has to pass "[]" instead.
  if (next_token.empty())
    next_token = R"([{"has_next_token":true,"n_decoded":)" + std::to_string(decoded) + "}]";
  // processing and next_token are pasted in as raw JSON, so "false" becomes a boolean and not a
  // text.
  return R"({"id":0,"id_task":)" + std::to_string(task) + R"(,"is_processing":)" + processing +
         R"(,"n_prompt_tokens_processed":)" + std::to_string(processed) + R"(,"next_token":)" + next_token + "}";
}

std::string one(const std::string& s) { return "[" + s + "]"; }

}  // namespace

// Each case is a series of polls 0.5 s apart (nullopt: the poll failed); the
// rates they give, poll by poll.
TEST(GenerationRate, RatesFromSuccessivePolls) {
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> polls;
    // Read with the same index as polls, so both lists must have the same length.
    std::vector<std::optional<double>> rates;
    // Compared with the phase of the final poll; a case that leaves it out skips that check.
    std::optional<GenerationPhase> last_phase = std::nullopt;
  };
  // Half a second lies between polls, so decoding from 10 to 30 gives 20 / 0.5 = 40, and prompt
  // tokens from 512 to 1536 give 1024 / 0.5 = 2048. A poll that cannot be used also removes the
  // baseline: in the two-slot case the poll with 30 yields nothing although it is good itself, and
  // the one with 40 then gives 10 / 0.5 = 20.
  const std::vector<Case> cases{
      {"generation", {one(slot(7, 10, 5)), one(slot(7, 30, 5))}, {std::nullopt, 40.0}, GenerationPhase::generation},
      {"prompt_processing",
       {one(slot(7, 0, 512)), one(slot(7, 0, 1536))},
       {std::nullopt, 2048.0},
       GenerationPhase::prompt_processing},
      {"phase_change_starts_over",
       {one(slot(7, 0, 512)), one(slot(7, 10, 1024)), one(slot(7, 30, 1024))},
       {std::nullopt, std::nullopt, 40.0},
       GenerationPhase::generation},
      {"task_change", {one(slot(7, 10, 5)), one(slot(8, 30, 5))}, {std::nullopt, std::nullopt}},
      {"two_slots_then_none_either",
       {one(slot(7, 10, 5)), "[" + slot(7, 20, 5) + "," + slot(9, 1, 1) + "]", one(slot(7, 30, 5)),
        one(slot(7, 40, 5))},
       {std::nullopt, std::nullopt, std::nullopt, 20.0}},
      {"idle_slot",
       {one(slot(7, 10, 5)), one(slot(7, 20, 5, "", "false")), one(slot(7, 30, 5))},
       {std::nullopt, std::nullopt, std::nullopt}},
      {"no_next_token_while_decoding",
       {one(slot(7, 10, 5)), one(slot(7, 20, 5, R"({"has_next_token":false,"n_decoded":20})")),
        one(slot(7, 30, 5))},
       {std::nullopt, std::nullopt, std::nullopt}},
      {"next_token_as_object",
       {one(slot(7, 10, 5, R"({"has_next_token":true,"n_decoded":10})")),
        one(slot(7, 30, 5, R"({"has_next_token":true,"n_decoded":30})"))},
       {std::nullopt, 40.0}},
      {"counter_falls", {one(slot(7, 30, 5)), one(slot(7, 10, 5))}, {std::nullopt, std::nullopt}},
      {"unchanged_counter_is_a_rate", {one(slot(7, 30, 5)), one(slot(7, 30, 5))}, {std::nullopt, 0.0}},
      {"failed_poll_drops_the_sample",
       {one(slot(7, 10, 5)), std::nullopt, one(slot(7, 30, 5)), one(slot(7, 50, 5))},
       {std::nullopt, std::nullopt, std::nullopt, 40.0}},
      {"decoded_with_fraction",
       {one(slot(7, 10, 5)), one(slot(7, 30, 5, R"([{"has_next_token":true,"n_decoded":30.0}])"))},
       {std::nullopt, std::nullopt}},
      {"prompt_without_tokens", {one(slot(7, 0, 0)), one(slot(7, 0, 0))}, {std::nullopt, std::nullopt}},
      {"not_a_list", {slot(7, 10, 5), slot(7, 30, 5)}, {std::nullopt, std::nullopt}},
      {"empty_next_token_list", {one(slot(7, 10, 5, "[]")), one(slot(7, 30, 5, "[]"))}, {std::nullopt, std::nullopt}},
      {"negative_task",
       {R"([{"id_task":-1,"is_processing":true,"n_prompt_tokens_processed":1,"next_token":{"has_next_token":true,"n_decoded":1}}])",
        R"([{"id_task":-1,"is_processing":true,"n_prompt_tokens_processed":1,"next_token":{"has_next_token":true,"n_decoded":3}}])"},
       {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a shared sampler, the last count of one case would be the baseline of the next.
    SlotSampler sampler;
    const auto start = std::chrono::steady_clock::time_point{} + 100s;
    std::optional<SlotRate> last;
    for (std::size_t i = 0; i < c.polls.size(); ++i) {
      std::optional<json::Value> answer;
      // A failed poll leaves answer empty and reaches parse_slots as a null pointer.
      if (c.polls[i]) {
        auto parsed = json::parse_value(*c.polls[i]);
        ASSERT_TRUE(parsed) << *c.polls[i];
        answer = std::move(*parsed);
      }
      last = parse_slots(sampler, answer ? &*answer : nullptr, start + 500ms * static_cast<int>(i));
      // Presence is asserted first because the comparison below dereferences both optionals.
      ASSERT_EQ(last.has_value(), c.rates[i].has_value()) << "poll " << i;
      if (last) {
        EXPECT_DOUBLE_EQ(last->tokens_per_second, *c.rates[i]) << "poll " << i;
      }
    }
    if (c.last_phase) {
      ASSERT_TRUE(last);
      EXPECT_EQ(last->phase, *c.last_phase);
    }
  }
}

// The final rate of 0 shows that the polls refused for their time still replaced the stored count.
// Had 10 stayed the baseline, the last call would give (30 - 10) / 0.25 = 80.
TEST(GenerationRate, TimeMustAdvance) {
  auto first = json::parse_value(one(slot(7, 10, 5)));
  auto second = json::parse_value(one(slot(7, 30, 5)));
  ASSERT_TRUE(first && second);
  const auto now = std::chrono::steady_clock::time_point{} + 100s;
  SlotSampler sampler;
  EXPECT_FALSE(parse_slots(sampler, &*first, now));
  EXPECT_FALSE(parse_slots(sampler, &*second, now));       // the same instant
  EXPECT_FALSE(parse_slots(sampler, &*second, now - 1s));  // a clock that went back
  // Only forward from the last sample taken.
  auto rate = parse_slots(sampler, &*second, now + 250ms);
  ASSERT_TRUE(rate);
  EXPECT_DOUBLE_EQ(rate->tokens_per_second, 0.0);
}

/*
 * Checks how streamed engine chunks become response events and, at the end, one finished
 * completion. Each case makes a fresh EngineStreamState, since the state carries ids, names, text
 * and usage from one chunk to the next and the order of chunks decides what is valid. Chunks go in
 * through feed, which collects events until a chunk is refused; a case that also tests the ending
 * then moves the state into finish_engine_stream. Faults visible in the chunks show up in feed,
 * while faults of the stream as a whole show up only at the finish.
 */
#include "ai-core/inference/engine_stream_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin {
namespace {

// The text must be valid JSON, because the parse result is unwrapped without a check.
json::Value value(std::string_view text) { return json::parse_value(text).value(); }

// Feeds the chunks in order: the events of each as one compact line, or the
// error code of the chunk that failed (later chunks are not fed).
struct Fed {
  std::vector<std::string> events;
  std::optional<std::string> error;
};

Fed feed(EngineStreamState& state, const std::vector<std::string>& chunks) {
  Fed fed;
  for (const std::string& chunk : chunks) {
    auto events = parse_engine_stream_chunk(state, value(chunk));
    if (!events) {
      // Events of earlier chunks stay in the result next to the code, so a failure does not erase
      // what came out before it.
      fed.error = events.error().code;
      return fed;
    }
    for (const json::Value& event : *events) fed.events.push_back(json::write_compact(event));
  }
  return fed;
}

// Members are pasted between the braces of the delta, so they come without braces of their own:
// "content":"a" gives {"choices":[{"index":0,"delta":{"content":"a"}}]}. The choice has no finish
// reason, so cases that need one write the chunk out in full.
std::string delta(std::string_view members) { return R"({"choices":[{"index":0,"delta":{)" + std::string(members) + "}}]}"; }

TEST(EngineStreamParser, RefusesChunksOutOfForm) {
  const struct {
    const char* name;
    std::vector<std::string> chunks;
  } cases[] = {
      {"no choices", {R"({"id":"x"})"}},
      {"not an object", {R"([1])"}},
      {"two choices", {R"({"choices":[{"index":0,"delta":{}},{"index":0,"delta":{}}]})"}},
      {"index 1", {R"({"choices":[{"index":1,"delta":{}}]})"}},
      {"index 0.0", {R"({"choices":[{"index":0.0,"delta":{}}]})"}},
      {"no delta", {R"({"choices":[{"index":0,"finish_reason":"stop"}]})"}},
      {"another role", {delta(R"("role":"user")")}},
      {"reasoning under another name", {delta(R"("reasoning":"x")")}},
      {"reasoning that is not text", {delta(R"("reasoning_content":1)")}},
      {"content that is not text", {delta(R"("content":["a"])")}},
      {"an unknown finish reason", {R"({"choices":[{"index":0,"delta":{},"finish_reason":"Stop"}]})"}},
      {"choices after the finish",
       {R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", delta(R"("content":"late")")}},
      {"tool index 128", {delta(R"("tool_calls":[{"index":128}])")}},
      {"a negative tool index", {delta(R"("tool_calls":[{"index":-1}])")}},
      {"a tool type null", {delta(R"("tool_calls":[{"index":0,"type":null}])")}},
      {"a tool id that is not text", {delta(R"("tool_calls":[{"index":0,"id":7}])")}},
      {"a name of 129 bytes",
       {delta(R"("tool_calls":[{"index":0,"function":{"name":")" + std::string(129, 'n') + R"("}}])")}},
      {"arguments that are not text", {delta(R"("tool_calls":[{"index":0,"function":{"arguments":{}}}])")}},
      {"another id after the announcement",
       {delta(R"("tool_calls":[{"index":0,"id":"c1","function":{"name":"f"}}])"),
        delta(R"("tool_calls":[{"index":0,"id":"c2"}])")}},
  };
  for (const auto& c : cases) {
    EngineStreamState state("j");
    // An unset error never equals the code, so a sequence accepted to its end fails here too. In
    // cases of two chunks the check sees only the code, not which of the two was refused.
    EXPECT_EQ(feed(state, c.chunks).error, "INVALID_ENGINE_STREAM") << c.name;
  }
  std::string calls = R"("tool_calls":[)";
  // The first element gets no comma before it. All 129 elements use index 0, which is in range, so
  // the refusal is about how many elements one chunk holds and not about an index such as the 128
  // tried above.
  for (int i = 0; i < 129; ++i) calls += std::string(i ? "," : "") + R"({"index":0})";
  EngineStreamState state("j");
  EXPECT_EQ(feed(state, {delta(calls + "]")}).error, "INVALID_ENGINE_STREAM") << "129 tool-call elements";
}

TEST(EngineStreamParser, ChunksThatYieldNothing) {
  EngineStreamState state("j");
  // The usage chunk comes after the finish reason and is still accepted because its choices list
  // is empty; a chunk with a choice at that point is refused, as the table above shows.
  const Fed fed = feed(state, {
                                  delta(R"("role":"assistant","content":null)"),
                                  delta(R"("content":"")"),
                                  delta(R"("reasoning_content":"think")"),
                                  R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
                                  R"({"choices":[],"usage":{"prompt_tokens":3}})",
                              });
  EXPECT_FALSE(fed.error);
  EXPECT_TRUE(fed.events.empty());
  // Usage must be read here, before the state is moved into the finish below.
  EXPECT_EQ(json::write_compact(state.usage), R"({"prompt_tokens":3})");
  auto completion = finish_engine_stream(std::move(state));
  ASSERT_TRUE(completion);
  // Reasoning yields no event but is still gathered into the message, and null and empty content
  // both end up as the empty string.
  EXPECT_EQ(json::write_compact(*completion),
            R"({"choices":[{"index":0,"message":{"role":"assistant","content":"","reasoning_content":"think"},)"
            R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3},"_tavrin_stream_order":[]})");
}

TEST(EngineStreamParser, FragmentsOfIdAndName) {
  // Cut into pieces, or repeated whole in every chunk: the value once.
  EngineStreamState state("j");
  // The name arrives as "lo" and "ok" and is joined to "look"; the last tool chunk then repeats
  // "call" and "look" whole, which must not give "callcall" or "looklook".
  const Fed fed = feed(state, {
                                  delta(R"("tool_calls":[{"index":3,"function":{"name":"lo"}}])"),
                                  delta(R"("tool_calls":[{"index":3,"function":{"name":"ok"}}])"),
                                  delta(R"("tool_calls":[{"index":3,"id":"call"}])"),
                                  delta(R"("tool_calls":[{"index":3,"id":"call","function":{"name":"look","arguments":"{}"}}])"),
                                  R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
                              });
  ASSERT_FALSE(fed.error) << *fed.error;
  // The engine's index 3 goes into the item id fc_j_3, while output_index is 0. Events of all
  // chunks are joined in one list, so this fixes that the call is announced before its arguments,
  // but not which chunk announces it.
  EXPECT_EQ(fed.events,
            (std::vector<std::string>{
                R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_j_3","call_id":"call","name":"look","arguments":"","status":"in_progress"}})",
                R"({"type":"response.function_call_arguments.delta","item_id":"fc_j_3","output_index":0,"delta":"{}"})",
            }));
  auto completion = finish_engine_stream(std::move(state));
  ASSERT_TRUE(completion);
  EXPECT_EQ(json::write_compact(completion->at("choices").at(0).at("message").at("tool_calls")),
            R"([{"id":"call","type":"function","function":{"name":"look","arguments":"{}"},"_tavrin_stream_index":3}])");
}

TEST(EngineStreamParser, FinishRefusals) {
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::string code;
  } cases[] = {
      {"no finish reason", {delta(R"("content":"a")")}, "ENGINE_STREAM_INTERRUPTED"},
      {"a call without a name",
       {delta(R"("tool_calls":[{"index":0,"id":"c1"}])"),
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"},
       "INVALID_ENGINE_STREAM"},
      {"tool_calls without any call",
       {R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"},
       "INVALID_ENGINE_STREAM"},
  };
  for (const auto& c : cases) {
    EngineStreamState state("j");
    // The chunks themselves must pass, so that the refusal below can come only from the finish.
    ASSERT_FALSE(feed(state, c.chunks).error) << c.name;
    auto completion = finish_engine_stream(std::move(state));
    ASSERT_FALSE(completion) << c.name;
    EXPECT_EQ(completion.error(), (ApiError{c.code, 503})) << c.name;
  }
}

TEST(EngineStreamParser, KnownFinishReasonsAreExact) {
  for (std::string_view word : {"stop", "length", "tool_calls"}) EXPECT_EQ(known_finish_reason(word), word);
  // Matching is by the whole word and its case: a longer word, a shorter one and the empty one are
  // all unknown, and so is content_filter.
  for (std::string_view word : {"", "STOP", "stops", "tool_call", "content_filter"})
    EXPECT_FALSE(known_finish_reason(word)) << word;
}

}  // namespace
}  // namespace tavrin

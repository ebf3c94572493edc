#include "ai-core/engine/engine_stream.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>

#include "ai-core/tests/test_helpers.hpp"
#include "ai-core/tokens.hpp"

namespace tavrin {
namespace {

using test_helpers::parse;

TEST(JsonValueFootprint, CountsValuesBytesAndSlots) {
  EXPECT_EQ(json_value_footprint(parse(R"("abc")")), 75u);
  EXPECT_EQ(json_value_footprint(parse("[]")), 72u);
  EXPECT_EQ(json_value_footprint(parse(R"({"a":null})")), 209u);
  EXPECT_EQ(json_value_footprint(parse("[1,true,null]")), 72u * 4);
  // Reserved but unused array slots count too.
  json::Array reserved;
  reserved.reserve(4);
  reserved.emplace_back(nullptr);
  const auto slots = reserved.capacity();
  EXPECT_EQ(json_value_footprint(json::Value(std::move(reserved))), 72 + 72 * (slots - 1) + 72);
  EXPECT_EQ(json_value_footprint(parse(R"({"key":["xy",{"z":""}]})")),
            72 + (3 + 64 + (72 + (72 + 2) + (72 + (1 + 64 + 72)))));
}

// One stream through one ChoiceRoles: each chunk as it comes in, and as the
// server passes it on.
TEST(ChoiceRoles, TheFirstChunkOfEveryChoiceNamesItsRole) {
  const struct {
    std::string_view in;
    std::string_view out;
  } stream[] = {
      {R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})",
       R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})"},
      {R"({"choices":[{"index":0,"delta":{"content":"lo"}}]})", R"({"choices":[{"index":0,"delta":{"content":"lo"}}]})"},
      // A second choice begins, beside a later chunk of the first.
      {R"({"choices":[{"index":0,"delta":{}},{"index":1,"delta":{"tool_calls":[]}}]})",
       R"({"choices":[{"index":0,"delta":{}},{"index":1,"delta":{"role":"assistant","tool_calls":[]}}]})"},
      // An engine's own role stays, whatever it is.
      {R"({"choices":[{"index":2,"delta":{"content":null,"role":"tool"}}]})",
       R"({"choices":[{"index":2,"delta":{"content":null,"role":"tool"}}]})"},
      // No index, no delta, no choices: nothing to name.
      {R"({"choices":[{"delta":{"content":"x"}},{"index":3}]})", R"({"choices":[{"delta":{"content":"x"}},{"index":3}]})"},
      {R"({"choices":[{"index":3,"delta":{"content":"y"}}]})", R"({"choices":[{"index":3,"delta":{"content":"y"}}]})"},
      {R"({"choices":[],"usage":{"total_tokens":5}})", R"({"choices":[],"usage":{"total_tokens":5}})"},
  };
  ChoiceRoles roles;
  for (const auto& chunk : stream) {
    json::Value value = parse(chunk.in);
    roles.name_first(value);
    EXPECT_EQ(json::write_compact(value), chunk.out) << chunk.in;
  }
}

// Ids in the order given: call_1, call_2, ...
int given_ids = 0;
std::string numbered_id() { return "call_" + std::to_string(++given_ids); }

// One stream through one ToolCallIds, as the engine sends it and as the
// server passes it on.
TEST(ToolCallIds, CallsWithoutIdsGetOneThatEveryLaterDeltaRepeats) {
  given_ids = 0;
  const struct {
    std::string_view in;
    std::string_view out;
  } stream[] = {
      // An engine that gives an empty id.
      {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"","type":"function","function":{"name":"f"}}]}}]})",
       R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f"}}]}}]})"},
      {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})",
       R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})"},
      // One that repeats its empty id, and one that names none at all.
      {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":""},{"index":1,"function":{"name":"g"}}]}}]})",
       R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1"},{"index":1,"function":{"name":"g"},"id":"call_2"}]}}]})"},
      // An id that comes after the server gave one is the server's.
      {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"late"}]}}]})",
       R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_2"}]}}]})"},
      // Its own ids stay, also when it repeats them; a second choice is a stream of its own.
      {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":2,"id":"c2"}]}},{"index":1,"delta":{"tool_calls":[{"index":0,"id":null}]}}]})",
       R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":2,"id":"c2"}]}},{"index":1,"delta":{"tool_calls":[{"index":0,"id":"call_3"}]}}]})"},
      {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":2,"id":""}]}}]})",
       R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":2,"id":""}]}}]})"},
      // Out of form: left for the stream's reader to judge.
      {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"id":""},7]}}]})",
       R"({"choices":[{"index":0,"delta":{"tool_calls":[{"id":""},7]}}]})"},
      {R"({"choices":[],"usage":{"total_tokens":5}})", R"({"choices":[],"usage":{"total_tokens":5}})"},
  };
  ToolCallIds ids(&numbered_id);
  for (const auto& chunk : stream) {
    json::Value value = parse(chunk.in);
    ids.name_calls(value);
    EXPECT_EQ(json::write_compact(value), chunk.out) << chunk.in;
  }
}

TEST(ToolCallIds, AWholeAnswersCallsWithoutIdsGetOne) {
  given_ids = 0;
  json::Value completion = parse(
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)"
      R"({"id":"","type":"function","function":{"name":"f","arguments":"{}"}},)"
      R"({"type":"function","function":{"name":"g","arguments":"{}"}},)"
      R"({"id":"c9","type":"function","function":{"name":"h","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})");
  give_tool_call_ids(completion, &numbered_id);
  EXPECT_EQ(json::write_compact(completion.at("choices").at(0).at("message").at("tool_calls")),
            R"([{"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}},)"
            R"({"type":"function","function":{"name":"g","arguments":"{}"},"id":"call_2"},)"
            R"({"id":"c9","type":"function","function":{"name":"h","arguments":"{}"}}])");
  // The ids the server gives are of the form clients know, and never the same.
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_tool_call_id();
    EXPECT_TRUE(RE2::FullMatch(id, "call_[0-9a-f]{24}")) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(CollectSseData, Table) {
  const struct {
    std::string_view event;
    std::vector<std::string_view> payloads;
  } cases[] = {
      {"event: delta\ndata: {\"a\":1}\ndata:  x ", {"{\"a\":1}", "x "}},
      {"Data: nope\n data: nope\ndata:", {""}},
      {"data: one\r\ndata: two\r\n", {"one", "two"}},
      {"data: one\ndata: two\n", {"one", "two"}},
      {": comment\nid: 7\nretry: 10\ndata:\xE2\x80\x83wide", {"wide"}},
      {"data: a\rb\ndata: c\r", {"a\rb", "c\r"}},
      {"data:\n", {""}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_sse_data(c.event), c.payloads) << c.event;
}

// Feeds the pieces; the chunks written compactly, then "|" and the failure code or "open"/"done".
std::string decode(const std::vector<std::string_view>& pieces) {
  EngineStreamDecoder decoder;
  std::string out;
  for (const auto piece : pieces) {
    const auto chunks = decoder.feed(piece);
    if (!chunks) return out + "|" + chunks.error().code;
    for (const auto& chunk : *chunks) out += json::write_compact(chunk);
  }
  const auto end = decoder.finish();
  if (!end) {
    EXPECT_EQ(end.error().status, 503);
    return out + "|" + end.error().code;
  }
  return out + "|done";
}

constexpr std::string_view small_stream =
    ": keep-alive\n\n"
    "event: chunk\r\ndata: {\"a\":1}\r\n\r\n"
    "data: {\"b\":\ndata: [2,3]}\n\n"
    "data:\n\n"
    "id: 4\n\n"
    "data: \"text\"\n\n"
    "data: [DONE]\n\n"
    "data: {\"after\":true}\n\n";

TEST(EngineStreamDecoder, SmallStreamCutAnywhere) {
  const std::string expected = R"({"a":1}{"b":[2,3]}"text"|done)";
  EXPECT_EQ(decode({small_stream}), expected);
  for (std::size_t i = 0; i <= small_stream.size(); ++i)
    for (std::size_t j = i; j <= small_stream.size(); j += 7)
      EXPECT_EQ(decode({small_stream.substr(0, i), small_stream.substr(i, j - i), small_stream.substr(j)}), expected)
          << i << " " << j;
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < small_stream.size(); ++i) bytes.push_back(small_stream.substr(i, 1));
  EXPECT_EQ(decode(bytes), expected);
}

TEST(EngineStreamDecoder, EarliestBlankLineEndsTheEvent) {
  // "\r\n\r\n" before a later "\n\n": the first event is cut at the former.
  EXPECT_EQ(decode({"data: 1\r\n\r\ndata: 2\n\ndata: [DONE]\n\n"}), "12|done");
  EXPECT_EQ(decode({"data: 1\n\ndata: 2\r\n\r\ndata: [DONE]\r\n\r\n"}), "12|done");
}

TEST(EngineStreamDecoder, Failures) {
  const struct {
    std::vector<std::string_view> pieces;
    std::string outcome;
  } cases[] = {
      {{"data: {\"a\":1}\n\n"}, R"({"a":1}|ENGINE_STREAM_INTERRUPTED)"},
      {{""}, "|ENGINE_STREAM_INTERRUPTED"},
      {{"data: {\"a\":1}\n\ndata: [DONE]"}, R"({"a":1}|ENGINE_STREAM_INTERRUPTED)"},
      {{"data: {\"error\":{\"message\":\"boom\"}}\n\n"}, "|ENGINE_STREAM_FAILED"},
      {{"error: {\"message\":\"boom\"}\n\n"}, "|ENGINE_STREAM_FAILED"},
      {{"error: not json\n\ndata: [DONE]\n\n"}, "|done"},
      {{"data: [{\"error\":1}]\n\ndata: [DONE]\n\n"}, R"([{"error":1}]|done)"},
      {{"data: {\"a\":\n\n"}, "|INVALID_ENGINE_STREAM"},
      {{"data: \"\xFF\"\n\n"}, "|INVALID_ENGINE_STREAM"},
      {{"data: [DONE] \n\n"}, "|INVALID_ENGINE_STREAM"},
      // Chunks before a failure in the same piece still come out, then the failure.
      {{"data: 1\n\ndata: nope\n\ndata: 2\n\n"}, "1|INVALID_ENGINE_STREAM"},
      {{"data: 1\n\ndata: nope\n\n", "data: [DONE]\n\n"}, "1|INVALID_ENGINE_STREAM"},
      {{"data: 1\n\ndata: {\"error\":0}\n\n", "more"}, "1|ENGINE_STREAM_FAILED"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.pieces), c.outcome) << c.pieces.front();
}

TEST(EngineStreamDecoder, BytesAfterDoneAreIgnored) {
  EngineStreamDecoder decoder;
  ASSERT_TRUE(decoder.feed("data: 1\n\ndata: [DONE]\n\nnot even an event"));
  EXPECT_TRUE(decoder.done());
  const auto later = decoder.feed(std::string(9'000'000, 'x'));
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());
  EXPECT_TRUE(decoder.finish());
}

// An event of exactly `size` bytes: one data line carrying a JSON string.
std::string event_of(std::size_t size) {
  const std::string head = "data: \"";
  return head + std::string(size - head.size() - 1, 'x') + "\"";
}

TEST(EngineStreamDecoder, EventLimit) {
  const std::size_t limit = EngineStreamDecoder::event_limit;
  const std::string at_limit = event_of(limit);
  EXPECT_EQ(decode({at_limit + "\n\ndata: [DONE]\n\n"}).substr(limit - 6), "|done");
  EXPECT_EQ(decode({at_limit + "\r\n\r\ndata: [DONE]\n\n"}).substr(limit - 6), "|done");
  // However the delimiter of an event at the limit arrives.
  EXPECT_EQ(decode({at_limit, "\n", "\ndata: [DONE]\n\n"}).substr(limit - 6), "|done");
  EXPECT_EQ(decode({at_limit + "\r\n\r", "\ndata: [DONE]\n\n"}).substr(limit - 6), "|done");
  const std::string over = event_of(limit + 1);
  EXPECT_EQ(decode({over + "\n\ndata: [DONE]\n\n"}), "|INVALID_ENGINE_STREAM");
  // The buffer without an event is refused as soon as it cannot end within the limit.
  EXPECT_EQ(decode({over}), "|INVALID_ENGINE_STREAM");
  EXPECT_EQ(decode({at_limit + "\nx"}), "|INVALID_ENGINE_STREAM");
  EXPECT_EQ(decode({at_limit}), "|ENGINE_STREAM_INTERRUPTED");
}

// Each chunk is bounded as one JSON document; the stream's length is not a
// limit: what it adds up to is its reader's to bound.
TEST(EngineStreamDecoder, AChunkIsBoundedByItsFootprintAndTheStreamByNothingOfItsOwn) {
  // An array of nulls within an event's bytes: 72 for each null and each
  // spare slot of the array. 50,000 of them pass, 150,000 (10.8 MB) do not.
  const auto nulls = [](std::size_t count) {
    std::string data = "data: [null";
    for (std::size_t i = 1; i < count; ++i) data += ",null";
    return data + "]\n\ndata: [DONE]\n\n";
  };
  const auto outcome = [](const std::string& stream) {
    const std::string out = decode({stream});
    return out.substr(out.rfind('|'));
  };
  EXPECT_EQ(outcome(nulls(50'000)), "|done");
  EXPECT_EQ(outcome(nulls(150'000)), "|RESULT_TOO_LARGE");
  // Past 8 MiB of bytes, 9 MiB of comments and chunks, the stream reads on.
  EngineStreamDecoder decoder;
  const std::string comment = ":" + std::string(EngineStreamDecoder::event_limit - 1, 'c') + "\n\n";
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(decoder.feed(comment + "data: {\"n\":1}\n\n")) << i;
  ASSERT_TRUE(decoder.feed("data: [DONE]\n\n"));
  EXPECT_TRUE(decoder.finish());
}

TEST(ChunkAnswerBytes, EveryStringOfTheChoicesDeltas) {
  const struct {
    std::string_view chunk;
    std::uint64_t bytes;
  } cases[] = {
      {R"({"id":"chatcmpl-1","model":"m","choices":[{"index":0,"delta":{"content":"abcd"},"finish_reason":null}]})", 4},
      {R"({"choices":[{"index":0,"delta":{"role":"assistant","content":null}}]})", 9},
      {R"({"choices":[{"index":0,"delta":{"reasoning_content":"why","content":"so"}}]})", 5},
      {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{}"}}]}}]})",
       5},
      {R"({"choices":[{"index":0,"delta":{"content":"ab"}},{"index":1,"delta":{"content":"cde"}}]})", 5},
      // Outside the deltas nothing counts: ids, finish reasons, usage.
      {R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"total_tokens":5}})", 0},
      {R"({"choices":[],"usage":{"note":"text"}})", 0},
      {R"({"choices":{"delta":{"content":"x"}}})", 0},
      {R"("text")", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_answer_bytes(parse(c.chunk)), c.bytes) << c.chunk;
}

}  // namespace
}  // namespace tavrin

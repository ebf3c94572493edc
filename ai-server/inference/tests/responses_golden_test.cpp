// Scripted engine chunks through the stream parser, the object builder and
// the event stream, against the events a client must receive.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai-core/inference/engine_stream_parser.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/inference/response_stream.hpp"
#include "ai-server/inference/responses_object.hpp"
#include "ai-server/tests/json_support.hpp"

using namespace tavrin;
using namespace tavrin::server;

namespace {

using tavrin::testing::parse_json;

// What a client reads; the test's `on_pause` runs between the stream's polls.
class CapturingWriter final : public BodyWriter {
 public:
  // Set by the test after the writer exists; when empty, a pause does nothing.
  std::function<void()> on_pause;
  std::string bytes;
  boost::asio::awaitable<bool> write(std::string piece) override {
    bytes += piece;
    co_return true;
  }
  // Ignores the requested duration and returns at once, so the stream's waits cost no real time.
  // The scripted job advances only here, which makes the interleaving of chunks and polls the same
  // on every run.
  boost::asio::awaitable<bool> pause(std::chrono::milliseconds) override {
    if (on_pause) on_pause();
    co_return true;
  }
  bool closed() const override { return false; }
};

struct Event {
  std::string name;
  std::string data;
};

// Splits the captured text into events at each blank line, then each block into lines. A last
// block without its blank line is still returned, because substr takes the rest when find gives
// npos. Lines with neither prefix are ignored, and a second data line would replace the first
// rather than be joined to it.
std::vector<Event> events_of(std::string_view sse) {
  std::vector<Event> events;
  while (!sse.empty()) {
    const auto end = sse.find("\n\n");
    const std::string_view block = sse.substr(0, end);
    // Skips the block and its two newlines. The npos test must come first: npos + 2 wraps round to
    // 1, which would drop a single character and go on splitting the same block.
    sse.remove_prefix(end == std::string_view::npos ? sse.size() : end + 2);
    Event event;
    for (std::string_view rest = block; !rest.empty();) {
      const auto line_end = rest.find('\n');
      const std::string_view line = rest.substr(0, line_end);
      rest.remove_prefix(line_end == std::string_view::npos ? rest.size() : line_end + 1);
      if (line.starts_with("event: ")) event.name = line.substr(7);
      if (line.starts_with("data: ")) event.data = line.substr(6);
    }
    events.push_back(std::move(event));
  }
  return events;
}

// The owner, fingerprint and prefix given here come back in the sealed state, and the instructions
// "S" in the final response object, so a change here must also be made in the expected texts.
const std::string request_text = R"({"model":"m1","messages":[],"stream":true,"_tavrin_responses":{"owner":"key:k1",)"
                                 R"("verified_key":true,"fingerprint":"fp","prefix":"px","config":{"instructions":"S"}}})";

struct Outcome {
  std::vector<std::string> data;   // every event's data, in order
  // Compact JSON of the state handed to the sealer; it stays empty when the sealer was never
  // called, which is how tests prove that nothing was sealed.
  std::optional<std::string> sealed;
};

// The job runs while the stream polls: one chunk between two polls, then the
// completion built and stored, or the first failure stored as the job's error.
Outcome run(const std::vector<std::string>& chunks, bool continuity = true) {
  platform::testing::TempDir dir;
  AppState state = tavrin::testing::make_test_state(dir.path());
  const json::Value request = parse_json(request_text);
  InferenceTarget target;
  // With continuity false the qualification is left as constructed, which makes the builder refuse
  // reasoning that would have to be sealed.
  if (continuity) target.qualification = parse_json(R"({"continuity":true})");
  {
    // The job is stored as running before the stream starts, so the first poll finds it. It is the
    // only job, and on_pause relies on that when it takes jobs[0].
    Job job;
    job.metadata.id = "J";
    job.metadata.status = JobStatus::running;
    job.request = request;
    job.target = std::make_shared<const InferenceTarget>(target);
    state.shared->value.jobs.push_back(std::move(job));
  }
  Outcome outcome;
  // Stands in for real sealing, whose tokens differ each time. The fixed token lets the expected
  // events be compared as text, while the plain state is kept aside for its own check.
  const ReasoningSealer seal = [&](const json::Value& sealed) -> Result<std::string> {
    outcome.sealed = json::write_compact(sealed);
    return std::string("tavrin-rs1.sealed");
  };
  EngineStreamState parser("J");
  std::size_t next = 0;
  bool done = false;
  CapturingWriter writer;
  writer.on_pause = [&] {
    // Polls may go on after the job has ended. Without this guard a later pause would use the
    // moved-from parser and finish the job a second time.
    if (done) return;
    // The stream reads this job too, so it is changed under the shared mutex. The stream must
    // therefore not hold that lock while it pauses.
    std::lock_guard lock(state.shared->mutex);
    Job& job = state.shared->value.jobs[0];
    if (next < chunks.size()) {
      auto events = parse_engine_stream_chunk(parser, parse_json(chunks[next++]));
      if (events) {
        // A chunk may yield no event or several; all are appended in parser order, and the stream
        // sends them on from the job's output.
        job.output.insert(job.output.end(), events->begin(), events->end());
        return;
      }
      // The first rejected chunk ends the job: the chunks after it are never parsed and no
      // completion is built, but the events already in the job's output stay there.
      finish_job(job, std::unexpected(events.error()), 1);
      done = true;
      return;
    }
    // Reached one pause after the last chunk was parsed, so the stream has had a poll in which to
    // send that chunk's events before the job finishes.
    auto completion = finish_engine_stream(std::move(parser));
    // The two times differ so that the tests can tell them apart: 1700000000 is the response's
    // created_at, and 1700000005 is the created_at inside the sealed state. A completion that
    // failed to finish passes its own error on instead.
    Result<json::Value> built = completion ? build_responses_object_with("J", request, target, 1700000000, *completion,
                                                                         1700000005, seal)
                                           : std::unexpected(completion.error());
    finish_job(job, built, 2);
    done = true;
  };
  // The snapshot that the two opening events carry. The failed response also keeps its id and its
  // empty output.
  const json::Value initial = parse_json(R"({"id":"resp_J","status":"in_progress","output":[]})");
  ResponsesStreamState stream{"J", initial, state.shared, state.job_news, RequestGuard("J", state)};
  BodyStream body = stream_responses_events(std::move(stream));
  // Runs the whole stream to its end before returning, so the locals that on_pause and the sealer
  // capture by reference outlive their use.
  tavrin::testing::run_sync(body(writer));
  std::uint64_t sequence = 0;
  for (const Event& event : events_of(writer.bytes)) {
    json::Value data = parse_json(event.data);
    EXPECT_EQ(event.name, data.at("type").as_string()) << event.data;
    // Numbers must run 0, 1, 2 and so on over the whole stream. They are checked here and then
    // erased, so the expected texts below need no numbers and events can be inserted without
    // renumbering.
    EXPECT_EQ(data.at("sequence_number"), sequence++) << "no gap: " << event.data;
    data.as_object().erase("sequence_number");
    outcome.data.push_back(json::write_compact(data));
  }
  return outcome;
}

// Builds a chunk with one choice. The delta is given as bare members without braces:
// "content":"Hel" becomes {"choices":[{"index":0,"delta":{"content":"Hel"}}]}. An empty delta with
// finish "stop" gives "delta":{},"finish_reason":"stop". Nothing is escaped, so arguments inside
// the delta must already be valid JSON text.
std::string chunk(std::string_view delta, std::string_view finish = "") {
  std::string text = R"({"choices":[{"index":0,"delta":{)" + std::string(delta) + "}";
  if (!finish.empty()) text += R"(,"finish_reason":")" + std::string(finish) + R"(")";
  return text + "}]}";
}

// Has no choices, only counts, and is sent after the chunk with the finish reason. The 5 prompt
// and 2 completion tokens appear as input_tokens 5 and output_tokens 2 in the completed response.
const std::string usage_chunk =
    R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7,)"
    R"("prompt_tokens_details":{"cached_tokens":0,"cache_write_tokens":0},"completion_tokens_details":{"reasoning_tokens":0}}})";

const std::string opening =
    R"({"type":"response.created","response":{"id":"resp_J","status":"in_progress","output":[]}})";
const std::string in_progress =
    R"({"type":"response.in_progress","response":{"id":"resp_J","status":"in_progress","output":[]}})";
const std::string msg_added =
    R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"msg_J","role":"assistant","status":"in_progress","content":[]}})";
const std::string part_added =
    R"({"type":"response.content_part.added","item_id":"msg_J","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[],"logprobs":[]}})";

// The part of the final response that is the same in these tests, with the output array put in its
// place. The comparison is on compact text, so the member order matters. The fragment ends in a
// comma, and the caller must add the usage member and the closing braces.
std::string tail(std::string_view object) {
  return R"("instructions":"S","model":"m1",)" + std::string(object) +
         R"(,"parallel_tool_calls":true,"store":false,"previous_response_id":null,"reasoning":{"effort":null,"summary":null},)"
         R"("text":{"format":{"type":"text"}},"tools":[],"tool_choice":"auto","temperature":null,"top_p":null,)"
         R"("max_output_tokens":1024,"metadata":{},)";
}

// The chunk that holds only the role produces no event; the message item opens with the first
// text. Both text deltas are passed on as they came, and the done events carry the joined "Hello".
TEST(ResponsesGolden, TextOnly) {
  const Outcome out = run({chunk(R"("role":"assistant")"), chunk(R"("content":"Hel")"), chunk(R"("content":"lo")"),
                           chunk("", "stop"), usage_chunk});
  const std::string message =
      R"({"type":"message","id":"msg_J","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Hello","annotations":[],"logprobs":[]}]})";
  EXPECT_EQ(out.data,
            (std::vector<std::string>{
                opening, in_progress, msg_added, part_added,
                R"({"type":"response.output_text.delta","item_id":"msg_J","output_index":0,"content_index":0,"delta":"Hel","logprobs":[]})",
                R"({"type":"response.output_text.delta","item_id":"msg_J","output_index":0,"content_index":0,"delta":"lo","logprobs":[]})",
                R"({"type":"response.output_text.done","item_id":"msg_J","output_index":0,"content_index":0,"text":"Hello","logprobs":[]})",
                R"({"type":"response.content_part.done","item_id":"msg_J","output_index":0,"content_index":0,"part":{"type":"output_text","text":"Hello","annotations":[],"logprobs":[]}})",
                R"({"type":"response.output_item.done","output_index":0,"item":)" + message + "}",
                R"({"type":"response.completed","response":{"id":"resp_J","object":"response","created_at":1700000000,"status":"completed","error":null,"incomplete_details":null,)" +
                    tail(R"("output":[)" + message + "]") +
                    R"("usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7,"input_tokens_details":{"cached_tokens":0,"cache_write_tokens":0},"output_tokens_details":{"reasoning_tokens":0}}}})",
            }));
  EXPECT_FALSE(out.sealed);
}

// The call has engine index 1 but was seen first, so its id is fc_J_1 while its output_index is 0.
// The message follows at output_index 1. Done events wait for the end of the stream and then go
// item by item in output order, and the same order holds in the completed response. No usage chunk
// was sent, hence the null usage.
TEST(ResponsesGolden, ToolCallBeforeTextComesFirst) {
  const Outcome out = run({
      chunk(R"("tool_calls":[{"index":1,"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\""}}])"),
      chunk(R"("tool_calls":[{"index":1,"function":{"arguments":":1}"}}])"),
      chunk(R"("content":"ok")"),
      chunk("", "tool_calls"),
  });
  const std::string call =
      R"({"type":"function_call","id":"fc_J_1","call_id":"c1","name":"f","arguments":"{\"a\":1}","status":"completed"})";
  const std::string message =
      R"({"type":"message","id":"msg_J","role":"assistant","status":"completed","content":[{"type":"output_text","text":"ok","annotations":[],"logprobs":[]}]})";
  EXPECT_EQ(out.data,
            (std::vector<std::string>{
                opening, in_progress,
                R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_J_1","call_id":"c1","name":"f","arguments":"","status":"in_progress"}})",
                R"({"type":"response.function_call_arguments.delta","item_id":"fc_J_1","output_index":0,"delta":"{\"a\""})",
                R"({"type":"response.function_call_arguments.delta","item_id":"fc_J_1","output_index":0,"delta":":1}"})",
                R"({"type":"response.output_item.added","output_index":1,"item":{"type":"message","id":"msg_J","role":"assistant","status":"in_progress","content":[]}})",
                R"({"type":"response.content_part.added","item_id":"msg_J","output_index":1,"content_index":0,"part":{"type":"output_text","text":"","annotations":[],"logprobs":[]}})",
                R"({"type":"response.output_text.delta","item_id":"msg_J","output_index":1,"content_index":0,"delta":"ok","logprobs":[]})",
                R"({"type":"response.function_call_arguments.done","item_id":"fc_J_1","output_index":0,"name":"f","arguments":"{\"a\":1}"})",
                R"({"type":"response.output_item.done","output_index":0,"item":)" + call + "}",
                R"({"type":"response.output_text.done","item_id":"msg_J","output_index":1,"content_index":0,"text":"ok","logprobs":[]})",
                R"({"type":"response.content_part.done","item_id":"msg_J","output_index":1,"content_index":0,"part":{"type":"output_text","text":"ok","annotations":[],"logprobs":[]}})",
                R"({"type":"response.output_item.done","output_index":1,"item":)" + message + "}",
                R"({"type":"response.completed","response":{"id":"resp_J","object":"response","created_at":1700000000,"status":"completed","error":null,"incomplete_details":null,)" +
                    tail(R"("output":[)" + call + "," + message + "]") + R"("usage":null}})",
            }));
}

// A call is announced only once both its id and its name are known, which here is the third chunk.
// The arguments held back until then, {"q": and "x", go out as one delta, and the last brace
// follows as its own. The repeated id replaces itself and is not appended, so call_id stays
// call_9.
TEST(ResponsesGolden, ArgumentsBeforeIdAndNameAndARepeatedFullId) {
  const Outcome out = run({
      chunk(R"("tool_calls":[{"index":0,"function":{"arguments":"{\"q\":"}}])"),
      chunk(R"("tool_calls":[{"index":0,"id":"call_9","function":{"arguments":"\"x\""}}])"),
      chunk(R"("tool_calls":[{"index":0,"id":"call_9","function":{"name":"search"}}])"),
      chunk(R"("tool_calls":[{"index":0,"id":"call_9","function":{"arguments":"}"}}])"),
      chunk("", "tool_calls"),
  });
  const std::string call =
      R"({"type":"function_call","id":"fc_J_0","call_id":"call_9","name":"search","arguments":"{\"q\":\"x\"}","status":"completed"})";
  EXPECT_EQ(out.data,
            (std::vector<std::string>{
                opening, in_progress,
                R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_J_0","call_id":"call_9","name":"search","arguments":"","status":"in_progress"}})",
                R"({"type":"response.function_call_arguments.delta","item_id":"fc_J_0","output_index":0,"delta":"{\"q\":\"x\""})",
                R"({"type":"response.function_call_arguments.delta","item_id":"fc_J_0","output_index":0,"delta":"}"})",
                R"({"type":"response.function_call_arguments.done","item_id":"fc_J_0","output_index":0,"name":"search","arguments":"{\"q\":\"x\"}"})",
                R"({"type":"response.output_item.done","output_index":0,"item":)" + call + "}",
                R"({"type":"response.completed","response":{"id":"resp_J","object":"response","created_at":1700000000,"status":"completed","error":null,"incomplete_details":null,)" +
                    tail(R"("output":[)" + call + "]") + R"("usage":null}})",
            }));
}

// Finish reason "length" marks both the message and the response as incomplete, and the last event
// is response.incomplete in place of response.completed.
TEST(ResponsesGolden, LengthEndsIncomplete) {
  const Outcome out = run({chunk(R"("content":"cut")"), chunk("", "length")});
  const std::string message =
      R"({"type":"message","id":"msg_J","role":"assistant","status":"incomplete","content":[{"type":"output_text","text":"cut","annotations":[],"logprobs":[]}]})";
  // Nine events: two opening, the added item and part, one delta, three done events and the final
  // response. Indexes 7 and 8 are therefore the finished item and the response.
  ASSERT_EQ(out.data.size(), 9u);
  EXPECT_EQ(out.data[7], R"({"type":"response.output_item.done","output_index":0,"item":)" + message + "}");
  EXPECT_EQ(out.data[8],
            R"({"type":"response.incomplete","response":{"id":"resp_J","object":"response","created_at":1700000000,"status":"incomplete","error":null,"incomplete_details":{"reason":"max_output_tokens"},)" +
                tail(R"("output":[)" + message + "]") + R"("usage":null}})");
}

// The third chunk has two choices, which the parser refuses. The text already sent is not closed
// by done events, and the failed response shows an empty output in place of the partial text.
TEST(ResponsesGolden, FailureAfterSomeTextEndsWithTheFailedResponse) {
  const Outcome out = run({chunk(R"("content":"par")"), chunk(R"("content":"tial")"),
                           R"({"choices":[{"index":0,"delta":{}},{"index":1,"delta":{}}]})"});
  EXPECT_EQ(out.data,
            (std::vector<std::string>{
                opening, in_progress, msg_added, part_added,
                R"({"type":"response.output_text.delta","item_id":"msg_J","output_index":0,"content_index":0,"delta":"par","logprobs":[]})",
                R"({"type":"response.output_text.delta","item_id":"msg_J","output_index":0,"content_index":0,"delta":"tial","logprobs":[]})",
                R"({"type":"response.failed","response":{"id":"resp_J","status":"failed","output":[],"error":{"code":"INVALID_ENGINE_STREAM","message":"Inference failed"}}})",
            }));
}

// The reasoning text is never streamed to the client; it leaves only inside the sealed token. The
// item that holds it comes after both calls, at output_index 2, because it is announced once the
// completion is built.
TEST(ResponsesGolden, ReasoningWithToolCallsIsSealedLast) {
  const Outcome out = run({
      chunk(R"("reasoning_content":"Need ")"),
      chunk(R"("reasoning_content":"the weather.")"),
      chunk(R"("tool_calls":[{"index":0,"id":"c1","function":{"name":"weather","arguments":"{}"}},{"index":1,"id":"c2","function":{"name":"time","arguments":"{}"}}])"),
      chunk("", "tool_calls"),
  });
  const std::string c1 = R"({"type":"function_call","id":"fc_J_0","call_id":"c1","name":"weather","arguments":"{}","status":"completed"})";
  const std::string c2 = R"({"type":"function_call","id":"fc_J_1","call_id":"c2","name":"time","arguments":"{}","status":"completed"})";
  const std::string reasoning =
      R"({"type":"reasoning","id":"rs_J","summary":[],"encrypted_content":"tavrin-rs1.sealed","status":"completed"})";
  // Two opening events, four for each of the two calls (added, arguments delta, arguments done,
  // item done), two for the reasoning item and the final response: 2 + 8 + 2 + 1 = 13.
  ASSERT_EQ(out.data.size(), 13u);
  EXPECT_EQ(out.data[10], R"({"type":"response.output_item.added","output_index":2,"item":{"type":"reasoning","id":"rs_J","summary":[],"status":"in_progress"}})")
      << "the added form carries no sealed state";
  EXPECT_EQ(out.data[11], R"({"type":"response.output_item.done","output_index":2,"item":)" + reasoning + "}");
  EXPECT_EQ(out.data[12], R"({"type":"response.completed","response":{"id":"resp_J","object":"response","created_at":1700000000,"status":"completed","error":null,"incomplete_details":null,)" +
                              tail(R"("output":[)" + c1 + "," + c2 + "," + reasoning + "]") + R"("usage":null}})");
  // The sealed assistant message is in the engine's form: both reasoning pieces joined, empty
  // content although no text came, and "type":"function" added to calls whose chunks lacked it.
  // Its items list the two calls but not the reasoning item itself.
  EXPECT_EQ(out.sealed,
            R"({"id":"rs_J","created_at":1700000005,"owner":"key:k1","fingerprint":"fp","prefix":"px",)"
            R"("assistant":{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"weather","arguments":"{}"}},)"
            R"({"id":"c2","type":"function","function":{"name":"time","arguments":"{}"}}],"reasoning_content":"Need the weather."},)"
            R"("items":[)" + c1 + "," + c2 + "]}");
}

// The request has a verified key, so the missing continuity is the only cause. All chunks parse;
// the refusal comes when the completion is built, and so reaches the client as the last event.
TEST(ResponsesGolden, ReasoningWithoutContinuityFailsTheJob) {
  const Outcome out = run({chunk(R"("reasoning_content":"r")"),
                           chunk(R"("tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{}"}}])"),
                           chunk("", "tool_calls")},
                          false);
  ASSERT_FALSE(out.data.empty());
  EXPECT_NE(out.data.back().find(R"("error":{"code":"REASONING_CONTINUITY_UNAVAILABLE","message":"Inference failed"})"),
            std::string::npos)
      << out.data.back();
  // The refusal comes before the sealer is called.
  EXPECT_FALSE(out.sealed);
}

}  // namespace

// One request through the engine: counting the prompt with the engine's own
// template and tokenizer, sizing the context, the job's execution record, and
// the completion, plain or streamed — against the stand-in over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "ai-core/tokens.hpp"
#include "ai-server/engine/engine_request.hpp"
#include "ai-server/engine/engine_services.hpp"
#include "ai-server/engine/tests/engine_fixture.hpp"
#include "ai-server/jobs/job_file.hpp"
#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/startup/storage.hpp"
#include "ai-server/tests/kept_job_records.hpp"

namespace tavrin::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

json::Value parsed(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

// `extra` holds bare members without a leading comma, as in "max_tokens":1000. It is inserted
// before the last character, the closing brace, so the base text must keep ending in that brace.
json::Value chat(std::string_view extra = "") {
  std::string text = R"({"model":"m1","messages":[{"role":"user","content":"Hello there"}]})";
  if (!extra.empty()) text.insert(text.size() - 1, std::string(",") + std::string(extra));
  return parsed(text);
}

// Runs one request as the holder of the engine: operator() copies its arguments into the coroutine
// run(), and the fixture drives that to its end. run() takes target, request, kind and id by
// value, since a coroutine's reference parameters would dangle once the caller's temporaries are
// gone; only the fixture, which outlives the call, is a reference.
struct RunRequest {
  static asio::awaitable<Result<json::Value>> run(EngineFixture& fixture, InferenceTarget target, json::Value request,
                                                 std::string kind, std::string id) {
    // The guard lives in the coroutine frame until co_return has its value, so the engine mutex
    // stays locked through the whole request.
    auto guard = co_await fixture.state.engine->mutex->lock();
    co_return co_await server::run_engine_request(id, kind, fixture.state.engine->engine, fixture.state, target,
                                                  request);
  }
  EngineFixture& fixture;
  Result<json::Value> operator()(const InferenceTarget& target, const json::Value& request,
                                 std::string kind = "inference", std::string id = "job1") {
    return fixture.run(run(fixture, target, request, std::move(kind), std::move(id)));
  }
};

// Services as the later subsystems will give them, scripted: published events
// are kept, a Responses object wraps the completion.
struct ScriptedServices {
  // Shared with the installed lambda, which holds its own copy of the pointer. That lets a test
  // call install() on a temporary, as ScriptedServices{}.install(...) does, and the lambda still
  // has a valid place to store events.
  std::shared_ptr<std::vector<json::Value>> published = std::make_shared<std::vector<json::Value>>();

  // Starts from a copy of the default services and replaces two functions, so the others keep
  // their default. The finished object is put in place at the end; a test calls this before the
  // request runs.
  void install(server::AppState& state) const {
    auto services = std::make_shared<server::EngineServices>(*server::default_engine_services());
    services->publish_job_events = [published = published](server::SharedData&, std::string_view,
                                                           std::span<const json::Value> events) {
      published->insert(published->end(), events.begin(), events.end());
    };
    services->build_responses_object = [](const server::AppState&, std::string_view id, const json::Value&,
                                          const InferenceTarget& target, std::uint64_t created_at,
                                          const json::Value& completion) -> Result<json::Value> {
      json::Object built{{"id", id}, {"created_at", created_at}, {"context", target.profile.context}};
      built["completion"] = completion;
      return json::Value(std::move(built));
    };
    state.engine_services = std::move(services);
  }
};

// Queues a job for the request to find by id; RunRequest's default id "job1" matches the one the
// tests add first. created_at is 999,000, below the 1,000,000 expected later as observed_at, so a
// mix-up of the two times shows.
void add_job(server::AppState& state, std::string id) {
  Metadata job;
  job.id = std::move(id);
  job.owner = "key:k1";
  job.created_at = 999'000;
  job.model = "m1";
  job.engine = "standin";
  job.priority = "interactive";
  job.kind = "inference";
  std::lock_guard lock(state.shared->mutex);
  state.shared->value.jobs.push_back(Job{.metadata = std::move(job)});
}

// Gives the context of each engine start in order, so the length of the list also tells how often
// the engine was started. The bound i + 1 keeps a trailing --ctx-size without a value from reading
// past the end.
std::vector<std::string> ctx_sizes(const EngineFixture& fixture) {
  std::vector<std::string> sizes;
  for (const json::Value& start : fixture.starts()) {
    const auto& argv = start.at("argv").as_array();
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "--ctx-size") sizes.emplace_back(argv[i + 1].as_string());
  }
  return sizes;
}

// With a named limit the context must hold the prompt, the output and a reserve of 128 tokens:
// 7064 + 1000 + 128 = 8192 just fits, while 7065 makes 8193 and is refused after the count but
// before a completion is sent.
TEST(EngineRequest, ContextEdgeWithTheEnginesOwnCount) {
  struct Case {
    std::uint64_t prompt_tokens;
    bool sent;
  };
  for (const Case c : {Case{7064, true}, Case{7065, false}}) {
    SCOPED_TRACE(c.prompt_tokens);
    EngineFixture fixture;
    fixture.write_scenario(R"({"prompt_tokens": )" + std::to_string(c.prompt_tokens) + "}");
    auto answer = RunRequest{fixture}(fixture.target(fixture.profile()), chat(R"("max_tokens":1000)"));
    EXPECT_EQ(fixture.requests("/v1/chat/completions").size(), c.sent ? 1u : 0u);
    if (c.sent) {
      ASSERT_TRUE(answer) << answer.error().code;
      EXPECT_EQ(answer->at("object"), "chat.completion");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), (ApiError{"CONTEXT_EXCEEDED", 400}));
    }
    // The prompt went through the template, then the tokenizer.
    const auto templated = fixture.requests("/apply-template");
    ASSERT_EQ(templated.size(), 1u);
    const auto body = json::parse_value(templated[0].at("body").as_string());
    EXPECT_EQ(body->at("add_generation_prompt"), true);
    EXPECT_EQ(fixture.requests("/tokenize").size(), 1u);
  }
}

// A request that names no output limit gets what the context leaves after
// its prompt, up to 1024, and is refused only where the prompt leaves not one
// token; in automatic mode the context grows for it up to the model's 8192.
TEST(EngineRequest, WithoutAnOutputLimitTheAnswerGetsWhatTheContextLeaves) {
  // The fixed cases give the answer what remains of 8192: 8192 - 7500 = 692, and 8191 leaves 1,
  // with no reserve taken off. In automatic mode 1872 + 1024 + 128 = 3024 is fitted to 3072, while
  // 7900 reaches the limit of 8192 and leaves 292. The refused automatic case stays at 512, the
  // size the engine was started with for counting.
  const struct {
    bool automatic;
    std::uint64_t prompt_tokens;
    std::optional<std::int64_t> sent_max_tokens;  // none: refused, nothing sent
    std::string context;
  } cases[] = {
      {false, 100, 1024, "8192"},
      {false, 7500, 692, "8192"},
      {false, 8191, 1, "8192"},
      {false, 8192, std::nullopt, "8192"},
      {true, 1872, 1024, "3072"},
      {true, 7900, 292, "8192"},
      {true, 8192, std::nullopt, "512"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.prompt_tokens) + (c.automatic ? " automatic" : " fixed"));
    EngineFixture fixture;
    ScriptedServices{}.install(fixture.state);
    add_job(fixture.state, "job1");
    fixture.write_scenario(R"({"prompt_tokens": )" + std::to_string(c.prompt_tokens) + "}");
    auto answer = RunRequest{fixture}(fixture.target(fixture.profile()),
                                      chat(c.automatic ? R"("_tavrin_responses":{"auto_context":true})" : ""));
    const auto sent = fixture.requests("/v1/chat/completions");
    // The last start counts, because an automatic request starts the engine at 512 to count and
    // starts it again when it needs more.
    EXPECT_EQ(ctx_sizes(fixture).back(), c.context);
    if (!c.sent_max_tokens) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), (ApiError{"CONTEXT_EXCEEDED", 400}));
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().code;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(parsed(sent[0].at("body").as_string()).at("max_tokens"), *c.sent_max_tokens);
  }
}

TEST(EngineRequest, EngineAnswersBecomeStableCodes) {
  struct Case {
    std::string name;
    std::string scenario;
    ApiError error;
  };
  // Serves as the body of a 500 that is too long to be read whole: at 70,000 characters plus its
  // wrapping it is not taken as a complete refusal, so the result is ENGINE_UNAVAILABLE instead of
  // ENGINE_REQUEST_REJECTED.
  const std::string long_body = R"({"error":{"message":")" + std::string(70'000, 'x') + R"("}})";
  // An error status from an engine that is still well counts as the request's fault, 400; the same
  // status from one that then turns unwell is 503. An answer that is valid JSON of the wrong
  // shape, such as no tokens or a token of -2 or 2.5, gives COUNT_UNAVAILABLE, and text that is
  // not JSON gives INVALID_RESPONSE.
  const Case cases[] = {
      {"completion_404", R"({"status": {"/v1/chat/completions": 404}})", {"ENGINE_REQUEST_REJECTED", 400}},
      // A whole answer of an engine that still serves refuses this request.
      {"completion_500", R"({"status": {"/v1/chat/completions": 500}})", {"ENGINE_REQUEST_REJECTED", 400}},
      {"completion_500_then_unwell", R"({"status": {"/v1/chat/completions": 500}, "ill_after_refusal": true})",
       {"ENGINE_UNAVAILABLE", 503}},
      {"completion_500_past_an_error_body",
       R"({"status": {"/v1/chat/completions": 500}, "body": {"/v1/chat/completions": )" +
           json::write_compact(json::Value(long_body)) + "}}",
       {"ENGINE_UNAVAILABLE", 503}},
      {"template_404", R"({"status": {"/apply-template": 404}})", {"ENGINE_REQUEST_REJECTED", 400}},
      {"template_502", R"({"status": {"/apply-template": 502}})", {"ENGINE_REQUEST_REJECTED", 400}},
      {"template_502_then_unwell", R"({"status": {"/apply-template": 502}, "ill_after_refusal": true})",
       {"ENGINE_UNAVAILABLE", 503}},
      {"template_not_text", R"({"body": {"/apply-template": "{\"prompt\": 7}"}})", {"COUNT_UNAVAILABLE", 503}},
      {"tokens_empty", R"({"body": {"/tokenize": "{\"tokens\": []}"}})", {"COUNT_UNAVAILABLE", 503}},
      {"tokens_negative", R"({"body": {"/tokenize": "{\"tokens\": [1, -2]}"}})", {"COUNT_UNAVAILABLE", 503}},
      {"tokens_fraction", R"({"body": {"/tokenize": "{\"tokens\": [1, 2.5]}"}})", {"COUNT_UNAVAILABLE", 503}},
      {"tokens_not_json", R"({"body": {"/tokenize": "tokens: 1 2 3"}})", {"INVALID_RESPONSE", 503}},
      {"completion_not_json", R"({"body": {"/v1/chat/completions": "{\"choices\": ["}})", {"INVALID_RESPONSE", 503}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps the state of one case, such as an engine that turned
    // unwell, from reaching the next.
    EngineFixture fixture;
    fixture.write_scenario(c.scenario);
    auto answer = RunRequest{fixture}(fixture.target(fixture.profile()), chat());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    // A failed request leaves the engine running.
    EXPECT_TRUE(fixture.state.engine->engine.process);
  }
}

// What the engine said why, for the administrator: its error's message,
// else its body, made safe to show.
TEST(EngineRequest, ARefusalKeepsWhatTheEngineSaid) {
  // The JSON error yields only its message; a body that is not JSON is kept as a whole. There the
  // escape character and the newline each become a space, and the stray byte 0xFF becomes U+FFFD,
  // three bytes in UTF-8. A message of 3000 characters is cut to 2047.
  const struct {
    std::string body;
    std::string kept;
  } cases[] = {
      {R"({"error":{"code":500,"message":"Failed to parse tools: key 'description' not found","type":"server_error"}})",
       "Failed to parse tools: key 'description' not found"},
      {"Bad \x1b[31mthing\x1b[0m\n\xff", "Bad  [31mthing [0m \xef\xbf\xbd"},
      {R"({"error":{"message":")" + std::string(3000, 'y') + R"("}})", std::string(2047, 'y')},
  };
  for (const auto& c : cases) {
    EngineFixture fixture;
    // The body travels in base64 because the scenario is JSON text, which cannot carry a raw 0xFF
    // byte.
    fixture.write_scenario(R"({"status": {"/v1/chat/completions": 500}, "body": {"/v1/chat/completions": {"base64": ")" +
                           base64_encode(c.body) + R"("}}})");
    auto answer = RunRequest{fixture}(fixture.target(fixture.profile()), chat());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), (ApiError{"ENGINE_REQUEST_REJECTED", 400}));
    ASSERT_TRUE(fixture.state.engine->engine.refusal);
    EXPECT_EQ(fixture.state.engine->engine.refusal->status, 500u);
    EXPECT_EQ(fixture.state.engine->engine.refusal->message, c.kept);
  }
}

TEST(EngineRequest, RefusedConnectionIsEngineUnavailable) {
  EngineFixture fixture;
  // No engine is started here: the counting function is called directly with a RunningEngine that
  // points at loopback port 1. The test relies on nothing listening there, so that the connection
  // is refused and no HTTP status comes back.
  server::RunningEngine gone;
  gone.base_url = "http://127.0.0.1:1";
  gone.api_key = "k";
  const json::Value body = chat();
  auto counted = fixture.run(server::count_input_tokens_via_engine("/apply-template", gone, body, {}));
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error(), (ApiError{"ENGINE_UNAVAILABLE", 503}));
}

TEST(EngineRequest, AutomaticContextFitsTheRequestAndKeepsAFittingEngine) {
  EngineFixture fixture;
  ScriptedServices{}.install(fixture.state);
  // 1872 + 1000 + 128 = 3000 tokens, fitted to 3072.
  fixture.write_scenario(R"({"prompt_tokens": 1872})");
  add_job(fixture.state, "job1");
  const json::Value request = chat(R"("max_tokens":1000,"_tavrin_responses":{"auto_context":true})");
  auto answer = RunRequest{fixture}(fixture.target(fixture.profile()), request);
  ASSERT_TRUE(answer) << answer.error().code;
  EXPECT_EQ(answer->at("context"), 8192);  // the Responses object sees the target as resolved
  EXPECT_EQ(answer->at("created_at"), 999'000);
  // The engine starts at 512 to count the prompt, then again at the fitted 3072. The job's
  // execution records that real size, although the Responses object above still shows the target's
  // 8192.
  EXPECT_EQ(ctx_sizes(fixture), (std::vector<std::string>{"512", "3072"}));
  {
    std::lock_guard lock(fixture.state.shared->mutex);
    EXPECT_EQ(fixture.state.shared->value.jobs[0].metadata.execution->context, 3072u);
  }
  // The next such request finds the engine at 3072, which covers it.
  answer = RunRequest{fixture}(fixture.target(fixture.profile()), request);
  ASSERT_TRUE(answer) << answer.error().code;
  EXPECT_EQ(ctx_sizes(fixture), (std::vector<std::string>{"512", "3072"}));
}

// 8000 + 1000 + 128 = 9128 exceeds the model's 8192, so no automatic size can fit. The refusal
// comes after the count and before a completion is sent.
TEST(EngineRequest, AutomaticContextBeyondTheModelIsRefused) {
  EngineFixture fixture;
  fixture.write_scenario(R"({"prompt_tokens": 8000})");
  auto answer = RunRequest{fixture}(fixture.target(fixture.profile()),
                             chat(R"("max_tokens":1000,"_tavrin_responses":{"auto_context":true})"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), (ApiError{"CONTEXT_EXCEEDED", 400}));
  EXPECT_TRUE(fixture.requests("/v1/chat/completions").empty());
}

// Kind "count" goes the same way as an inference up to the completion: the engine starts, the
// prompt is counted and the job is marked running with an execution record. Only the job named by
// the request changes; job2 has to stay queued.
TEST(EngineRequest, JobRunsWithItsExecutionSaved) {
  EngineFixture fixture;
  fixture.write_scenario(R"({"prompt_tokens": 3})");
  add_job(fixture.state, "job1");
  add_job(fixture.state, "job2");
  auto answer = RunRequest{fixture}(fixture.target(fixture.profile()), chat(R"("max_tokens":10)"), "count");
  ASSERT_TRUE(answer) << answer.error().code;
  EXPECT_EQ(json::write_compact(*answer),
            R"({"prompt_tokens":3,"output_tokens":10,"context":8192,"fits":true,"exact":true})");
  // A count sends no completion.
  EXPECT_TRUE(fixture.requests("/v1/chat/completions").empty());

  // A unique_lock, because it has to be released before the end of the scope, ahead of the wait
  // for the job file. `job` refers into the shared list and may be read only while this lock is
  // held, hence the copy made just before the unlock.
  std::unique_lock lock(fixture.state.shared->mutex);
  const Metadata& job = fixture.state.shared->value.jobs[0].metadata;
  EXPECT_EQ(job.status, JobStatus::running);
  ASSERT_TRUE(job.execution);
  EXPECT_EQ(job.execution->model_fingerprint, model_fingerprint(fixture.target(fixture.profile())));
  EXPECT_EQ(job.execution->model, "m1");
  EXPECT_EQ(job.execution->engine, "standin");
  EXPECT_EQ(job.execution->profile_revision, 1u);
  EXPECT_EQ(job.execution->context, 8192u);
  EXPECT_EQ(job.execution->backend, "cpu");
  EXPECT_EQ(job.execution->device, std::nullopt);
  EXPECT_EQ(job.execution->observed_at, 1'000'000u);
  EXPECT_EQ(fixture.state.shared->value.jobs[1].metadata.status, JobStatus::queued);
  const Metadata running = job;
  lock.unlock();
  // Written by the job file while the run goes on: what a start reads has it.
  ASSERT_TRUE(fixture.run(job_changes_durable(fixture.state, last_job_change(fixture.state))));
  auto records = server::read_job_records(fixture.state.data_dir());
  ASSERT_TRUE(records);
  const auto saved = std::ranges::find(*records, std::string("job1"), &Metadata::id);
  ASSERT_NE(saved, records->end());
  // Comparing the whole execution record catches a field that is kept in memory but not written or
  // not read back.
  EXPECT_EQ(saved->execution, running.execution);
}

// Only the eight bytes of the PNG signature are real; "pixels" is not image data. A test with this
// image depends on it being recognised by its start and not decoded.
std::string png_url() {
  return "data:image/png;base64," + base64_encode(std::string("\x89PNG\r\n\x1A\n", 8) + "pixels");
}

TEST(EngineRequest, ImagesAreCountedByTheEngineWhenItSees) {
  const std::string image =
      R"({"role":"user","content":[{"type":"text","text":"What is this?"},)"
      R"({"type":"image_url","image_url":{"url":")" + png_url() + R"("}}]})";
  const std::string request = R"({"model":"m1","max_tokens":5,"messages":[)" + image + "]}";
  struct Case {
    std::string name;
    std::string scenario;
    std::string request;
    std::optional<ApiError> error;
  };
  // An engine without vision, or a text that already contains the media marker, is answered with
  // 400: such a text could not be told from the place of an image. An empty marker or a failing
  // /props leaves nothing to count with and gives 503.
  const Case cases[] = {
      {"vision", R"({"vision": true, "prompt_tokens": 40})", request, std::nullopt},
      {"no_vision", R"({"vision": false})", request, ApiError{"VISION_UNAVAILABLE", 400}},
      {"marker_in_text", R"({"vision": true})",
       R"({"model":"m1","messages":[{"role":"user","content":"<__media__>"},)" + image + "]}",
       ApiError{"AMBIGUOUS_IMAGE_MARKER", 400}},
      {"no_marker", R"({"vision": true, "media_marker": ""})", request, ApiError{"COUNT_UNAVAILABLE", 503}},
      {"props_down", R"({"vision": true, "status": {"/props": 500}})", request, ApiError{"COUNT_UNAVAILABLE", 503}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture fixture;
    fixture.write_scenario(c.scenario);
    auto answer = RunRequest{fixture}(fixture.target(fixture.profile()), parsed(c.request), "count");
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().code;
    EXPECT_EQ(answer->at("prompt_tokens"), 40);
    EXPECT_EQ(answer->at("exact"), true);  // without published evidence the engine's own count stands
    EXPECT_EQ(fixture.requests("/v1/chat/completions/input_tokens").size(), 1u);
    EXPECT_TRUE(fixture.requests("/tokenize").empty());
  }
}

TEST(EngineRequest, StreamedChunksArePublishedInOrder) {
  EngineFixture fixture;
  ScriptedServices services;
  services.install(fixture.state);
  fixture.write_scenario(R"({"answer": "one two three four", "chunks": 4})");
  // The requests that follow the job hear of each chunk as it is published.
  const server::JobNews::Follow news = server::JobNews::follow(fixture.state.job_news, "job1");
  auto answer = RunRequest{fixture}(fixture.target(fixture.profile()), chat(R"("stream":true)"));
  ASSERT_TRUE(answer) << answer.error().code;
  EXPECT_TRUE(fixture.run(news.signal()->wait_for(std::chrono::milliseconds(0))));
  const auto& chunks = answer->at("chunks").as_array();
  ASSERT_FALSE(chunks.empty());
  // Both sides are written as compact JSON, so the number, order and content of the chunks must
  // agree between the answer and what was published.
  EXPECT_EQ(json::write_compact(json::Value(chunks)), json::write_compact(json::Value(json::Array(
                                                         services.published->begin(), services.published->end()))));
  std::string text;
  for (const json::Value& chunk : chunks)
    for (const json::Value& choice : chunk.at("choices").as_array())
      if (const auto* delta = choice.as_object().if_contains("delta"))
        if (const auto* content = delta->as_object().if_contains("content"); content && content->is_string())
          text += content->as_string();
  EXPECT_EQ(text, "one two three four");
}

// A streamed answer may be as long as the same answer unstreamed: its text
// bounds it, not the footprint its chunks add up to, and what its chunks and
// events hold stays within the memory budget.
TEST(EngineRequest, AStreamIsBoundedByItsAnswerAndTheMemoryBudget) {
  const auto answer = [](std::size_t bytes, std::size_t chunks) {
    return R"({"answer": ")" + std::string(bytes, 'x') + R"(", "chunks": )" + std::to_string(chunks) + "}";
  };
  struct Case {
    std::string name;
    std::string scenario;
    std::uint64_t max_memory_bytes;
    std::optional<std::string> code;
    // The text is counted before either mode reads a chunk: once is enough.
    bool chat_only = false;
  };
  // 24,000 bytes in 6,000 chunks are 4 bytes each, so the JSON around them far outweighs the text.
  // That passes with a budget of 128 MiB and fails with 1 MiB. Under the larger budget the text
  // itself is bounded too: 8,000,000 bytes pass and 9,000,000 do not.
  const Case cases[] = {
      {"6,000 deltas of 4 bytes", answer(24'000, 6'000), 134'217'728, std::nullopt},
      {"8 MB of text", answer(8'000'000, 8), 134'217'728, std::nullopt, true},
      {"9 MB of text", answer(9'000'000, 9), 134'217'728, "RESULT_TOO_LARGE", true},
      {"6,000 deltas past a 1 MiB budget", answer(24'000, 6'000), 1'048'576, "RESULT_TOO_LARGE"},
  };
  for (const bool responses : {false, true}) {
    for (const Case& c : cases) {
      if (responses && c.chat_only) continue;
      SCOPED_TRACE(c.name + (responses ? ", Responses" : ", chat"));
      EngineFixture fixture;
      ScriptedServices services;
      services.install(fixture.state);
      add_job(fixture.state, "job1");
      {
        std::lock_guard lock(fixture.state.shared->mutex);
        Settings settings = *fixture.state.shared->value.settings;
        settings.max_memory_bytes = c.max_memory_bytes;
        fixture.state.shared->value.settings.replace(settings);
      }
      fixture.write_scenario(c.scenario);
      // Room named for the whole answer: the engine cuts an answer at its limit.
      auto answered = RunRequest{fixture}(
          fixture.target(fixture.profile()),
          chat(responses ? R"("stream":true,"max_tokens":6000,"_tavrin_responses":{})" : R"("stream":true,"max_tokens":6000)"));
      if (c.code) {
        ASSERT_FALSE(answered);
        EXPECT_EQ(answered.error(), (ApiError{*c.code, 503}));
        continue;
      }
      ASSERT_TRUE(answered) << answered.error().code;
      std::string text;
      for (const json::Value& event : *services.published) {
        // The two modes publish different shapes: a Responses event carries its text directly in
        // "delta", a chat chunk carries it in the "content" of each choice's delta.
        if (responses) {
          if (const auto* delta = event.as_object().if_contains("delta")) text += delta->as_string();
          continue;
        }
        for (const json::Value& choice : event.at("choices").as_array())
          if (const auto* content = choice.at("delta").as_object().if_contains("content"); content && content->is_string())
            text += content->as_string();
      }
      EXPECT_EQ(text.size(), json::parse_value(c.scenario)->at("answer").as_string().size());
    }
  }
}

// An event of exactly 1 MiB passes, one byte more does not; what the engine
// sends broken or unfinished never passes for an answer.
TEST(EngineRequest, StreamLimitsAndFaultsThroughTheEngine) {
  // event_bytes counts the line without the two breaks that end it: 6 for the field name and 8 for
  // the JSON around the filler. For 1,048,576 that leaves 1,048,562 letters, so the case sits
  // exactly on the limit.
  const auto event = [](std::size_t event_bytes) {
    // "data: " and {"x":"..."} make up the event.
    const std::size_t filler = event_bytes - 6 - 8;
    return R"({"text": "data: {\"x\":\")" + std::string(filler, 'a') + R"(\"}\n\n"})";
  };
  const std::string done = R"("data: [DONE]\n\n")";
  struct Case {
    std::string name;
    std::string pieces;
    std::optional<std::string> code;
  };
  // `pieces` holds JSON array elements that are pasted into stream_pieces below. A stream that
  // ends without [DONE] is interrupted, even after a whole event. An error the engine reports, as
  // data or on an "error:" line, fails the request although [DONE] follows. Content that is not
  // JSON or not UTF-8 is invalid. Events ended by CRLF and by LF may mix in one stream.
  const Case cases[] = {
      {"event_at_limit", event(1'048'576) + "," + done, std::nullopt},
      {"event_over_limit", event(1'048'577) + "," + done, "INVALID_ENGINE_STREAM"},
      {"no_done", R"("data: {\"a\":1}\n\n")", "ENGINE_STREAM_INTERRUPTED"},
      {"cut_mid_event", R"("data: {\"a\":1}\n\ndata: {\"a\"")", "ENGINE_STREAM_INTERRUPTED"},
      {"error_chunk", R"("data: {\"error\":{\"message\":\"boom\"}}\n\n",)" + done, "ENGINE_STREAM_FAILED"},
      {"error_line", R"("error: {\"message\":\"boom\"}\n\n",)" + done, "ENGINE_STREAM_FAILED"},
      {"not_json", R"("data: not json\n\n",)" + done, "INVALID_ENGINE_STREAM"},
      {"bad_utf8", R"({"base64": ")" + base64_encode("data: {\"a\":\"\xFF\"}\n\n") + R"("},)" + done,
       "INVALID_ENGINE_STREAM"},
      {"crlf_and_mixed", R"("data: {\"a\":1}\r\n\r\ndata: {\"a\":2}\n\n",)" + std::string(R"("data: [DONE]\r\n\r\n")"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture fixture;
    fixture.write_scenario(R"({"stream_pieces": [)" + c.pieces + "]}");
    auto answer = RunRequest{fixture}(fixture.target(fixture.profile()), chat(R"("stream":true)"));
    if (c.code) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), (ApiError{*c.code, 503}));
    } else {
      EXPECT_TRUE(answer) << answer.error().code;
    }
  }
}

}  // namespace
}  // namespace tavrin::testing

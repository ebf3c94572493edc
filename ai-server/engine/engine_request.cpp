/*
 * Takes one inference request through a running engine: starts it for the wanted profile, counts
 * the prompt with the engine's own template and tokenizer, then either answers with the count or
 * sends the completion. In automatic mode the engine is first started small just to count, then
 * started again with a context that fits. Engine calls other than the liveness asks go through one
 * sender tied to the slot's progress, and an answer outside 2xx leaves a refusal on the slot. Job
 * and operation data are touched only in short helpers that hold the shared mutex and never
 * suspend under it. Errors travel back as ApiError values, and the first one ends the run.
 */
#include "ai-server/engine/engine_request.hpp"

#include "ai-core/engine/engine_arguments.hpp"
#include "ai-core/engine/engine_body.hpp"
#include "ai-core/engine/engine_refusal.hpp"
#include "ai-core/engine/engine_stream.hpp"
#include "ai-core/engine/image_inputs.hpp"
#include "ai-core/inference/input_token_count.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/unicode.hpp"
#include "ai-server/engine/backend_selection.hpp"
#include "ai-server/engine/engine_client.hpp"
#include "ai-server/engine/engine_liveness.hpp"
#include "ai-server/engine/engine_services.hpp"
#include "ai-server/engine/engine_stop.hpp"
#include "ai-server/engine/engine_stream_reader.hpp"
#include "ai-server/engine/generation_metrics.hpp"
#include "ai-server/front_door/body_budget.hpp"
#include "ai-server/jobs/job_file.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::uint64_t props_limit = 1'048'576;
// Bounds the templated prompt and the token array. At the largest context of 262144 tokens it
// leaves 16777216 / 262144 = 64 bytes of answer text for each token.
constexpr std::uint64_t measure_limit = 16'777'216;
constexpr std::uint64_t completion_limit = 8'388'608;
constexpr std::uint64_t result_footprint_limit = 8'388'608;
// Caps an automatic context together with the model's own maximum: a model that allows 131072 gets
// at most 131072, one that allows 1048576 gets at most 262144.
constexpr std::uint32_t largest_context = 262'144;
// The minimum context asked for before the prompt has been counted; the size that fits is known
// only afterwards.
constexpr std::uint32_t first_auto_context = 512;
constexpr std::string_view input_tokens_path = "/v1/chat/completions/input_tokens";
// What is read of an answer outside 2xx: an error body, not an answer.
constexpr std::uint64_t refusal_body_limit = 65'536;

ApiError count_unavailable() { return {"COUNT_UNAVAILABLE", 503}; }


// A missing member and one that is no non-negative integer look the same to the callers: nothing.
std::optional<std::uint64_t> non_negative_integer(const json::Value* value) {
  return value ? json::non_negative_integer(*value) : std::nullopt;
}

// True only for a real boolean true; a missing object, a missing flag or another type counts as a
// fixed context.
bool auto_context_requested(const json::Value& request) {
  const json::Value* responses = json::member(request, "_tavrin_responses");
  const json::Value* flag = responses ? json::member(*responses, "auto_context") : nullptr;
  return flag && flag->is_bool() && flag->get_bool();
}

bool from_responses(const json::Value& request) { return json::member(request, "_tavrin_responses") != nullptr; }

// The output limit the request names, if it names one.
std::optional<std::uint64_t> named_output_of(const json::Value& request) {
  // max_tokens wins when both are given. One that is not a non-negative integer is passed over,
  // and max_completion_tokens is tried instead.
  if (auto tokens = non_negative_integer(json::member(request, "max_tokens"))) return tokens;
  return non_negative_integer(json::member(request, "max_completion_tokens"));
}

std::uint64_t image_parts_of(const json::Value& request) {
  std::uint64_t count = 0;
  // count_image_parts takes the count so far and returns the new one, so the total runs across
  // messages. Without a messages array it stays 0 and the request is counted as text.
  if (const json::Value* messages = json::member(request, "messages"); messages && messages->is_array())
    for (const json::Value& message : messages->get_array()) count = count_image_parts(count, message);
  return count;
}

InferenceTarget auto_target(const RunningEngine& engine, const InferenceTarget& target, std::uint32_t minimum) {
  return target_for_context(target, engine_status(engine), engine.identity_key, minimum);
}

asio::awaitable<Result<EngineReply>> send_to_engine(const RunningEngine& engine, http::verb method,
                                                    std::string_view path, std::optional<std::string> body) {
  EngineHttpRequest request;
  request.method = method;
  request.path = std::string(path);
  request.api_key = engine.api_key;
  request.json_body = std::move(body);
  // This is the object that until_engine_stalls reads for waiting requests and arriving bytes. The
  // health and metrics asks leave it out, so they do not pass for work of the run.
  request.progress = engine.progress;
  auto reply = co_await send_engine_request(engine.base_url, std::move(request));
  // No reply at all becomes ENGINE_UNAVAILABLE here, while a reply with a bad status is returned
  // as a success; callers must still check its status.
  if (!reply) co_return std::unexpected(ApiError{"ENGINE_UNAVAILABLE", 503});
  co_return std::move(*reply);
}

bool answered_ok(const EngineReply& reply) { return reply.status() >= 200 && reply.status() <= 299; }

// The engine answered outside 2xx: what it said is kept on the slot for the
// job worker, which tells the administrator and judges the engine by it.
void note_refusal(RunningEngine& engine, const EngineReply& reply, std::string message = {}) {
  engine.refusal = EngineRefusal{reply.status(), std::move(message)};
}

// Whether an answer outside 2xx refuses this request or tells of an engine
// that fails, by the one rule of engine_refusal_error: its body read whole
// (within a bound) and the engine asked whether it still serves.
asio::awaitable<Result<void>> engine_status_verdict(RunningEngine& engine, EngineReply& reply, EngineTimes times) {
  if (answered_ok(reply)) co_return Result<void>{};
  // The body is read before the engine is asked how it is, and one that cannot be read in full
  // leaves an empty message on the slot.
  auto body = co_await read_capped_body(reply, refusal_body_limit);
  note_refusal(engine, reply, body ? engine_refusal_message(*body) : std::string());
  bool well = false;
  // Only a status of 500 or more with a readable body is worth asking about. A 400 skips the
  // question and is judged with well still false. The question can take a while, since
  // engine_settled waits for the metrics to show no request in hand.
  if (reply.status() >= 500 && body) {
    auto settling = engine_settled(engine, times);
    well = co_await std::move(settling);
  }
  co_return std::unexpected(engine_refusal_error(reply.status(), body.has_value(), well));
}

// Checks in order that the engine sees images, that it names its media marker and that the inputs
// are valid against that marker, and only then has the engine count the whole chat body. A failure
// at any step ends the count before the costlier one that follows.
asio::awaitable<Result<std::uint64_t>> count_with_images(RunningEngine& engine, const json::Value& body, EngineTimes times) {
  std::optional<std::string> no_body;
  auto props_reply = co_await send_to_engine(engine, http::verb::get, "/props", std::move(no_body));
  if (!props_reply) co_return std::unexpected(count_unavailable());
  if (!answered_ok(*props_reply)) {
    // The body is not read on this path, so the refusal carries the status alone.
    note_refusal(engine, *props_reply);
    co_return std::unexpected(count_unavailable());
  }
  auto props = co_await read_capped_json_response(*props_reply, props_limit);
  if (!props) co_return std::unexpected(props.error());
  const json::Value* modalities = json::member(*props, "modalities");
  const json::Value* vision = modalities ? json::member(*modalities, "vision") : nullptr;
  // Missing modalities or a vision flag that is no boolean are treated like false: the request is
  // refused with 400, not reported as a failed count.
  if (!vision || !vision->is_bool() || !vision->get_bool()) co_return std::unexpected(ApiError{"VISION_UNAVAILABLE", 400});
  const json::Value* marker = json::member(*props, "media_marker");
  if (!marker || !marker->is_string() || marker->get_string().empty()) co_return std::unexpected(count_unavailable());
  if (auto valid = validate_image_inputs(body, std::string_view(marker->get_string())); !valid)
    co_return std::unexpected(valid.error());
  auto counted = co_await count_input_tokens_via_engine(input_tokens_path, engine, body, times);
  if (!counted) co_return std::unexpected(counted.error());
  co_return read_input_token_count(*counted);
}

asio::awaitable<Result<std::uint64_t>> count_text(RunningEngine& engine, const json::Value& engine_body, EngineTimes times) {
  json::Value body = engine_body;
  // Set on a copy, so the caller's body stays as it was. The templated text then includes the
  // opening of the assistant's turn, which a completion also has to hold.
  if (json::Object* object = body.if_object()) (*object)["add_generation_prompt"] = true;
  auto templated = co_await count_input_tokens_via_engine("/apply-template", engine, body, times);
  if (!templated) co_return std::unexpected(templated.error());
  const json::Value* prompt = json::member(*templated, "prompt");
  if (!prompt || !prompt->is_string()) co_return std::unexpected(count_unavailable());
  json::Value tokenize = json::Object{};
  tokenize.as_object()["content"] = prompt->get_string();
  tokenize.as_object()["add_special"] = true;
  // The templated text spells out its special markers; with this they are read as special tokens,
  // not as ordinary characters that would raise the count.
  tokenize.as_object()["parse_special"] = true;
  auto tokenized = co_await count_input_tokens_via_engine("/tokenize", engine, tokenize, times);
  if (!tokenized) co_return std::unexpected(tokenized.error());
  const json::Value* tokens = json::member(*tokenized, "tokens");
  // An empty array is a failed count, so a text count that succeeds is at least 1.
  if (!tokens || !tokens->is_array() || tokens->get_array().empty()) co_return std::unexpected(count_unavailable());
  // The result is just the array's size, so one element of another shape makes the whole count
  // unusable.
  for (const json::Value& token : tokens->get_array())
    if (!non_negative_integer(&token)) co_return std::unexpected(count_unavailable());
  co_return tokens->get_array().size();
}

// Under the shared-data lock: the operation's phase, when there is one.
std::optional<std::string> swap_phase(const AppState& state, std::string_view id, std::string phase) {
  // Returns the phase it replaced, so that the caller can put it back; nothing means no such
  // operation, and then there is nothing to restore.
  std::lock_guard lock(state.shared->mutex);
  auto found = state.shared->value.operations.find(std::string(id));
  if (found == state.shared->value.operations.end()) return std::nullopt;
  return std::exchange(found->second.phase, std::move(phase));
}

Result<void> mark_job_running(const AppState& state, std::string_view id, Execution execution) {
  std::lock_guard lock(state.shared->mutex);
  // A job that is no longer listed is not an error here and the run goes on. A Responses request
  // meets the missing job later, when it needs the creation time.
  if (Job* job = find_job(state.shared->value.jobs, id)) {
    job->metadata.status = JobStatus::running;
    job->metadata.execution = std::move(execution);
    note_job_changed(state, *job);
  }
  return {};
}

std::optional<std::uint64_t> job_created_at(const AppState& state, std::string_view id) {
  std::lock_guard lock(state.shared->mutex);
  // The time is copied out under the lock, since the job may change or go once it is released.
  if (const Job* job = find_job(state.shared->value.jobs, id)) return job->metadata.created_at;
  return std::nullopt;
}

std::optional<std::string> status_device(const RunningEngine& engine) {
  // Kept in a local because device points into it.
  const json::Value status = engine_status(engine);
  const json::Value* device = json::member(status, "device");
  if (device && device->is_string()) return std::string(device->get_string());
  return std::nullopt;
}

json::Value count_answer(std::uint64_t prompt, std::optional<std::uint64_t> named, std::uint32_t context, bool exact) {
  // Without room the answer still names an output size, the requested one or the default, and fits
  // is false; a count reports a prompt that is too long instead of failing.
  const auto room = output_room(prompt, named, context);
  json::Object answer;
  answer["prompt_tokens"] = prompt;
  answer["output_tokens"] = room ? *room : named.value_or(default_output_tokens);
  answer["context"] = context;
  answer["fits"] = room.has_value();
  answer["exact"] = exact;
  return answer;
}

// A body's text for the engine; a large one, a large request's, written on
// the blocking pool, off the thread that runs the job worker and serves
// connections.
asio::awaitable<std::string> engine_text(const json::Value& body) {
  if (json_value_footprint(body) <= pooled_decoding_bytes) co_return json::write_compact(body);
  // The lambda holds body by reference, so the caller must keep it alive until this coroutine has
  // finished; awaiting the call directly, as the callers here do, ensures that.
  auto writing = run_body_work_in_place([&body] { return json::write_compact(body); });
  co_return co_await std::move(writing);
}

}  // namespace

asio::awaitable<Result<json::Value>> count_input_tokens_via_engine(std::string_view path, RunningEngine& engine,
                                                                   const json::Value& body, EngineTimes times) {
  std::optional<std::string> text = co_await engine_text(body);
  auto reply = co_await send_to_engine(engine, http::verb::post, path, std::move(text));
  if (!reply) co_return std::unexpected(reply.error());
  // The status is judged before the answer is read as a result, because on a refusal the verdict
  // reads the body itself.
  auto verdict = co_await engine_status_verdict(engine, *reply, times);
  if (!verdict) co_return std::unexpected(verdict.error());
  // The path decides how the answer is read: templates and tokens as general JSON under the large
  // limit, the input token count as raw bytes under its own limit and with its own parser.
  if (path != input_tokens_path) co_return co_await read_capped_json_response(*reply, measure_limit);
  auto bytes = co_await read_capped_body(*reply, input_token_answer_limit);
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return parse_input_token_count(*bytes);
}

asio::awaitable<Result<json::Value>> run_engine_request(std::string_view id, std::string_view kind,
                                                        RunningEngine& engine, const AppState& state,
                                                        const InferenceTarget& target, const json::Value& request) {
  const EngineServices& services = *state.engine_services;
  // What an earlier run left on the slot must not be laid to this one: its refusal would be taken
  // for this run's, and its decode limit would be applied while this engine loads and counts.
  engine.refusal.reset();
  engine.progress->decode_limit.reset();
  std::optional<std::string> kept_phase;
  // While a calibration is active its operation shows loading during the start, and the earlier
  // phase is put back once the engine is up.
  if (engine.calibration_active) kept_phase = swap_phase(state, id, "loading");

  const bool auto_context = auto_context_requested(request);
  // The target as the engine runs it: in automatic mode, with a context sized to the request.
  InferenceTarget sized = auto_context ? auto_target(engine, target, first_auto_context) : target;
  // Everything below talks to the process started here, so the count comes from the tokenizer of
  // the wanted model and not of one that ran before.
  auto started = co_await start_engine_for_profile(engine, state, sized);
  if (!started) co_return std::unexpected(started.error());
  if (kept_phase) swap_phase(state, id, std::move(*kept_phase));

  // Prompt tokens, as the engine's own template and tokenizer count them.
  const json::Value body = build_engine_body_with_profile(target, request);
  Result<std::uint64_t> prompt_tokens;
  if (image_parts_of(request) > 0)
    prompt_tokens = co_await count_with_images(engine, body, state.engine->times);
  else
    prompt_tokens = co_await count_text(engine, body, state.engine->times);
  if (!prompt_tokens) co_return std::unexpected(prompt_tokens.error());
  const std::optional<std::uint64_t> named_output = named_output_of(request);

  // A count stays on the context already started; only a completion is worth a second start.
  if (kind != "count" && auto_context) {
    const std::uint32_t maximum = std::min(model_maximum_context(target.model), largest_context);
    // First the tokens needed for prompt and output, then a window that holds them; either step
    // fails when the maximum is too small, before the running engine is touched.
    auto required = tokens_to_fit(*prompt_tokens, named_output, maximum);
    if (!required) co_return std::unexpected(required.error());
    auto context = fit_context_window(*required, maximum);
    if (!context) co_return std::unexpected(context.error());
    sized = auto_target(engine, target, *context);
    json::Value checked = request;
    // The copy asks for a fixed context, so the check judges the size just chosen. The nested
    // objects are sure to exist, because auto_context was read out of them.
    checked.as_object()["_tavrin_responses"].as_object()["auto_context"] = false;
    if (auto allowed = services.check_request_capabilities(sized, checked); !allowed)
      co_return std::unexpected(allowed.error());
    // The prompt is not counted again: the model is the same and only the context differs.
    auto restarted = co_await start_engine_for_profile(engine, state, sized);
    if (!restarted) co_return std::unexpected(restarted.error());
  }

  // Filled in after the last start, so backend and device describe the process that will answer.
  // Identity comes from the target asked for, but the context is the one in use, which in
  // automatic mode differs from the target's.
  Execution execution;
  execution.model_fingerprint = model_fingerprint(target);
  execution.model = target.model.id;
  execution.engine = target.engine.id;
  execution.profile_revision = target.profile.revision;
  execution.context = sized.profile.context;
  execution.backend = engine.observed_backend.value_or("unknown");
  execution.device = status_device(engine);
  execution.observed_at = state.clock();
  if (auto saved = mark_job_running(state, id, std::move(execution)); !saved) co_return std::unexpected(saved.error());
  engine.last_used_at = std::chrono::steady_clock::now();

  if (kind == "count") {
    const bool exact = services.exact_token_count_qualified(target, request);
    // An inexact count is an error for a Responses request; others get it with exact set to false.
    if (from_responses(request) && !exact) co_return std::unexpected(ApiError{"COUNT_UNQUALIFIED", 400});
    co_return count_answer(*prompt_tokens, named_output, sized.profile.context, exact);
  }

  // For a fixed context this is the first check that the prompt fits; the automatic path has
  // already sized its context for it.
  const auto room = output_room(*prompt_tokens, named_output, sized.profile.context);
  if (!room) co_return std::unexpected(room.error());
  // The rates measure no image's encoding: a request with images keeps the
  // rule without them.
  if (image_parts_of(request) == 0)
    co_await limit_decodes(engine, *prompt_tokens, sized.profile.batch, state.engine->times);
  // Held by name so that it lives until the function returns, through the reading of the whole
  // answer; an unnamed result would be destroyed on this statement.
  [[maybe_unused]] GenerationMetricsGuard metrics =
      co_await begin_generation_metrics(state, engine.base_url, engine.api_key);
  json::Value completion_body = build_engine_body_with_profile(target, request);
  // Without a limit from the client the output is bounded by the room left in the context. A limit
  // named under either key is left as the body builder wrote it.
  if (json::Object* object = completion_body.if_object(); object && !named_output) (*object)["max_tokens"] = *room;
  std::optional<std::string> text = co_await engine_text(completion_body);
  auto reply = co_await send_to_engine(engine, http::verb::post, "/v1/chat/completions", std::move(text));
  if (!reply) co_return std::unexpected(reply.error());
  // Must come before the body is read: an error body would otherwise be taken for a stream or a
  // completion.
  auto verdict = co_await engine_status_verdict(engine, *reply, state.engine->times);
  if (!verdict) co_return std::unexpected(verdict.error());

  const json::Value* stream = json::member(request, "stream");
  const bool streamed = stream && stream->is_bool() && stream->get_bool();
  Result<json::Value> completion;
  if (streamed) {
    completion = co_await read_engine_stream(*reply, id, request, state);
  } else {
    completion = co_await read_capped_json_response(*reply, completion_limit);
    // The earlier limit bounds the text received, this one the decoded value, which can take more
    // memory than its text.
    if (completion && json_value_footprint(*completion) > result_footprint_limit)
      completion = std::unexpected(ApiError{"RESULT_TOO_LARGE", 503});
    if (completion) give_tool_call_ids(*completion, &new_tool_call_id);
  }
  if (!completion) co_return std::unexpected(completion.error());
  engine.last_used_at = std::chrono::steady_clock::now();
  // A plain chat request ends here with the engine's completion; the rest turns it into a
  // Responses object.
  if (!from_responses(request)) co_return std::move(*completion);

  const auto created_at = job_created_at(state, id);
  if (!created_at) co_return std::unexpected(ApiError{"UNKNOWN_JOB", 503});
  auto built = services.build_responses_object(state, id, request, target, *created_at, *completion);
  if (!built) co_return std::unexpected(built.error());
  // Measured again because the built object is a new value, which can be larger than the
  // completion that passed above.
  if (json_value_footprint(*built) > result_footprint_limit) co_return std::unexpected(ApiError{"RESULT_TOO_LARGE", 503});
  co_return std::move(*built);
}

}  // namespace tavrin::server

/*
 * Runs a Responses request, or a count of its input tokens, as a queued job and answers with the
 * outcome. Each handler fills a submission, submits it and takes over the guard and the hold. A
 * streamed answer passes both on to the event stream; otherwise the handler loops: look at the job
 * under the lock, answer if it has ended, give up if the client has gone, else wait for news. The
 * news is followed before the first look, so that an end in between is not slept through.
 */
#include "ai-server/inference/responses.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "ai-server/inference/open_request_guard.hpp"
#include "ai-server/inference/response_stream.hpp"
#include "ai-server/jobs/job_submission.hpp"
#include "ai-server/jobs/jobs.hpp"
#include "ai-server/jobs/stream_start.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

ApiError result_unavailable() { return ApiError{"RESULT_UNAVAILABLE", 503}; }

// A value to answer, or the answer of a failure.
using Answer = std::expected<json::Value, HttpResponse>;

std::unexpected<HttpResponse> refused(const ApiError& error) { return std::unexpected(api_error_response(error)); }

// What the client no longer reads: the guard goes with the handler.
HttpResponse abandoned() { return api_error_response(ApiError{"REQUEST_CANCELLED", 409}); }

// Stands in for the engine's answer while there is none: one choice with an empty message, enough
// to ask the builder for the response's frame. The caller then overwrites the members that would
// tell of an outcome.
json::Value placeholder_completion() {
  json::Object choice;
  choice["finish_reason"] = "stop";
  choice["message"] = json::Object();
  json::Array choices;
  choices.push_back(std::move(choice));
  json::Object completion;
  completion["choices"] = std::move(choices);
  return completion;
}

// Under the admission's lock, from the job the submission reached: the
// response as it stands before the job has produced anything. Its new job,
// or a repeat's that has not ended, still holds its request; a repeat's
// that has ended answers with its result, and without one has nothing to
// open with. How the job's own failure is told is the stream start's.
Answer opening_response(const AppState& state, const Job& job) {
  json::Value base;
  if (job.request && job.target) {
    auto built = state.engine_services->build_responses_object(state, job.metadata.id, *job.request, *job.target,
                                                               job.metadata.created_at, placeholder_completion());
    if (!built) return refused(built.error());
    base = std::move(*built);
  } else if (job.result) {
    base = *job.result;
  } else {
    return refused(result_unavailable());
  }
  // Set back whichever way the base was made: a repeat of an ended job starts from its full
  // result, and without this its stream would open with the old output already in it.
  if (json::Object* object = base.if_object()) {
    (*object)["status"] = "in_progress";
    (*object)["output"] = json::Array();
    (*object)["usage"] = nullptr;
    (*object)["incomplete_details"] = nullptr;
    (*object)["error"] = nullptr;
  }
  return base;
}

// The answer once the job has finished, or nothing while it runs.
std::optional<Answer> finished_result(const AppState& state, std::string_view id) {
  std::lock_guard lock(state.shared->mutex);
  const Job* job = find_job(state.shared->value.jobs, id);
  if (!job) return refused(ApiError{"UNKNOWN_JOB", 503});
  // Three outcomes: nothing while the job is active, a value, or a ready failure response. The
  // error is tested before the result, so a job that has both is answered as failed.
  if (job_is_active(job->metadata.status)) return std::nullopt;
  if (job->metadata.error) return std::unexpected(job_failure_response(*job));
  if (job->result) return *job->result;
  return refused(result_unavailable());
}

void add_job_headers(HttpResponse& answer, const json::Value& acceptance) {
  const json::Object& object = acceptance.as_object();
  // A member the acceptance lacks is passed on as null.
  const auto value_of = [&](std::string_view key) {
    const json::Value* found = object.if_contains(key);
    return found ? *found : json::Value();
  };
  add_text_header(answer, "x-tavrin-model-fingerprint", value_of("model_fingerprint"));
  add_text_header(answer, "x-tavrin-job-id", value_of("id"));
  add_text_header(answer, "x-job-receipt", value_of("receipt"));
}

json::Value count_answer(const json::Value& tokens) {
  json::Object answer;
  answer["object"] = "response.input_tokens";
  answer["input_tokens"] = tokens;
  return answer;
}

// A finished count job's answer.
Result<json::Value> answer_of_count(const json::Value& result) {
  const json::Object* object = result.if_object();
  const json::Value* exact = object ? object->if_contains("exact") : nullptr;
  // A missing flag, one that is not a boolean and a false one all end the same way: an estimate is
  // not given out as a count.
  if (!exact || !exact->is_bool() || !exact->get_bool()) return fail(400, "COUNT_UNQUALIFIED");
  const json::Value* tokens = object->if_contains("prompt_tokens");
  // A JSON integer may be stored signed or unsigned, so both forms are accepted. 0, negative
  // numbers and floating-point values such as 12.0 are refused.
  const bool positive =
      tokens && ((tokens->is_uint64() && tokens->get_uint64() >= 1) || (tokens->is_int64() && tokens->get_int64() >= 1));
  if (!positive) return fail(503, "COUNT_UNAVAILABLE");
  return count_answer(*tokens);
}

// Same three outcomes as `finished_result`, but the job's result must also pass `answer_of_count`,
// whose refusal becomes the response.
std::optional<Answer> finished_count(const AppState& state, std::string_view id) {
  std::lock_guard lock(state.shared->mutex);
  const Job* job = find_job(state.shared->value.jobs, id);
  if (!job) return refused(result_unavailable());
  if (job_is_active(job->metadata.status)) return std::nullopt;
  if (job->metadata.error) return std::unexpected(job_failure_response(*job));
  if (!job->result) return refused(result_unavailable());
  auto count = answer_of_count(*job->result);
  if (!count) return refused(count.error());
  return std::move(*count);
}

// The body's `client_metadata` goes to the job's record, the rest to the engine's request.
void take_client_metadata(Submission& submission, json::Value body) {
  if (json::Object* object = body.if_object()) {
    if (auto found = object->find("client_metadata"); found != object->end()) {
      // Copied before the erase, which destroys the member `found` points to. A body that is not
      // an object goes on unchanged.
      submission.client_metadata = found->value();
      object->erase(found);
    }
  }
  submission.request = std::move(body);
}

}  // namespace

asio::awaitable<HttpResponse> handle_responses(RouteInput input, json::Value body) {
  Submission submission;
  submission.api = "responses";
  submission.priority = "interactive";
  submission.kind = "inference";
  bool streamed = false;
  // Read before the body is moved into the submission. Only a real `true` asks for a stream; 1 or
  // "true" does not count as one here.
  if (json::Object* object = body.if_object()) {
    const json::Value* stream = object->if_contains("stream");
    streamed = stream && stream->is_bool() && stream->get_bool();
  }
  take_client_metadata(submission, std::move(body));
  // Begins as a refusal, so that a submission that succeeds without calling `opening` still leaves
  // a defined answer.
  Answer initial = refused(result_unavailable());
  // Runs while the job is reached, under the admission's lock. It writes to a local of this
  // coroutine, which stays in place across the await.
  const JobReached opening = [&initial, &state = input.state](const Job& job) {
    initial = opening_response(state, job);
  };
  auto submitting = submit_response_job(input.state, input.request, input.auth, submission, opening);
  auto submitted = co_await std::move(submitting);
  if (!submitted) co_return api_error_response(submitted.error());
  RequestGuard guard = std::move(submitted->guard);
  JobHold hold = std::move(submitted->hold);
  const json::Value acceptance = std::move(submitted->acceptance);
  const std::string id(acceptance.as_object().at("id").as_string());

  // Applies to both kinds of answer, although only the stream goes on to use the value.
  if (!initial) co_return std::move(initial.error());
  if (streamed) {
    // The last point at which a failure can have its own HTTP status; after this the answer is an
    // event stream and failures are told as events.
    auto starting = await_stream_start(input.state, input.request, id);
    if (auto refused = co_await std::move(starting)) co_return std::move(*refused);
    // The handler returns before the body is written, so guard and hold move into the stream's
    // state; left here, they would end with the handler.
    ResponsesStreamState stream{id,
                                std::move(*initial),
                                input.state.shared,
                                input.state.job_news,
                                std::move(guard),
                                std::move(hold)};
    HttpResponse answer = event_stream_response(stream_responses_events(std::move(stream)));
    add_job_headers(answer, acceptance);
    co_return answer;
  }
  const JobNews::Follow news = JobNews::follow(input.state.job_news, id);
  // A closing connection wakes the same signal as the job's news, so the single wait below ends on
  // either.
  input.request.wake_on_close(news.signal());
  while (true) {
    // Looked at before the client check, so a finished job is answered as such even if the
    // connection closed meanwhile. `*finished` is value or failure, `**finished` the JSON itself.
    if (auto finished = finished_result(input.state, id)) {
      guard.release();
      if (!*finished) co_return std::move(finished->error());
      HttpResponse answer = json_response(200, json::write_compact(**finished));
      add_job_headers(answer, acceptance);
      co_return answer;
    }
    if (input.request.client_gone()) co_return abandoned();
    co_await news.wait();
  }
}

// Follows the unstreamed path of `handle_responses`, without an opening response and without the
// job headers.
asio::awaitable<HttpResponse> handle_input_tokens(RouteInput input, json::Value body) {
  Submission submission;
  submission.api = "responses_input_tokens";
  submission.priority = "interactive";
  submission.kind = "count";
  // A count names its application as the answer it precedes does, so that the queue lists both as the caller's.
  take_client_metadata(submission, std::move(body));
  auto submitting = submit_response_job(input.state, input.request, input.auth, submission);
  auto submitted = co_await std::move(submitting);
  if (!submitted) co_return api_error_response(submitted.error());
  RequestGuard guard = std::move(submitted->guard);
  JobHold hold = std::move(submitted->hold);
  const std::string id(submitted->acceptance.as_object().at("id").as_string());
  const JobNews::Follow news = JobNews::follow(input.state.job_news, id);
  input.request.wake_on_close(news.signal());
  while (true) {
    if (auto finished = finished_count(input.state, id)) {
      guard.release();
      if (!*finished) co_return std::move(finished->error());
      co_return json_response(200, json::write_compact(**finished));
    }
    // Returns without releasing the guard explicitly; its destructor runs as the coroutine ends.
    if (input.request.client_gone()) co_return abandoned();
    co_await news.wait();
  }
}

// Both routes take the same body limit, hold end and head check; a change to one usually belongs
// in the other.
void add_responses_routes(std::vector<RouteBinding>& routes) {
  RouteHandler respond = json_handler<json::Value>(&handle_responses, body_limit_bytes, BodyHoldEnds::admitted);
  respond.head_check = &submission_head_check;
  routes.push_back({"POST", "/v1/responses", std::move(respond)});
  RouteHandler count = json_handler<json::Value>(&handle_input_tokens, body_limit_bytes, BodyHoldEnds::admitted);
  count.head_check = &submission_head_check;
  routes.push_back({"POST", "/v1/responses/input_tokens", std::move(count)});
}

}  // namespace tavrin::server

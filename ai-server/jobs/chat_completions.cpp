#include "ai-server/jobs/chat_completions.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

#include "ai-core/inference/input_token_count.hpp"
#include "ai-server/inference/open_request_guard.hpp"
#include "ai-server/jobs/job_submission.hpp"
#include "ai-server/jobs/jobs.hpp"
#include "ai-server/jobs/stream_start.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The error in the shape of the JSON answers, {"error":{"code","message","type"}},
// which is the one OpenAI's clients read inside a stream too.
std::string error_event_data(std::string_view code) {
  const ApiError failure = api_error_for_job_failure(code);
  return api_error_body(ApiError{failure.code, failure.status});
}

// The job's final answer once it is finished, or nothing while it runs.
std::optional<HttpResponse> finished_answer(const AppState& state, std::string_view id,
                                            const json::Value& fingerprint) {
  std::lock_guard lock(state.shared->mutex);
  const Job* job = find_job(state.shared->value.jobs, id);
  if (!job) return api_error_response(ApiError{"UNKNOWN_JOB", 503});
  const Metadata& record = job->metadata;
  if (job_is_active(record.status)) return std::nullopt;
  // The status of the job's own code: a request fault is not worth a retry.
  if (record.error) return job_failure_response(*job);
  if (job->result) {
    HttpResponse answer = json_response(200, json::write_compact(*job->result));
    add_model_fingerprint_header(answer, fingerprint);
    return answer;
  }
  const std::string code =
      record.result_unavailable && !record.result_unavailable->empty() ? *record.result_unavailable : "RESULT_EXPIRED";
  return api_error_response(ApiError{code, 410});
}

struct ChunkLook {
  JobStatus status = JobStatus::queued;
  // Why the stream is not whole: the job's error, or why a completed job no
  // longer holds its output.
  std::optional<std::string> error;
  std::vector<json::Value> items;
};

std::optional<ChunkLook> look_at_chunks(const AppState& state, std::string_view id, std::size_t sent) {
  std::lock_guard lock(state.shared->mutex);
  const Job* job = find_job(state.shared->value.jobs, id);
  if (!job) return std::nullopt;
  const Metadata& record = job->metadata;
  ChunkLook look{record.status, record.error, {}};
  if (record.status == JobStatus::completed && !job->result)
    look.error = record.result_unavailable.value_or("RESULT_UNAVAILABLE");
  if (sent < job->output.size())
    look.items.assign(job->output.begin() + static_cast<std::ptrdiff_t>(sent), job->output.end());
  return look;
}

asio::awaitable<void> send_chunks(std::string id, AppState state, std::shared_ptr<ChatStreamHolds> holding,
                                  std::chrono::milliseconds keep_alive, std::chrono::steady_clock::time_point silent_since,
                                  BodyWriter& writer) {
  // Let go when this ends, also when the server drops it for a closed
  // connection: a job its client left is cancelled.
  JobHold hold = std::move(holding->hold);
  RequestGuard guard = std::move(holding->guard);
  const JobNews::Follow news = JobNews::follow(state.job_news, id);
  EventSender sender(writer, keep_alive, StreamPauses::at_work, silent_since);
  std::size_t sent = 0;
  while (true) {
    auto look = look_at_chunks(state, id, sent);
    if (!look) {
      co_await sender.send(error_event_data("UNKNOWN_JOB"));
      co_return;
    }
    for (const json::Value& item : look->items) {
      const std::string data = json::write_compact(item);
      const bool delivered = co_await sender.send(data);
      if (!delivered) co_return;
      ++sent;
    }
    if (!job_is_active(look->status)) {
      if (look->error) {
        const bool delivered = co_await sender.send(error_event_data(*look->error));
        if (!delivered) co_return;
      }
      hold.release();
      co_await sender.send("[DONE]");
      co_return;
    }
    const bool open = co_await sender.await_news(*news.signal());
    if (!open) co_return;
  }
}

}  // namespace

asio::awaitable<HttpResponse> handle_chat_completions(RouteInput input, json::Value body) {
  Submission submission;
  submission.api = "chat_completions";
  submission.priority = "interactive";
  submission.kind = "inference";
  bool streamed = false;
  if (json::Object* object = body.if_object()) {
    if (auto found = object->find("client_metadata"); found != object->end()) {
      submission.client_metadata = found->value();
      // Boost's erase moves the last member into the freed place.
      object->erase(found);
    }
    const json::Value* stream = object->if_contains("stream");
    streamed = stream && stream->is_bool() && stream->get_bool();
  }
  submission.request = std::move(body);
  auto submitting = submit_followed_job(input.state, input.request, input.auth, submission);
  auto submitted = co_await std::move(submitting);
  if (!submitted) co_return api_error_response(submitted.error());
  // Kept until the answer is taken: the job's result stays for this request.
  JobHold hold = std::move(submitted->hold);
  const json::Object& acceptance = submitted->acceptance.as_object();
  const std::string id(acceptance.at("id").as_string());
  const json::Value fingerprint = acceptance.at("model_fingerprint");
  // Its client's going before the end cancels the job.
  RequestGuard guard = hold_open_request(input.state, id);
  if (streamed) {
    const auto asked_at = std::chrono::steady_clock::now();
    auto starting = await_stream_start(input.state, input.request, id);
    if (auto refused = co_await std::move(starting)) co_return std::move(*refused);
    HttpResponse answer = event_stream_response(
        stream_job_chunks(id, input.state, {std::move(hold), std::move(guard)}, event_keep_alive, asked_at));
    add_model_fingerprint_header(answer, fingerprint);
    co_return answer;
  }
  const JobNews::Follow news = JobNews::follow(input.state.job_news, id);
  input.request.wake_on_close(news.signal());
  while (true) {
    if (auto answer = finished_answer(input.state, id, fingerprint)) co_return std::move(*answer);
    if (input.request.client_gone()) co_return api_error_response(ApiError{"REQUEST_CANCELLED", 409});
    co_await news.wait();
  }
}

BodyStream stream_job_chunks(std::string job_id, AppState state, ChatStreamHolds holds,
                             std::chrono::milliseconds keep_alive, std::chrono::steady_clock::time_point silent_since) {
  auto holding = std::make_shared<ChatStreamHolds>(std::move(holds));
  return [job_id = std::move(job_id), state = std::move(state), holding, keep_alive, silent_since](BodyWriter& writer) {
    return send_chunks(job_id, state, holding, keep_alive, silent_since, writer);
  };
}

}  // namespace tavrin::server

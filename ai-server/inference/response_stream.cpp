/*
 * Turns a job's stored output into server-sent events for one client. A coroutine copies what is
 * new from the shared job table under its lock, sends it with the lock released, then waits for
 * the job's next signal and looks again. Once the job has ended and its output is used up, the
 * closing events are built from its result, or one failure event from its error code. The news
 * must be followed before the first look, and the hold must last until the final look has copied
 * the result.
 */
#include "ai-server/inference/response_stream.hpp"

#include <mutex>
#include <set>
#include <vector>

#include "ai-core/inference/responses_events.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

struct Look {
  std::vector<json::Value> items;
  bool finished = false;
  std::optional<std::string> error;
  std::optional<json::Value> result;
};

// Under the lock only long enough to copy; the events are built after.
Look look_at_job(Locked<SharedData>& shared, std::string_view id, std::size_t taken) {
  Look look;
  std::lock_guard lock(shared.mutex);
  const Job* job = find_job(shared.value.jobs, id);
  if (!job) {
    // Finished without a result, so the sender goes straight to the failure event with this code.
    look.finished = true;
    look.error = "RESULT_UNAVAILABLE";
    return look;
  }
  // All that waits: the stream keeps the engine's pace, however fast.
  if (taken < job->output.size())
    look.items.assign(job->output.begin() + static_cast<std::ptrdiff_t>(taken), job->output.end());
  // The look that brings the last items can also be the final one: with 3 taken and 5 stored, 2
  // are copied and 3 + 2 >= 5 holds.
  look.finished = !job_is_active(job->metadata.status) && taken + look.items.size() >= job->output.size();
  look.error = job->metadata.error;
  if (look.finished && job->result) look.result = *job->result;
  return look;
}

class Numbered {
 public:
  explicit Numbered(EventSender& sender) : sender_(sender) {}

  // The event with the next sequence number: in place where the key is,
  // else as the last key.
  asio::awaitable<bool> send(json::Value event, std::string_view name) {
    // An event that is not an object is sent unnumbered and uses up no number.
    if (json::Object* object = event.if_object()) (*object)["sequence_number"] = next_++;
    const std::string data = json::write_compact(event);
    co_return co_await sender_.send(data, name);
  }

 private:
  EventSender& sender_;
  std::uint64_t next_ = 0;
};

// The view points into `event`, so callers copy the name before they move the event away.
std::string_view event_name(const json::Value& event) {
  const json::Object* object = event.if_object();
  const json::Value* type = object ? object->if_contains("type") : nullptr;
  return type && type->is_string() ? std::string_view(type->get_string()) : std::string_view("error");
}

json::Value opening_event(std::string_view type, const json::Value& response) {
  json::Object event;
  event["type"] = type;
  event["sequence_number"] = nullptr;  // its place; the number is set when sent
  event["response"] = response;
  return event;
}

// Starts from a copy of the opening response, so the client sees the same object again with only
// status and error changed.
json::Value failed_event(const json::Value& initial, std::string_view code) {
  json::Value response = initial;
  if (json::Object* object = response.if_object()) {
    json::Object error;
    error["code"] = code;
    error["message"] = "Inference failed";
    (*object)["status"] = "failed";
    (*object)["error"] = std::move(error);
  }
  json::Object event;
  event["type"] = "response.failed";
  event["response"] = std::move(response);
  return event;
}

asio::awaitable<void> send_events(std::shared_ptr<ResponsesStreamState> state, std::chrono::milliseconds keep_alive,
                                  BodyWriter& writer) {
  // Released when this ends, also when the server drops it for a closed connection.
  RequestGuard guard = std::move(state->guard);
  JobHold hold = std::move(state->hold);
  // Before the first look: nothing the job does after it goes unheard.
  const JobNews::Follow news = JobNews::follow(state->news, state->job_id);
  EventSender sender(writer, keep_alive);
  Numbered stream(sender);
  for (std::string_view type : {std::string_view("response.created"), std::string_view("response.in_progress")}) {
    const bool sent = co_await stream.send(opening_event(type, state->initial_response), type);
    if (!sent) co_return;
  }
  std::set<std::string, std::less<>> announced;
  std::size_t taken = 0;
  // Outlives the loop because its result and error are read after it.
  Look look;
  while (true) {
    look = look_at_job(*state->shared, state->job_id, taken);
    for (json::Value& item : look.items) {
      ++taken;
      const json::Object* object = item.if_object();
      const json::Value* type = object ? object->if_contains("type") : nullptr;
      const json::Value* added = object ? object->if_contains("item") : nullptr;
      const json::Object* added_object = added ? added->if_object() : nullptr;
      const json::Value* id = added_object ? added_object->if_contains("id") : nullptr;
      // Notes the items the job has announced itself; the builder of the closing events is given
      // their ids.
      if (type && type->is_string() && type->get_string() == "response.output_item.added" && id && id->is_string())
        announced.emplace(id->get_string());
      const std::string name(event_name(item));
      const bool sent = co_await stream.send(std::move(item), name);
      if (!sent) co_return;
    }
    // Tested after the sending, since the final look may still have brought items.
    if (look.finished) break;
    const bool open = co_await sender.await_news(*news.signal());
    if (!open) co_return;
  }
  // The last look copied what the closing events need.
  hold.release();
  if (look.result) {
    for (json::Value& event : responses_event_items(*look.result, announced)) {
      const std::string name(event_name(event));
      const bool sent = co_await stream.send(std::move(event), name);
      if (!sent) co_return;
    }
  } else {
    const std::string code = look.error.value_or("RESULT_UNAVAILABLE");
    co_await stream.send(failed_event(state->initial_response, code), "response.failed");
  }
  // Reached only after the closing events; the early returns leave the guard to its destructor.
  guard.release();
}

}  // namespace

BodyStream stream_responses_events(ResponsesStreamState state, std::chrono::milliseconds keep_alive) {
  // The coroutine gets its own share of the state, so it can outlive the returned function. Guard
  // and hold are moved out at the start, so a body serves one run.
  auto shared = std::make_shared<ResponsesStreamState>(std::move(state));
  return [shared, keep_alive](BodyWriter& writer) { return send_events(shared, keep_alive, writer); };
}

}  // namespace tavrin::server

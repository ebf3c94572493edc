/*
 * Streams a job to a client by looking at the shared job table again and again. handle_job_events
 * checks access and takes the hold under the lock, then claims a stream place and reads the resume
 * point; follow_job does the sending once the response body runs. Each round copies what is new
 * under the lock and sends it after letting go, so a slow client does not hold up the table. One
 * counter is at once the index into the job's output, the event id and the resume point.
 */
#include "ai-server/jobs/job_events.hpp"

#include <limits>
#include <mutex>
#include <vector>

#include "ai-server/jobs/jobs.hpp"
#include "ai-server/jobs/stream_start.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto look_period = 50ms;

// One look at the job: its record and the items past the counter.
struct JobLook {
  Metadata metadata;
  std::vector<json::Value> items;
};

std::optional<JobLook> look_at_job(const AppState& state, std::string_view id, std::uint64_t counter) {
  std::lock_guard lock(state.shared->mutex);
  const Job* job = find_job(state.shared->value.jobs, id);
  if (!job) return std::nullopt;
  JobLook look{job->metadata, {}};
  // With counter 3 and five items, indexes 3 and 4 are copied and go out as ids 4 and 5. A counter
  // at or past the end, which a client may send, gives no items.
  if (counter < job->output.size())
    look.items.assign(job->output.begin() + static_cast<std::ptrdiff_t>(counter), job->output.end());
  return look;
}

asio::awaitable<void> follow_job(std::string id, AppState state, std::uint64_t counter, std::shared_ptr<JobHold> holding,
                                 std::chrono::milliseconds keep_alive, BodyWriter& writer) {
  // Let go when this ends, also when the server drops it for a closed connection.
  JobHold hold = std::move(*holding);
  // Its client resumes with Last-Event-ID: while it waits for the job, its
  // connection may give way to a new one.
  EventSender sender(writer, keep_alive, StreamPauses::resumable);
  std::string last_state;
  while (true) {
    auto look = look_at_job(state, id, counter);
    if (!look) co_return;
    std::string text;
    write_job_metadata(look->metadata, text);
    // The serialized text is compared, so any change that shows in it is sent; `last_state` starts
    // empty, so the first round sends the record.
    if (text != last_state) {
      last_state = std::move(text);
      const bool sent = co_await sender.send(last_state, "state");
      if (!sent) co_return;
    }
    for (const json::Value& item : look->items) {
      // Raised before the send, so ids start at 1 and id n means that the next look begins at
      // index n.
      ++counter;
      const std::string number = std::to_string(counter);
      const std::string data = json::write_compact(item);
      const bool sent = co_await sender.send(data, "content", number);
      if (!sent) co_return;
    }
    // Status and items were copied under one lock, so the items the job had when it was seen
    // finished have been sent by now.
    if (!job_is_active(look->metadata.status)) {
      hold.release();
      co_await sender.send("{}", "end");
      co_return;
    }
    const bool open = co_await sender.pause(look_period);
    if (!open) co_return;
  }
}

}  // namespace

std::uint64_t parse_last_event_id(std::optional<std::string_view> value) {
  if (!value) return 0;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" ends here as well and gives 0.
  if (digits.empty()) return 0;
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. With number at
    // 1844674407370955161, a digit of 5 gives exactly the 64-bit maximum and passes, while 6
    // returns 0.
    if (number > (most - digit) / 10) return 0;
    number = number * 10 + digit;
  }
  return number;
}

asio::awaitable<HttpResponse> handle_job_events(RouteInput input) {
  JobHold hold;
  bool own = false;
  {
    // Lookup, access check and hold happen under one lock, so the job cannot leave the table
    // between them.
    std::lock_guard lock(input.state.shared->mutex);
    Job* job = find_job(input.state.shared->value.jobs, input.param);
    if (auto start = stream_start(job, StreamReader::follower); !start) co_return std::move(start.error());
    if (auto granted = authorize_job_access(*job, input.auth, header_text(input.request, "x-job-receipt")); !granted)
      co_return api_error_response(granted.error());
    own = job->metadata.owner == input.auth.subject;
    hold = JobHold(input.state, *job, JobHold::Kind::follows);
  }
  // Asked for after the shared-data lock is let go; if it is refused, the hold ends with this
  // coroutine.
  JobEventStreams::Place place = input.state.job_event_streams->open(input.auth.subject, input.param, own);
  if (!place) {
    co_return api_error_response(ApiError{"JOB_EVENT_STREAMS_BUSY", 429, job_event_streams_retry_seconds});
  }
  const std::uint64_t counter = parse_last_event_id(input.request.header("last-event-id"));
  BodyStream events = stream_job_events(input.param, input.state, counter, std::move(hold));
  // The place goes with the stream, whether it runs or not.
  co_return event_stream_response([place = std::move(place), events = std::move(events)](BodyWriter& writer) {
    return events(writer);
  });
}

BodyStream stream_job_events(std::string job_id, AppState state, std::uint64_t counter, JobHold hold,
                             std::chrono::milliseconds keep_alive) {
  // follow_job moves the hold out of this shared object, so the returned function is good for one
  // run. If it never runs, the hold goes with the function's last copy.
  auto holding = std::make_shared<JobHold>(std::move(hold));
  return [job_id = std::move(job_id), state = std::move(state), counter, holding, keep_alive](BodyWriter& writer) {
    return follow_job(job_id, state, counter, holding, keep_alive, writer);
  };
}

}  // namespace tavrin::server

#pragma once
// The job table in the server: restored at start-up, drained before an
// update, and the model fingerprint an answer carries.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/jobs/job_table.hpp"
#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

struct AppState;
struct SharedData;

// Fails every queued job with SERVER_UPDATING and waits until that is
// durable; takes the shared-data lock itself. The write's error, with the
// jobs failed in memory.
boost::asio::awaitable<Result<void>> fail_queued_jobs_for_update(const AppState& state);

// Under the shared-data lock, once a client key is revoked: its queued jobs
// are cancelled (REQUEST_CANCELLED), as its own cancels would, and its turn
// in line goes; its jobs at work run to their end. Written with the table's
// next changes.
void cancel_revoked_key_jobs(const AppState& state, SharedData& shared, std::string_view key_id);

// A failed job's error as its request is answered (the job holds an
// error): one that failed on a held engine start says when it is tried again.
HttpResponse job_failure_response(const Job& job);

// Sets the header when the value is text of tab and visible ASCII only.
void add_text_header(HttpResponse& response, std::string name, const json::Value& value);

// Sets `x-tavrin-model-fingerprint` when the value is text of tab and
// visible ASCII only.
void add_model_fingerprint_header(HttpResponse& response, const json::Value& value);

// A header's value as text (tab and visible ASCII), else nothing.
std::optional<std::string_view> header_text(const HttpRequest& request, std::string_view name);

}  // namespace tavrin::server

/*
 * Lists the operations in the shared registry and takes requests to cancel them. A cancellation
 * first reads the operation's kind, which decides the scope the caller needs, and only then acts:
 * updates go to the update code, the other kinds get a flag that is saved with the registry. The
 * lock is released between these steps, so each of them looks the id up for itself.
 */
#include "ai-server/admin/operations_api.hpp"

#include <optional>
#include <string>

#include "ai-server/front_door/security.hpp"
#include "ai-server/startup/operations.hpp"
#include "ai-server/updates/update_api.hpp"

namespace tavrin::server {

namespace {

ApiError unknown_operation() { return api_error_bad_request("UNKNOWN_OPERATION"); }

// Returns a copy of the kind, since a reference into the registry would outlive the lock.
std::optional<std::string> kind_of(const AppState& state, const std::string& id) {
  std::lock_guard lock(state.shared->mutex);
  const auto& registry = state.shared->value.operations;
  const auto found = registry.find(id);
  if (found == registry.end()) return std::nullopt;
  return found->second.kind;
}

// The flag is set whatever the status: a finished operation is marked too
// and keeps its status. A failed save leaves the flag set in memory.
Result<void> mark_cancelled(const AppState& state, const std::string& id) {
  std::lock_guard lock(state.shared->mutex);
  auto& registry = state.shared->value.operations;
  // The operation may have left the registry since kind_of saw it; the caller then gets the same
  // answer as for an id that never existed.
  const auto found = registry.find(id);
  if (found == registry.end()) return std::unexpected(unknown_operation());
  found->second.cancelled = true;
  return save_operations_file(state.data_dir(), registry);
}

}  // namespace

std::string_view cancel_scope_for_kind(std::string_view kind) {
  if (kind == "install") return "download";
  if (kind == "storage" || kind == "calibration") return "configure";
  // Kinds not named above, "update" among them, end here, so a new kind needs admin until it gets
  // a line of its own.
  return "admin";
}

boost::asio::awaitable<HttpResponse> list_operations(RouteInput input) {
  json::Array data;
  {
    std::lock_guard lock(input.state.shared->mutex);
    const auto& registry = input.state.shared->value.operations;
    data.reserve(registry.size());
    for (const auto& [id, operation] : registry) data.push_back(operation_view(operation));
  }
  json::Object answer;
  answer.emplace("data", std::move(data));
  co_return json_response(200, json::write_compact(answer));
}

boost::asio::awaitable<HttpResponse> cancel_operation(RouteInput input) {
  const AppState& state = input.state;
  const std::optional<std::string> kind = kind_of(state, input.param);
  // The scope follows the kind; of an unknown id only a caller who may
  // cancel some kind of operation hears.
  if (!kind) {
    // Either scope is enough: a caller with download alone passes the first check and hears
    // UNKNOWN_OPERATION, while one with neither gets the error of the configure check.
    auto allowed = require_scope(input.auth, state, "download", ScopeSide::management);
    if (!allowed) allowed = require_scope(input.auth, state, "configure", ScopeSide::management);
    co_return api_error_response(allowed ? unknown_operation() : allowed.error());
  }
  if (auto allowed = require_scope(input.auth, state, cancel_scope_for_kind(*kind), ScopeSide::management); !allowed)
    co_return api_error_response(allowed.error());
  if (*kind == "update") {
    auto asked = cancel_update_by_id(state, input.param, update_canceller(input));
    auto cancelled = co_await std::move(asked);
    if (!cancelled) co_return api_error_response(cancelled.error());
  } else if (auto marked = mark_cancelled(state, input.param); !marked) {
    co_return api_error_response(marked.error());
  }
  // Says that the request was taken, not that the operation has stopped.
  co_return json_response(200, R"({"accepted":true})");
}

}  // namespace tavrin::server

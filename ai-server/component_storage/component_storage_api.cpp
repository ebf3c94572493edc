/*
 * Answers the HTTP requests that show, preview, change and recover the storage location of
 * components. Preview and change both build a plan on the blocking pool, and change goes on only
 * if the fresh plan matches the token and revision the client sent. Change and recovery then claim
 * storage_busy under the shared-data lock, start an operation and leave the work to a detached
 * coroutine, answering with the operation's id. The claim comes before the operation starts and is
 * given back if that start fails, since otherwise later storage requests would be refused as busy.
 */
#include "ai-server/component_storage/component_storage_api.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "ai-platform/blocking_pool.hpp"
#include "ai-server/component_storage/component_migration.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/component_storage/server_folders.hpp"
#include "ai-server/component_storage/storage_plan.hpp"
#include "ai-server/component_storage/storage_tasks.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

ApiError storage_busy() { return {"COMPONENT_STORAGE_BUSY", 409}; }

// The data directory made absolute without resolving links.
Result<std::string> absolute_data_dir(const fs::path& data_dir) {
  std::error_code error;
  fs::path absolute = fs::absolute(data_dir, error);
  if (error) return std::unexpected(storage_io_error(error));
  absolute = absolute.lexically_normal();
  // Normalizing keeps a trailing slash as an empty last name, so `/srv/data/` is cut to
  // `/srv/data`. A bare `/` has no relative part and stays as it is.
  if (absolute.has_relative_path() && absolute.filename().empty()) absolute = absolute.parent_path();
  return display_path(absolute);
}

// Walks the shared job list, so the caller must hold the shared-data lock.
bool has_active_job(const SharedData& shared) {
  for (const auto& job : shared.jobs)
    if (job_is_active(job.metadata.status)) return true;
  return false;
}

// Any status other than these three final ones counts as unfinished, so a newly added final status
// must be listed here or it would block storage changes. The caller holds the lock.
bool has_unfinished_operation(const SharedData& shared) {
  for (const auto& [id, operation] : shared.operations)
    if (operation.status != "completed" && operation.status != "failed" && operation.status != "cancelled") return true;
  return false;
}

// Under the shared-data lock: busy for any storage work.
bool busy_for_storage(const AppState& state, const SharedData& shared) {
  // Unfinished operations are left out on purpose of the caller: change_component_storage tests
  // them as well, recover_component_storage does not.
  return shared.storage_busy || shared.updating || state.update_pending->load() || has_active_job(shared);
}

// Gives back the storage_busy claim when no task was started to do it. The inner block releases
// the mutex before the wake-up, so whoever is woken does not have to wait for this function to let
// go of it.
void clear_migrating(const AppState& state) {
  {
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.storage_busy = false;
  }
  state.job_wake->raise();
}

// The status is 202 because the work has only been handed over; the id names the operation that
// stands for it.
HttpResponse operation_response(const std::string& id) {
  json::Object body;
  body["id"] = id;
  return json_response(202, json::write_compact(body));
}

// A refusal about an entry on disk names it and the folder it lies in, so
// that the administrator knows which entry to move and which folder is at
// fault.
HttpResponse plan_refusal_response(const ApiError& error, const std::optional<StrayEntry>& stray) {
  HttpResponse answer = api_error_response(error);
  if (!stray) return answer;
  // Reads the finished error body back to add `error.entry`. This relies on api_error_response
  // writing a JSON object with an `error` object inside; any change to that shape must be matched
  // here.
  json::Value body = *json::parse_value(answer.body);
  json::Object entry;
  entry["path"] = display_path(stray->path);
  entry["folder"] = display_path(stray->folder);
  body.as_object()["error"].as_object()["entry"] = std::move(entry);
  answer.body = json::write_compact(body);
  return answer;
}

// The plan, or the answer of its refusal.
asio::awaitable<std::expected<json::Object, HttpResponse>> plan_on_pool(const AppState& state, std::string root) {
  // The job holds its own copies of the state and the root, so it does not depend on the caller's
  // references while it runs on the pool.
  auto job = [state = state, root = std::move(root)] {
    StrayEntry stray;
    auto plan = preview_storage_change(state, root, &stray);
    // An empty path means that the refusal concerns no particular entry, and the answer then stays
    // a plain error.
    return std::pair(std::move(plan), stray.path.empty() ? std::nullopt : std::optional(std::move(stray)));
  };
  auto ran = co_await platform::run_blocking(std::move(job));
  // Two failures are kept apart: the pool did not deliver a result, or the plan itself was
  // refused.
  if (!ran) co_return std::unexpected(api_error_response(storage_unavailable_error()));
  auto& [plan, stray] = *ran;
  if (!plan) co_return std::unexpected(plan_refusal_response(plan.error(), stray));
  co_return std::move(*plan);
}

}  // namespace

asio::awaitable<HttpResponse> get_component_storage(RouteInput input) {
  const AppState& state = input.state;
  // The layout is copied before the shared-data lock is taken. The lock is then held to the end of
  // the block, which has no co_await, so the coroutine never suspends while holding it.
  const Layout layout = state.paths->storage_copy();
  json::Object answer;
  {
    std::lock_guard lock(state.shared->mutex);
    const SharedData& shared = state.shared->value;
    answer["revision"] = layout.revision;
    answer["root"] = display_path(layout.root);
    auto default_root = absolute_data_dir(state.data_dir());
    if (!default_root) co_return api_error_response(default_root.error());
    answer["default_root"] = *default_root;
    auto data_root = absolute_data_dir(state.data_dir());
    if (!data_root) co_return api_error_response(data_root.error());
    answer["data_root"] = *data_root;
    json::Array locations;
    for (const auto& offer : shared.installed) {
      json::Object location;
      location["id"] = offer.id;
      location["name"] = offer.name;
      location["kind"] = offer.kind;
      // With root /srv/store, a model with id `abc` is shown as /srv/store/models/abc; a component
      // with its own location uses that root instead.
      location["directory"] = display_path(fs::path(component_location_root(layout, offer)) / component_location_key(offer));
      locations.push_back(std::move(location));
    }
    answer["locations"] = std::move(locations);
    answer["migrating"] = shared.storage_busy;
    struct stat info {};
    // A journal in the data directory marks a move that has not been closed. Any stat failure
    // reads as no journal.
    answer["recovery_pending"] = ::stat((state.data_dir() / journal_file_name).c_str(), &info) == 0;
  }
  co_return json_response(200, json::write_compact(answer));
}

// Reserves nothing: things may change after this answer, which is why change_component_storage
// builds the plan again.
asio::awaitable<HttpResponse> preview_component_storage(RouteInput input, component_storage::Preview body) {
  auto plan = co_await plan_on_pool(input.state, std::move(body.root));
  if (!plan) co_return std::move(plan.error());
  co_return json_response(200, json::write_compact(*plan));
}

asio::awaitable<HttpResponse> change_component_storage(RouteInput input, component_storage::Change body) {
  const AppState& state = input.state;
  // A malformed root is refused here, before a pool job is spent on it.
  if (auto text = check_requested_root_text(body.root); !text) co_return api_error_response(text.error());
  // The root is copied, not moved, because the storage task needs it later.
  auto plan = co_await plan_on_pool(state, body.root);
  if (!plan) co_return std::move(plan.error());
  const auto* token = plan->if_contains("plan_token");
  const auto* revision = plan->if_contains("revision");
  // The client must send back the token and revision of the plan it was shown. If the plan built
  // now differs, the request ends with 409 and nothing has been claimed.
  if (token == nullptr || !token->is_string() || token->get_string() != body.plan_token || revision == nullptr ||
      !revision->is_uint64() || revision->get_uint64() != body.revision)
    co_return api_error_response(ApiError{"COMPONENT_STORAGE_CHANGED", 409});
  {
    std::lock_guard lock(state.shared->mutex);
    SharedData& shared = state.shared->value;
    // An explicit false is a valid choice; only a missing value is refused, and only when
    // components are installed.
    if (!shared.installed.empty() && !body.move_existing)
      co_return api_error_response(ApiError{"COMPONENT_STORAGE_CHOICE_REQUIRED", 400});
    if (busy_for_storage(state, shared) || has_unfinished_operation(shared)) co_return api_error_response(storage_busy());
    // Set under the same lock as the busy test, so two requests at once cannot both claim the
    // storage.
    shared.storage_busy = true;
  }
  const bool move_existing = body.move_existing.value_or(false);
  std::uint64_t total = 0;
  // The total stays 0 when existing components are not moved, since the planned bytes then will
  // not be copied.
  if (const auto* bytes = plan->if_contains("bytes"); move_existing && bytes != nullptr && bytes->is_uint64())
    total = bytes->get_uint64();
  // The task outlives this request, so it gets its own copy of the state.
  AppState task_state = state;
  auto started = start_operation(task_state, "storage", "components", total);
  if (!started) {
    clear_migrating(state);
    co_return api_error_response(started.error());
  }
  StorageChange change{std::move(body.root), std::move(body.plan_token), body.revision, move_existing, *started};
  auto executor = co_await asio::this_coro::executor;
  // The handler does not wait for the task, and from here on it no longer clears storage_busy
  // itself.
  asio::co_spawn(executor, storage_task(std::move(change), std::move(task_state)), asio::detached);
  co_return operation_response(*started);
}

asio::awaitable<HttpResponse> recover_component_storage(RouteInput input) {
  const AppState& state = input.state;
  {
    std::lock_guard lock(state.shared->mutex);
    SharedData& shared = state.shared->value;
    // Needs no plan or token, and an unfinished operation alone does not block it.
    if (busy_for_storage(state, shared)) co_return api_error_response(storage_busy());
    shared.storage_busy = true;
  }
  AppState task_state = state;
  // No plan is made here, so there is no byte count to give and the total is 0.
  auto started = start_operation(task_state, "storage", "recovery", 0);
  if (!started) {
    clear_migrating(state);
    co_return api_error_response(started.error());
  }
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, storage_recovery_task(*started, std::move(task_state)), asio::detached);
  co_return operation_response(*started);
}

// Routes with a JSON body name its type in json_handler, which must match the second parameter of
// the handler; those without a body use plain_handler.
void add_component_storage_routes(std::vector<RouteBinding>& routes) {
  routes.push_back({"GET", "/api/v1/component-storage", plain_handler(&get_component_storage)});
  routes.push_back({"POST", "/api/v1/component-storage/preview",
                    json_handler<component_storage::Preview>(&preview_component_storage)});
  routes.push_back({"PUT", "/api/v1/component-storage",
                    json_handler<component_storage::Change>(&change_component_storage)});
  routes.push_back({"POST", "/api/v1/component-storage/recover", plain_handler(&recover_component_storage)});
  routes.push_back({"POST", "/api/v1/component-storage/folders",
                    json_handler<component_storage::Browse>(&server_folders_handler)});
  routes.push_back({"POST", "/api/v1/component-storage/folders/create",
                    json_handler<component_storage::Create>(&create_server_folder_handler)});
}

}  // namespace tavrin::server

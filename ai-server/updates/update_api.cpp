/*
 * Serves the HTTP routes that show, request and cancel an update and list the releases. A request
 * takes the update lock, has the updater stage the offered version, starts an operation, saves a
 * record that links the two, and leaves the rest to a detached update_task. From then on the saved
 * record, not the lock, keeps a second update out. Cancelling takes no lock: it tells the updater,
 * and the task following the record ends the operation.
 */
#include "ai-server/updates/update_api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "ai-core/json/record.hpp"
#include "ai-core/text.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/service_host.hpp"
#include "ai-server/front_door/caller_identity.hpp"
#include "ai-server/updates/release_check.hpp"
#include "ai-server/updates/update_task.hpp"
#include "ai-server/updates/updates.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

json::Value pending_value(const std::optional<Pending>& record) {
  return record ? json::to_value(*record) : json::Value(nullptr);
}

json::Value transaction_value(const std::optional<updater::Transaction>& transaction) {
  return transaction ? json::to_value(*transaction) : json::Value(nullptr);
}

updater::Command probe_command(const AppState& state) { return updater::Probe{state.data_dir().string()}; }

HttpResponse answer(const json::Value& body) { return json_response(200, json::write_compact(body)); }

// Turns an error into its API error response, so handlers can pass on a result unchecked.
HttpResponse answer(const Result<json::Value>& result) {
  return result ? answer(*result) : api_error_response(result.error());
}

// Takes the state by value: the copy lives in this coroutine's frame for as long as the task runs,
// after the request that spawned it is gone. Nobody waits for the task, so its result is dropped.
asio::awaitable<void> run_update_task_detached(AppState state) {
  auto run = update_task(state);
  co_await std::move(run);
}

// Steps 3 to 13 of a request, under the update lock.
asio::awaitable<Result<json::Value>> stage_update(AppState state, std::string offer) {
  // An existing record means an update is still being followed, even though its request has long
  // released the lock.
  auto pending = read_pending_update(state.data_dir());
  if (!pending) co_return std::unexpected(pending.error());
  if (*pending) co_return std::unexpected(updater::update_error("UPDATE_IN_PROGRESS"));

  // Asked before the catalog, so that an updater that does not answer ends the request before any
  // release is looked up.
  auto probing = call_updater(state, probe_command(state));
  auto probed = co_await std::move(probing);
  if (!probed) co_return std::unexpected(updater::update_error(probed.error()));

  auto checking = check_for_update(state, true);
  auto check = co_await std::move(checking);
  if (!check) co_return std::unexpected(check.error());
  // The offer must still be listed, compared as exact text. If the caller saw 1.0.5 and the
  // catalog now lists just 1.0.6, the request ends with UPDATE_OFFER_CHANGED and nothing is
  // staged.
  bool offered = false;
  for (const auto& entry : check->at("data").as_array()) {
    const auto* version = entry.as_object().if_contains("version");
    if (version && version->is_string() && version->as_string() == offer) offered = true;
  }
  if (!offered) co_return std::unexpected(updater::update_error("UPDATE_OFFER_CHANGED"));

  const Settings settings = state.settings();
  // The offer is copied, not moved, because the operation below needs it again.
  updater::Stage stage{offer, default_update_channel(settings.update_prereleases),
                       settings.update_health_timeout_seconds};
  auto staging = call_updater(state, std::move(stage));
  auto staged = co_await std::move(staging);
  if (!staged) co_return std::unexpected(updater::update_error(staged.error()));
  // The call succeeded but brought no transaction, so there is nothing to follow.
  if (!*staged) co_return std::unexpected(storage_unavailable_error());
  const updater::Transaction transaction = std::move(**staged);

  // Comes after staging because it needs the transaction's total size. From here on, each failure
  // must also cancel the staged transaction, or the updater would keep one that no record names.
  auto operation = start_operation(state, "update", offer, transaction.total);
  if (!operation) {
    auto cleanup = call_updater(state, updater::Cancel{transaction.id, "the server, which could not follow it (" +
                                                                             operation.error().code + ")"});
    // The outcome of the cancel is ignored, so that the caller gets the error that caused it.
    co_await std::move(cleanup);
    co_return std::unexpected(operation.error());
  }
  // Maintenance has not begun and no drain has started; update_task fills in both later.
  const Pending record{*operation, transaction.id, false, 0};
  // Saved before the task is spawned, because the task works from the record. On failure both
  // earlier steps are undone: the transaction is cancelled and the operation finished with
  // UPDATE_JOURNAL_FAILED, while the caller gets the save error itself.
  if (auto saved = save_pending_update(state.data_dir(), record); !saved) {
    auto cleanup = call_updater(state, updater::Cancel{transaction.id, "the server, which could not record it (" +
                                                                             saved.error().code + ")"});
    co_await std::move(cleanup);
    finish_operation(state, *operation, std::unexpected(ApiError{"UPDATE_JOURNAL_FAILED", 503}));
    co_return std::unexpected(saved.error());
  }
  state.update_pending->store(true);
  // Runs on the request's executor but is not awaited, so the answer goes out while the update is
  // still under way.
  asio::co_spawn(co_await asio::this_coro::executor, run_update_task_detached(state), asio::detached);

  json::Object body;
  body["operation"] = *operation;
  body["transaction"] = transaction.id;
  co_return json::Value(std::move(body));
}

}  // namespace

// The body starts when the result is awaited and reads the state then, so the referenced state
// must still exist at that point.
asio::awaitable<updater::UpdaterResult> call_updater(const AppState& state, updater::Command command) {
  // The endpoint lives as long as the call, whatever the state does meanwhile.
  const auto services = state.updates;
  auto call = updater::call_updater_with_timeout(services->updater, std::move(command));
  co_return co_await std::move(call);
}

// An updater that fails to answer does not fail the request, but an unreadable record does.
asio::awaitable<HttpResponse> update_status(RouteInput input) {
  auto pending = read_pending_update(input.state.data_dir());
  if (!pending) co_return api_error_response(pending.error());
  auto calling = call_updater(input.state, updater::Status{});
  auto status = co_await std::move(calling);
  json::Object body;
  body["platform"] = "linux";
  body["pending"] = pending_value(*pending);
  // Null both when the updater holds no transaction and when it gave no answer; unavailable_reason
  // tells the two apart.
  body["transaction"] = status ? transaction_value(*status) : json::Value(nullptr);
  body["unavailable_reason"] = status ? json::Value(nullptr) : json::Value(status.error());
  co_return answer(json::Value(std::move(body)));
}

asio::awaitable<HttpResponse> list_releases(RouteInput input) {
  auto checking = check_for_update(input.state, false);
  auto check = co_await std::move(checking);
  if (!check) co_return api_error_response(check.error());
  auto probing = call_updater(input.state, probe_command(input.state));
  auto probed = co_await std::move(probing);
  // A reference into check, so the fields added here are part of the answer below.
  json::Object& body = check->as_object();
  // Says whether the updater answered the probe, not whether an update is already under way.
  body["can_apply"] = probed.has_value();
  body["platform"] = "linux";
  body["unavailable_reason"] = probed ? json::Value(nullptr) : json::Value(probed.error());
  co_return answer(*check);
}

asio::awaitable<HttpResponse> request_update(RouteInput input, updates::Install body) {
  // Does not wait: a request that arrives while another is staging is refused at once instead of
  // staging a second time afterwards.
  auto held = input.state.updates->lock->try_lock();
  if (!held) co_return api_error_response(updater::update_error("UPDATE_IN_PROGRESS"));
  auto staging = stage_update(input.state, std::move(body.offer));
  auto staged = co_await std::move(staging);
  HttpResponse response = answer(staged);
  // If staging succeeded the record is saved by now and refuses the next request in place of the
  // lock.
  held->release();
  co_return response;
}

// Builds the text that tells the updater who cancelled.
std::string update_canceller(const RouteInput& input) {
  const Auth& auth = input.auth;
  if (auth.subject == "administrator") {
    // A browser signs in with the session cookie; a program sends the session's token.
    return session_cookie_value(input.request.header("cookie")) ? "the web console"
                                                                 : "a program signed in as the administrator";
  }
  if (auth.subject.starts_with("key:")) {
    const std::string id = auth.subject.substr(4);
    const auto security = input.state.security_snapshot();
    // The key may be missing from the snapshot. Key k1 named laptop gives: client key "laptop"
    // (k1); without an entry it is: client key (k1).
    const auto key = security->clients.find(id);
    return "client key " + (key != security->clients.end() ? "\"" + key->second.name + "\" " : std::string()) + "(" +
           id + ")";
  }
  // Without a key on this machine: a command line, or a script.
  if (auth.subject.starts_with(account_caller_prefix) && auth.subject.find(' ') == std::string::npos) {
    const std::string uid = auth.subject.substr(account_caller_prefix.size());
    // Uid 1000 with the account name builder gives: a command of account builder (uid 1000),
    // without a key. If the number does not parse or has no account, the bare uid text stands in
    // its place.
    const auto number = parse_whole_number(uid);
    const auto name = number ? platform::account_name(static_cast<uid_t>(*number)) : std::nullopt;
    return "a command of account " + (name ? *name + " (uid " + uid + ")" : uid) + ", without a key";
  }
  return "a caller without a key (" + auth.subject + ")";
}

// Accepts the operation's id or the transaction's id. The state is a reference used across
// suspensions, so the caller must keep it alive until this ends, as cancel_update does with its
// own input.
asio::awaitable<Result<json::Value>> cancel_update_by_id(const AppState& state, std::string id, std::string by) {
  if (!is_uuid_text(id)) co_return std::unexpected(ApiError{"UNKNOWN_OPERATION", 400});
  auto pending = read_pending_update(state.data_dir());
  if (!pending) co_return std::unexpected(pending.error());
  std::string transaction;
  if (*pending && (id == (*pending)->operation || id == (*pending)->transaction)) {
    transaction = (*pending)->transaction;
  } else {
    // No record names this id, but the updater may hold a transaction without one. Then just that
    // transaction's own id is accepted, so a wrong id cannot cancel it.
    auto probing = call_updater(state, probe_command(state));
    auto probed = co_await std::move(probing);
    if (!probed) co_return std::unexpected(updater::update_error(probed.error()));
    if (!*probed || (**probed).id != id) co_return std::unexpected(ApiError{"UNKNOWN_OPERATION", 400});
    transaction = (**probed).id;
  }
  auto cancelling = call_updater(state, updater::Cancel{transaction, std::move(by)});
  auto cancelled = co_await std::move(cancelling);
  if (!cancelled) co_return std::unexpected(updater::update_error(cancelled.error()));
  // Means that the updater took the command. An operation that belongs to the transaction ends
  // later, when update_task sees the new phase.
  co_return json::Value(json::Object{{"accepted", true}});
}

asio::awaitable<HttpResponse> cancel_update(RouteInput input) {
  auto cancelling = cancel_update_by_id(input.state, input.param, update_canceller(input));
  auto cancelled = co_await std::move(cancelling);
  co_return answer(cancelled);
}

void add_update_routes(std::vector<RouteBinding>& routes) {
  routes.push_back({"GET", "/api/v1/updates", plain_handler(&update_status)});
  routes.push_back({"GET", "/api/v1/releases", plain_handler(&list_releases)});
  // The one route with a body: json_handler turns it into an Install before request_update runs.
  routes.push_back({"POST", "/api/v1/updates", json_handler<updates::Install>(&request_update)});
  routes.push_back({"DELETE", "/api/v1/updates/{id}", plain_handler(&cancel_update)});
}

}  // namespace tavrin::server

/*
 * Turns one management request into a call on the chosen connection's server, or into work on the
 * local journal, and gives back the reply or an error code. run_management_action handles the
 * journal actions before it looks for a connection; other names get a client first and go to
 * run_connected_action, which picks the handler. The handlers for reads, previews and writes check
 * their arguments and send through one shared helper, and read replies are also checked for their
 * shape. Saving a profile, removing a model and saving server settings take turns under the
 * backend's operations lock.
 */
#include "ai-chat/management/management_actions.hpp"

#include "ai-chat/management/admin_session.hpp"
#include "ai-chat/management/management_arguments.hpp"
#include "ai-chat/management/reply_checks.hpp"
#include "ai-chat/management/server_probe.hpp"
#include "ai-chat/management/tracked_operations.hpp"
#include "ai-chat/transport/server_discovery.hpp"
#include "ai-core/catalog/public_listings.hpp"

namespace tavrin::chat {

namespace {

// As many as a server's catalog takes.
constexpr std::size_t max_catalog_repositories = 32;

// Passed by reference to the handlers of one action. args refers into request or to a static null,
// so the caller's request object must live until the action's coroutine has ended.
struct ActionContext {
  BackendHandle backend;
  ServerClientHandle client;
  const json::Object& request;
  const json::Value& args;
  bool admin = false;
};

// admin is a parameter of its own because a read may send false although the context says true.
// method is a view kept across the wait; the callers pass literals, which outlive it.
boost::asio::awaitable<ChatResult<json::Value>> send(const ActionContext& context, std::string_view method,
                                                     std::string path, std::optional<json::Value> body,
                                                     bool admin) {
  auto sending = execute_capped_request(*context.client, method, path, std::move(body), admin);
  auto reply = co_await std::move(sending);
  co_return reply;
}

// The server path of a checked read action, or the argument's error.
ChatResult<std::string> read_path(std::string_view action, const json::Value& args) {
  // The fixed routes need no argument. What gets past them is "profile" or "backends", because the
  // caller lets in only the names of is_read_action.
  if (action == "health") return std::string("/health");
  if (action == "refresh_catalog") return std::string("/api/v1/catalog/refresh");
  if (action == "component_storage") return std::string("/api/v1/component-storage");
  if (action == "status" || action == "catalog" || action == "hardware" || action == "settings" ||
      action == "installed")
    return "/api/v1/" + std::string(action);
  // The ids are joined into the path without escaping. That works because a component id has no
  // "/", "?" or "%" and is neither "." nor "..", so it stays one path segment.
  auto model = require_component_id(args, "model");
  if (!model) return model;
  if (action == "profile") return "/api/v1/models/" + *model + "/profile";
  auto engine = optional_component_id(args, "engine");
  if (!engine) return std::unexpected(engine.error());
  // Model "m1" with engine "e2" gives "/api/v1/models/m1/backends?engine=e2"; without an engine
  // the query is left out.
  std::string path = "/api/v1/models/" + *model + "/backends";
  if (*engine) path += "?engine=" + **engine;
  return path;
}

// Stands guard for read_path, whose last branch takes any name it does not know for "backends". A
// new read action needs its name here and its route there.
bool is_read_action(std::string_view action) {
  for (const std::string_view name : {"health", "status", "catalog", "hardware", "settings", "installed", "profile",
                                      "backends", "refresh_catalog", "component_storage"})
    if (action == name) return true;
  return false;
}

// The body of a catalog refresh: the added repositories in place of the
// server's when given (a list of the hub's owner/name ids), else nothing.
ChatResult<json::Value> refresh_body(const json::Value& args) {
  // A missing or null list gives an empty object, so the POST has a body either way. An empty
  // array is different: it is sent on as an empty list.
  const json::Value& repositories = json_member(args, "repositories");
  if (repositories.is_null()) return json::Value(json::Object());
  if (!repositories.is_array() || repositories.as_array().size() > max_catalog_repositories)
    return chat_failure("INVALID_ACTION");
  // One bad id refuses the whole list before anything is sent.
  for (const auto& repository : repositories.as_array())
    if (!repository.is_string() || !is_hub_repository_id(repository.as_string())) return chat_failure("INVALID_ACTION");
  return json::Value(json::Object{{"repositories", repositories}});
}

// Path and body are built before the request goes out, so a bad argument never reaches the server.
// Only the refresh is a POST with a body; the other reads are GETs without one.
boost::asio::awaitable<ChatResult<json::Value>> read_action(const ActionContext& context, std::string action) {
  auto path = read_path(action, context.args);
  if (!path) co_return std::unexpected(path.error());
  const bool refresh = action == "refresh_catalog";
  std::optional<json::Value> body;
  if (refresh) {
    auto made = refresh_body(context.args);
    if (!made) co_return std::unexpected(made.error());
    body = std::move(*made);
  }
  // The health route takes no credentials of the administrator.
  const bool admin = action != "health" && context.admin;
  auto sending = send(context, refresh ? "POST" : "GET", std::move(*path), std::move(body), admin);
  auto reply = co_await std::move(sending);
  // A failed request keeps its own error; the shape check is for replies that did arrive.
  if (!reply) co_return reply;
  co_return check_management_reply(action, std::move(*reply));
}

// The engine goes into the body only when it was given as text. An engine of another type counts
// as absent, but text that is no component id refuses the preview.
boost::asio::awaitable<ChatResult<json::Value>> installation_preview(const ActionContext& context) {
  auto offer = require_component_id(context.args, "offer");
  if (!offer) co_return std::unexpected(offer.error());
  auto engine = optional_component_id(context.args, "engine");
  if (!engine) co_return std::unexpected(engine.error());
  json::Object body{{"offer", *offer}};
  if (*engine) body["engine"] = **engine;
  auto sending = send(context, "POST", "/api/v1/installations/preview", json::Value(std::move(body)), context.admin);
  auto reply = co_await std::move(sending);
  co_return reply;
}

// The lock is taken before the arguments are read, and guard holds it until the coroutine ends, so
// the PUT cannot overlap a removal or a settings save on the same backend. The profile argument is
// sent as the whole body.
boost::asio::awaitable<ChatResult<json::Value>> save_profile(const ActionContext& context) {
  auto locking = context.backend->operations_lock->lock();
  auto guard = co_await std::move(locking);
  auto model = require_component_id(context.args, "model");
  if (!model) co_return std::unexpected(model.error());
  auto profile = require_profile_arg(context.args, "INVALID_PROFILE");
  if (!profile) co_return std::unexpected(profile.error());
  auto sending = send(context, "PUT", "/api/v1/models/" + *model + "/profile", std::move(*profile), context.admin);
  auto reply = co_await std::move(sending);
  co_return reply;
}

// Uses the same lock as save_profile, so a model is not removed while its profile is being written
// from here. The DELETE carries an empty object as its body.
boost::asio::awaitable<ChatResult<json::Value>> remove_model(const ActionContext& context) {
  auto locking = context.backend->operations_lock->lock();
  auto guard = co_await std::move(locking);
  auto model = require_component_id(context.args, "model");
  if (!model) co_return std::unexpected(model.error());
  auto sending = send(context, "DELETE", "/api/v1/installed/" + *model, json::Value(json::Object()), context.admin);
  auto reply = co_await std::move(sending);
  co_return reply;
}

// Takes 0, or 10 to 86,400: 10 and 86,400 pass, 9 and 86,401 do not. The integer test comes first
// so that to_number only meets values that fit an unsigned 64-bit integer.
bool is_idle_timeout(const json::Value& value) {
  if (!is_non_negative_integer(value)) return false;
  const auto seconds = value.to_number<std::uint64_t>();
  return seconds == 0 || (seconds >= min_idle_timeout_seconds && seconds <= max_idle_timeout_seconds);
}

// Reads the server's settings, compares the revision, changes two members and writes the whole
// object back, so that members this code does not know return as they came. The lock spans both
// requests; without it another save through this backend could slip in between the read and the
// write.
boost::asio::awaitable<ChatResult<json::Value>> save_server_settings(const ActionContext& context) {
  auto locking = context.backend->operations_lock->lock();
  auto guard = co_await std::move(locking);
  auto reading = send(context, "GET", "/api/v1/settings", std::nullopt, context.admin);
  auto current = co_await std::move(reading);
  if (!current) co_return current;
  // The two members are set in place: only an object (or nothing) can take them.
  if (!current->is_object() && !current->is_null()) co_return chat_failure("SERVER_INCOMPATIBLE");
  // The request names the revision its values were based on. If it says 7 and the server now has
  // 8, the save stops here and the newer settings stay as they are.
  if (json_member(*current, "revision") != json_member(context.args, "revision"))
    co_return chat_failure("SETTINGS_REVISION_CONFLICT");
  const json::Value& idle = json_member(context.args, "idle_timeout_seconds");
  const json::Value& logs = json_member(context.args, "diagnostic_logs");
  if (!is_idle_timeout(idle) || !logs.is_bool()) co_return chat_failure("INVALID_PREFERENCES");
  // A null reply starts from an empty object, and the PUT then holds just these two members.
  json::Object settings = current->is_object() ? current->as_object() : json::Object();
  settings["idle_timeout_seconds"] = idle;
  settings["diagnostic_logs"] = logs;
  auto writing = send(context, "PUT", "/api/v1/settings", json::Value(std::move(settings)), context.admin);
  auto reply = co_await std::move(writing);
  co_return reply;
}

// The caller gets the document in any case. It is also kept in the backend, but only for a request
// without a ticket, since a ticket's connection is one under test and not the current one.
boost::asio::awaitable<ChatResult<json::Value>> discovery(const ActionContext& context) {
  auto discovering = discover_within_limit(*context.backend, *context.client);
  auto document = co_await std::move(discovering);
  if (!document) co_return document;
  const json::Value* ticket = context.request.if_contains("ticket");
  if (!ticket || ticket->is_null()) {
    // The current client is looked up after the wait, because the connection may have been
    // switched meanwhile. Without comparing the ids, one server's document could be stored as that
    // of another.
    const auto now_current = context.backend->current_client();
    std::lock_guard lock(context.backend->discovery_mutex);
    if (now_current && now_current->connection.id == context.client->connection.id)
      context.backend->discovery = *document;
  }
  co_return document;
}

// Compares exact names and ends in INVALID_ACTION for an unknown one. The action text is moved
// only in the read branch, which returns, so the later comparisons still see it whole.
boost::asio::awaitable<ChatResult<json::Value>> run_connected_action(const ActionContext& context,
                                                                     std::string action) {
  if (is_read_action(action)) {
    auto reading = read_action(context, std::move(action));
    auto reply = co_await std::move(reading);
    co_return reply;
  }
  if (action == "login") {
    auto logging_in = login_administrator(context.args, *context.client);
    auto reply = co_await std::move(logging_in);
    co_return reply;
  }
  if (action == "logout") {
    auto logging_out = logout_administrator(*context.client);
    auto reply = co_await std::move(logging_out);
    co_return reply;
  }
  // Answered from the client and the clock, with nothing to wait for.
  if (action == "admin_state") co_return administrator_state(*context.client, now_unix_seconds());
  if (action == "preview") {
    auto previewing = installation_preview(context);
    auto reply = co_await std::move(previewing);
    co_return reply;
  }
  if (action == "install") {
    auto starting = install_component(context.backend, context.client, context.args, context.admin);
    auto reply = co_await std::move(starting);
    co_return reply;
  }
  if (action == "calibrate") {
    auto starting = calibrate_model(context.backend, context.client, context.args, context.admin);
    auto reply = co_await std::move(starting);
    co_return reply;
  }
  if (action == "save_profile") {
    auto saving = save_profile(context);
    auto reply = co_await std::move(saving);
    co_return reply;
  }
  if (action == "remove_model") {
    auto removing = remove_model(context);
    auto reply = co_await std::move(removing);
    co_return reply;
  }
  if (action == "save_server_settings") {
    auto saving = save_server_settings(context);
    auto reply = co_await std::move(saving);
    co_return reply;
  }
  if (action == "discovery") {
    auto discovering = discovery(context);
    auto reply = co_await std::move(discovering);
    co_return reply;
  }
  if (action == "probe") {
    auto probing = run_server_probe(context.backend, context.client, context.args);
    auto reply = co_await std::move(probing);
    co_return reply;
  }
  // Does not wait for the probe to end; the probe action still in progress delivers that probe's
  // own result.
  if (action == "stop_probe") co_return stop_server_probe(*context.backend, context.args);
  co_return chat_failure("INVALID_ACTION");
}

}  // namespace

// request is a reference used across waits, so the caller must keep it alive until this coroutine
// ends.
boost::asio::awaitable<ChatResult<json::Value>> run_management_action(BackendHandle backend,
                                                                      const json::Object& request) {
  const json::Value* action_value = request.if_contains("action");
  if (!action_value || !action_value->is_string()) co_return chat_failure("INVALID_ACTION");
  // Copied, because the text is moved on to a handler while request stays const.
  std::string action(action_value->as_string());
  // These names are handled before the connection lookup, so the journal can be listed with no
  // current connection, and a changed connection_id does not refuse them here.
  if (action == "journal") co_return journal_entries(*backend);
  if (action == "track" || action == "cancel_operation" || action == "forget_operation" ||
      action == "resume_operation") {
    auto acting = run_journal_action(backend, std::move(action), request);
    auto reply = co_await std::move(acting);
    co_return reply;
  }
  auto client = connection_for_management(*backend, request);
  if (!client) co_return std::unexpected(client.error());
  // The context lives in this coroutine's frame. The handlers may hold a reference to it because
  // this coroutine waits for them before it returns.
  const ActionContext context{backend, *client, request, args_of(request), use_admin_of(request)};
  auto acting = run_connected_action(context, std::move(action));
  auto reply = co_await std::move(acting);
  co_return reply;
}

}  // namespace tavrin::chat

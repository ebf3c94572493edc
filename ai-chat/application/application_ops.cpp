/*
 * Dispatches one JSON request by its "op" string to the store, connection, attachment or
 * management functions, and hands back one reply or one error. A send goes through
 * start_chat_turn, which checks connection, model and text first, then takes turns_mutex to write
 * the turn to the store and register its cancel token, and spawns the turn after releasing it.
 * That entry in backend->turns is what makes a chat busy: send, clone, delete and clear all look
 * there. Coroutines keep the backend alive through the handle they hold by value.
 */
#include "ai-chat/application/application_ops.hpp"

#include "ai-chat/application/attachments.hpp"
#include "ai-chat/application/chat_turns.hpp"
#include "ai-chat/application/connections.hpp"
#include "ai-chat/management/management_actions.hpp"
#include "ai-chat/store/attachment_files.hpp"
#include "ai-chat/store/chats.hpp"
#include "ai-chat/store/stored_settings.hpp"
#include "ai-chat/transport/server_discovery.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/unicode.hpp"

namespace tavrin::chat {

namespace {

// Missing and wrongly typed fields both give nullopt, while an empty string counts as present. So
// a send with "text": "" passes the dispatcher's check and is judged in start_chat_turn.
std::optional<std::string> string_field(const json::Object& request, std::string_view name) {
  const json::Value* value = request.if_contains(name);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// Needs a real JSON true: a missing field, the string "true" or the number 1 all read as false.
bool true_field(const json::Object& request, std::string_view name) {
  const json::Value* value = request.if_contains(name);
  return value && value->is_bool() && value->as_bool();
}

// A missing or non-object field fails here; the branches that save preferences themselves still
// run validate_preferences on the result.
ChatResult<Preferences> preferences_field(const json::Object& request) {
  const json::Value* value = request.if_contains("preferences");
  if (!value || !value->is_object()) return chat_failure("INVALID_DATA");
  return read_preferences(*value);
}

// An error passes through unchanged; a value needs a type that json::to_value accepts.
template <class T>
ChatResult<json::Value> as_json(const ChatResult<T>& result) {
  if (!result) return std::unexpected(result.error());
  return json::to_value(*result);
}

ChatResult<json::Value> chat_list(Backend& backend) { return as_json(list_chats(*backend.store)); }

// The answer holds only for the moment of the call, since the lock is released on return. Code
// that must keep turns out while it works holds turns_mutex itself, as delete_chat does.
bool turn_running(Backend& backend, std::string_view chat_id) {
  std::lock_guard lock(backend.turns_mutex);
  return backend.turns.contains(chat_id);
}

boost::asio::awaitable<ChatResult<json::Value>> discover(BackendHandle backend) {
  auto client = current_connection(*backend);
  if (!client) co_return std::unexpected(client.error());
  auto discovering = discover_within_limit(*backend, **client);
  auto document = co_await std::move(discovering);
  // A failed discovery leaves the previously stored document in place.
  if (!document) co_return document;
  {
    // Read before discovery_mutex is taken, so that current_mutex is never locked inside it.
    const auto now_current = backend->current_client();
    std::lock_guard lock(backend->discovery_mutex);
    // Another connection may have been saved during the await, and its discovery must not be
    // overwritten by this one. Ids are compared rather than handles because reading the key
    // replaces the client object while the connection stays the same. The caller gets the document
    // either way.
    if (now_current && now_current->connection.id == (*client)->connection.id) backend->discovery = *document;
  }
  co_return document;
}

}  // namespace

ChatResult<json::Value> start_chat_turn(const BackendHandle& backend, std::string_view chat_id,
                                        std::string_view text) {
  auto client = connection_for_chat(*backend, chat_id);
  if (!client) return std::unexpected(client.error());
  auto chat = get_chat_draft(*backend->store, chat_id);
  if (!chat) return std::unexpected(chat.error());
  // One private copy serves the whole admission: owner refers into it, and the turn later runs
  // with the same document the model was checked against, even if a new discovery is stored
  // meanwhile.
  const json::Value discovery = backend->discovery_copy();
  const json::Value& owner = json_member(discovery, "connection_id");
  // Refuses a document that belongs to another connection. One without a string connection_id gets
  // past this line and is left to the model check.
  if (owner.is_string() && owner.as_string() != (*client)->connection.id) return chat_failure("CHAT_CONNECTION_CHANGED");
  auto entry = require_submittable_model(discovery, chat->model);
  if (!entry) return std::unexpected(entry.error());
  // Blank text is allowed when files are waiting: "  " with one pending attachment goes on, with
  // none it is EMPTY_MESSAGE. Trimming serves this test only; the text is stored as it came.
  if (trim_unicode_whitespace(text).empty()) {
    auto pending = list_attachments(*backend->store, chat_id, std::nullopt);
    if (!pending) return std::unexpected(pending.error());
    if (pending->empty()) return chat_failure("EMPTY_MESSAGE");
  }
  TurnContext turn;
  {
    // Held from the checks to the emplace, so two sends for one chat cannot both find it idle: the
    // second sees the first one's entry and gets CHAT_BUSY. The store calls inside follow the lock
    // order, with the store's lock innermost.
    std::lock_guard lock(backend->turns_mutex);
    if (backend->closing) return chat_failure("APP_CLOSING");
    if (backend->turns.contains(chat_id)) return chat_failure("CHAT_BUSY");
    // With 7 turns running an eighth is admitted; with 8 the next is refused.
    if (backend->turns.size() >= max_running_turns) return chat_failure("ACTIVE_CHAT_LIMIT");
    // Steps that can return an error come before the emplace, so a refused turn leaves no entry
    // that would keep the chat busy.
    auto preferences = load_preferences(*backend->store);
    if (!preferences) return std::unexpected(preferences.error());
    auto placeholder = append_turn(*backend->store, chat_id, text, chat->model);
    if (!placeholder) return std::unexpected(placeholder.error());
    turn.backend = backend;
    turn.client = *client;
    turn.discovery = discovery;
    turn.model_entry = std::move(*entry);
    turn.message = std::move(*placeholder);
    turn.cancel = std::make_shared<CancelToken>();
    turn.output_budget = preferences->output_budget;
    // The map and the turn share one token, which is how stop_chat_turn reaches a running turn.
    backend->turns.emplace(std::string(chat_id), turn.cancel);
  }
  // Copied now because turn is moved away on the next line.
  const std::string message_id = turn.message.id;
  // Spawned after the lock is released. From here the turn goes on by itself, and an error while
  // building the reply does not withdraw it.
  spawn_chat_turn(std::move(turn));
  auto detail = chat_detail_page(*backend->store, chat_id, std::nullopt);
  if (!detail) return std::unexpected(detail.error());
  auto chats = chat_list(*backend);
  if (!chats) return std::unexpected(chats.error());
  json::Object reply;
  reply["message_id"] = message_id;
  reply["detail"] = std::move(*detail);
  reply["chats"] = std::move(*chats);
  return json::Value(std::move(reply));
}

// Both parameters are taken by value so that they live in the coroutine frame: request, state and
// store refer into them and stay valid across each co_await.
boost::asio::awaitable<ChatResult<json::Value>> run_application_op(BackendHandle backend, json::Value request_value) {
  if (!request_value.is_object()) co_return chat_failure("INVALID_ACTION");
  const json::Object& request = request_value.as_object();
  const auto op = string_field(request, "op");
  if (!op) co_return chat_failure("INVALID_ACTION");
  Backend& state = *backend;
  HistoryStore& store = *state.store;
  const auto chat_id = string_field(request, "chat_id");
  // True when the request carries a chat_id, so callers reject on the negated result.
  auto needs_chat = [&]() -> bool { return chat_id.has_value(); };

  if (*op == "send") {
    const auto text = string_field(request, "text");
    if (!chat_id || !text) co_return chat_failure("INVALID_ACTION");
    co_return start_chat_turn(backend, *chat_id, *text);
  }
  if (*op == "stop") {
    if (!needs_chat()) co_return chat_failure("INVALID_ACTION");
    // Stopping a chat with no running turn is not an error; the reply is null in both cases.
    stop_chat_turn(state, *chat_id);
    co_return json::Value(nullptr);
  }
  if (*op == "detail") {
    if (!needs_chat()) co_return chat_failure("INVALID_ACTION");
    std::optional<std::uint64_t> before;
    // A JSON integer may be held as signed or unsigned, so both are accepted. 12 gives 12, while
    // -1, 1.5 or "12" leave before unset, as if the field were absent.
    if (const json::Value* value = request.if_contains("before")) {
      if (value->is_uint64()) before = value->as_uint64();
      if (value->is_int64() && value->as_int64() >= 0) before = static_cast<std::uint64_t>(value->as_int64());
    }
    co_return chat_detail_page(store, *chat_id, before);
  }
  if (*op == "discover") {
    auto discovering = discover(backend);
    auto document = co_await std::move(discovering);
    co_return document;
  }
  if (*op == "new_chat") {
    auto client = current_connection(state);
    if (!client) co_return std::unexpected(client.error());
    co_return as_json(create_chat(store, (*client)->connection.id, string_field(request, "model").value_or("")));
  }
  if (*op == "clone_chat") {
    if (!needs_chat()) co_return chat_failure("INVALID_ACTION");
    if (turn_running(state, *chat_id)) co_return chat_failure("CHAT_BUSY");
    auto client = current_connection(state);
    if (!client) co_return std::unexpected(client.error());
    co_return as_json(clone_chat(store, *chat_id, (*client)->connection.id));
  }
  if (*op == "edit_chat") {
    const auto action = string_field(request, "action");
    const auto value = string_field(request, "value");
    if (!chat_id || !action || !value) co_return chat_failure("INVALID_ACTION");
    if (auto edited = edit_chat(store, *chat_id, *action, *value); !edited) co_return std::unexpected(edited.error());
    co_return chat_list(state);
  }
  if (*op == "select_chat") {
    if (!needs_chat()) co_return chat_failure("INVALID_ACTION");
    // The draft itself is not used; loading it proves the chat can be read before its id is stored
    // as the selection.
    if (auto chat = get_chat_draft(store, *chat_id); !chat) co_return std::unexpected(chat.error());
    if (auto saved = set_meta(store, "selected_chat", *chat_id); !saved) co_return std::unexpected(saved.error());
    co_return json::Value(nullptr);
  }
  if (*op == "delete_chat") {
    if (!needs_chat()) co_return chat_failure("INVALID_ACTION");
    {
      // The lock spans check and deletion, so no turn can be admitted in between. The block
      // contains no co_await: a std::mutex must be unlocked by the thread that locked it, and a
      // coroutine may resume on another.
      std::lock_guard lock(state.turns_mutex);
      if (state.turns.contains(*chat_id)) co_return chat_failure("CHAT_BUSY");
      if (auto deleted = delete_chat(store, *chat_id); !deleted) co_return std::unexpected(deleted.error());
    }
    co_return chat_list(state);
  }
  if (*op == "clear_history") {
    // One running turn in any chat blocks the clearing, and no new one is admitted until it is
    // done. The empty array stands for the chat list that remains.
    std::lock_guard lock(state.turns_mutex);
    if (!state.turns.empty()) co_return chat_failure("CHAT_BUSY");
    if (auto cleared = clear_history(store); !cleared) co_return std::unexpected(cleared.error());
    co_return json::Value(json::Array());
  }
  if (*op == "remove_attachment") {
    const auto file_id = string_field(request, "file_id");
    if (!chat_id || !file_id) co_return chat_failure("INVALID_ACTION");
    co_return remove_attachment(state, *chat_id, *file_id);
  }
  if (*op == "preferences") {
    auto preferences = preferences_field(request);
    if (!preferences) co_return std::unexpected(preferences.error());
    if (auto valid = validate_preferences(*preferences); !valid) co_return std::unexpected(valid.error());
    if (auto saved = save_preferences(store, *preferences); !saved) co_return std::unexpected(saved.error());
    co_return snapshot_state(state);
  }
  if (*op == "save_settings") {
    auto preferences = preferences_field(request);
    if (!preferences) co_return std::unexpected(preferences.error());
    // With a ticket, the preferences travel with the tested connection into
    // save_tested_connection; without one they are validated and saved below.
    if (const auto ticket = string_field(request, "ticket")) {
      auto saving = save_tested_connection(state, *ticket, true_field(request, "remember"), *preferences);
      auto snapshot = co_await std::move(saving);
      co_return snapshot;
    }
    {
      // Waiting for this lock suspends the coroutine instead of blocking its thread. The inner
      // block releases it before the snapshot is built.
      auto locking = state.settings_lock->lock();
      auto guard = co_await std::move(locking);
      if (auto valid = validate_preferences(*preferences); !valid) co_return std::unexpected(valid.error());
      if (auto saved = save_preferences(store, *preferences); !saved) co_return std::unexpected(saved.error());
    }
    co_return snapshot_state(state);
  }
  if (*op == "test_connection") {
    auto url = string_field(request, "url");
    if (!url) co_return chat_failure("INVALID_ACTION");
    // "key" stays optional, so an absent key and an empty one reach the test as different values.
    ConnectionTestRequest test{std::move(*url), string_field(request, "key"), true_field(request, "keep_key"),
                               string_field(request, "base_ticket")};
    auto testing = test_connection(state, std::move(test));
    auto tested = co_await std::move(testing);
    co_return tested;
  }
  if (*op == "save_connection") {
    const auto ticket = string_field(request, "ticket");
    if (!ticket) co_return chat_failure("INVALID_ACTION");
    auto saving = save_tested_connection(state, *ticket, true_field(request, "remember"), std::nullopt);
    auto snapshot = co_await std::move(saving);
    co_return snapshot;
  }
  if (*op == "drop_test") {
    const auto ticket = string_field(request, "ticket");
    if (!ticket) co_return chat_failure("INVALID_ACTION");
    drop_test(state, *ticket);
    co_return json::Value(nullptr);
  }
  if (*op == "read_key") {
    auto reading = read_key_again(state);
    auto snapshot = co_await std::move(reading);
    co_return snapshot;
  }
  if (*op == "management") {
    // request refers into this coroutine's frame, which lives until the awaited action has
    // finished.
    auto acting = run_management_action(backend, request);
    auto reply = co_await std::move(acting);
    co_return reply;
  }
  co_return chat_failure("INVALID_ACTION");
}

}  // namespace tavrin::chat

/*
 * Builds the shared backend state and gives the rest of the program locked access to it.
 * open_backend loads the stored connection with an empty key; read_remembered_key later fetches
 * the key from the vault and swaps in a new client, and read_key_again repeats that on request.
 * Clients are replaced rather than changed, so a handle taken earlier keeps working with the one
 * it got. Turns, probes and discoveries are stopped through cancel tokens.
 */
#include "ai-chat/application/backend.hpp"

#include <boost/asio/steady_timer.hpp>

#include "ai-chat/store/chats.hpp"
#include "ai-chat/store/stored_settings.hpp"
#include "ai-chat/transport/server_discovery.hpp"
#include "ai-core/json/record.hpp"
#include "ai-platform/blocking_pool.hpp"

namespace tavrin::chat {

// Returned by value: the caller keeps its client through a long operation even when current is
// replaced meanwhile.
ServerClientHandle Backend::current_client() {
  std::lock_guard lock(current_mutex);
  return current;
}

std::string Backend::current_secret_status() {
  std::lock_guard lock(secret_mutex);
  return secret_status;
}

std::string Backend::current_vault_fault() {
  std::lock_guard lock(secret_mutex);
  return vault_fault;
}

json::Value Backend::discovery_copy() {
  std::lock_guard lock(discovery_mutex);
  return discovery;
}

// The result has two layers: the outer one fails when the blocking job itself gave no result,
// which is reported as unavailable, and the inner one carries the vault's own answer. The job
// captures its own share of the vault, so it does not depend on the backend's lifetime.
boost::asio::awaitable<std::expected<std::string, platform::VaultFault>> vault_read(Backend& backend, std::string id) {
  auto vault = backend.options.vault;
  auto reading = platform::run_blocking([vault, id = std::move(id)] { return vault->read(id); });
  auto outcome = co_await std::move(reading);
  if (!outcome) co_return std::unexpected(platform::VaultFault::unavailable);
  co_return std::move(*outcome);
}

boost::asio::awaitable<std::expected<void, platform::VaultFault>> vault_store(Backend& backend, std::string id,
                                                                              std::string secret) {
  auto vault = backend.options.vault;
  auto storing =
      platform::run_blocking([vault, id = std::move(id), secret = std::move(secret)] { return vault->store(id, secret); });
  auto outcome = co_await std::move(storing);
  if (!outcome) co_return std::unexpected(platform::VaultFault::unavailable);
  co_return *outcome;
}

boost::asio::awaitable<void> vault_remove(Backend& backend, std::string id) {
  auto vault = backend.options.vault;
  auto removing = platform::run_blocking([vault, id = std::move(id)] { return vault->remove(id); });
  auto outcome = co_await std::move(removing);
  (void)outcome;  // a failed removal is ignored
}

// A stored connection that cannot be loaded or built fails the whole opening, while having none is
// normal: current stays empty and current_connection answers CONNECTION_REQUIRED.
ChatResult<BackendHandle> open_backend(boost::asio::any_io_executor executor, const std::filesystem::path& data_directory,
                                       EventSink events, BackendOptions options) {
  auto opened = open_history_store(data_directory);
  if (!opened) return std::unexpected(opened.error());
  auto backend = std::make_shared<Backend>();
  backend->executor = executor;
  backend->data_directory = data_directory;
  backend->store = std::shared_ptr<HistoryStore>(std::move(*opened));
  backend->events = std::move(events);
  // Must be filled in before the options are stored, since the vault calls use options.vault
  // without testing it.
  if (!options.vault) options.vault = platform::secret_service_vault(std::string(vault_application_id));
  backend->options = std::move(options);

  auto record = load_current_connection(*backend->store);
  if (!record) return std::unexpected(record.error());
  if (*record) {
    const ConnectionInfo& connection = **record;
    auto client = build_server_client(connection, "", backend->options.transport);
    if (!client) return std::unexpected(client.error());
    backend->current = std::move(*client);
    // "required" is the starting point for a connection with a key; it turns into "vault" once
    // take_remembered_key succeeds.
    backend->secret_status = connection.has_key ? "required" : "none";
  }
  return backend;
}

namespace {

std::string_view fault_name(platform::VaultFault fault) {
  // A value outside the three cases also ends at the final return and reads as unavailable.
  switch (fault) {
    case platform::VaultFault::missing: return "missing";
    case platform::VaultFault::locked: return "locked";
    case platform::VaultFault::unavailable: break;
  }
  return "unavailable";
}

// Reads the key of `client`'s remembered connection from the vault and makes it the current client's,
// unless a connection saved meanwhile took its place. Without the key the connection is one whose key
// is asked for again, and the vault's fault says why.
boost::asio::awaitable<void> take_remembered_key(Backend& backend, ServerClientHandle client) {
  auto reading = vault_read(backend, client->connection.id);
  auto secret = co_await std::move(reading);
  ConnectionInfo connection = client->connection;
  ServerClientHandle keyed;
  if (secret) {
    connection.remembered = true;
    auto built = build_server_client(connection, std::move(*secret), backend.options.transport);
    if (built) keyed = std::move(*built);
  }
  // Three outcomes: key read and client built gives an empty fault, key read but client not built
  // gives "missing", and key not read gives the name of the vault's fault.
  const std::string fault(secret ? (keyed ? "" : "missing") : fault_name(secret.error()));
  if (!keyed) {
    // Changes only the connection held in memory, so the snapshot no longer shows it as
    // remembered.
    connection.remembered = false;
    keyed = clone_server_client(*client, connection);
  }
  {
    std::lock_guard lock(backend.current_mutex);
    // Compares handles, not ids, so saving the same connection again also counts as a replacement.
    // Leaving here keeps that connection's key status untouched.
    if (backend.current != client) co_return;  // a connection saved meanwhile has its own key
    backend.current = keyed;
  }
  // current_mutex is already released, so the two locks never nest. Status and fault change
  // together under this one.
  std::lock_guard lock(backend.secret_mutex);
  backend.secret_status = fault.empty() ? "vault" : "required";
  backend.vault_fault = fault;
}

}  // namespace

// Does nothing unless the connection has a remembered key. After a failed read remembered is
// false, so a second call would do nothing either; read_key_again goes by the vault fault instead.
boost::asio::awaitable<void> read_remembered_key(Backend& backend) {
  const auto client = backend.current_client();
  if (!client || !client->connection.has_key || !client->connection.remembered) co_return;
  auto taking = take_remembered_key(backend, client);
  co_await std::move(taking);
}

boost::asio::awaitable<ChatResult<json::Value>> read_key_again(Backend& backend) {
  // Held across the vault read, so simultaneous requests queue up: when the first one succeeds,
  // the second finds the status "vault" and goes straight to the snapshot.
  auto locking = backend.settings_lock->lock();
  auto guard = co_await std::move(locking);
  const auto client = backend.current_client();
  // Only a remembered key the vault did not give is asked for again: the stored row still names it.
  if (client && client->connection.has_key && backend.current_secret_status() == "required" &&
      !backend.current_vault_fault().empty()) {
    auto taking = take_remembered_key(backend, client);
    co_await std::move(taking);
  }
  co_return snapshot_state(backend);
}

// Only opening can fail. A key the vault does not give still yields a backend, with the status
// "required".
boost::asio::awaitable<ChatResult<BackendHandle>> create_backend(boost::asio::any_io_executor executor,
                                                                 const std::filesystem::path& data_directory,
                                                                 EventSink events, BackendOptions options) {
  auto opened = open_backend(executor, data_directory, std::move(events), std::move(options));
  if (!opened) co_return opened;
  auto reading = read_remembered_key(**opened);
  co_await std::move(reading);
  co_return opened;
}

// Each part is read under its own lock in turn, so the parts need not date from the same instant.
// A missing connection, fault or selection becomes null rather than an empty string.
ChatResult<json::Value> snapshot_state(Backend& backend) {
  auto preferences = load_preferences(*backend.store);
  if (!preferences) return std::unexpected(preferences.error());
  auto chats = list_chats(*backend.store);
  if (!chats) return std::unexpected(chats.error());
  auto selected = get_meta(*backend.store, "selected_chat");
  if (!selected) return std::unexpected(selected.error());
  const auto client = backend.current_client();
  json::Object snapshot;
  snapshot["version"] = chat_version;
  snapshot["preferences"] = json::to_value(*preferences);
  snapshot["connection"] = client ? json::to_value(client->connection) : json::Value(nullptr);
  snapshot["secret_status"] = backend.current_secret_status();
  const std::string fault = backend.current_vault_fault();
  snapshot["vault_fault"] = fault.empty() ? json::Value(nullptr) : json::Value(fault);
  snapshot["discovery"] = backend.discovery_copy();
  snapshot["chats"] = json::to_value(*chats);
  snapshot["selected_chat"] = *selected ? json::Value(**selected) : json::Value(nullptr);
  snapshot["data_directory"] = backend.data_directory.string();
  return json::Value(std::move(snapshot));
}

ChatResult<ServerClientHandle> current_connection(Backend& backend) {
  auto client = backend.current_client();
  if (!client) return chat_failure("CONNECTION_REQUIRED");
  return client;
}

// A chat is tied to the connection id stored with it; under any other current connection it is
// refused.
ChatResult<ServerClientHandle> connection_for_chat(Backend& backend, std::string_view chat_id) {
  auto client = current_connection(backend);
  if (!client) return client;
  auto chat = get_chat_draft(*backend.store, chat_id);
  if (!chat) return std::unexpected(chat.error());
  if (chat->connection_id != (*client)->connection.id) return chat_failure("CHAT_CONNECTION_CHANGED");
  return client;
}

void stop_chat_turn(Backend& backend, std::string_view chat_id) {
  CancelHandle token;
  {
    std::lock_guard lock(backend.turns_mutex);
    if (auto found = backend.turns.find(chat_id); found != backend.turns.end()) token = found->second;
  }
  // Cancelled outside the lock, so whatever the cancellation sets off can take turns_mutex. The
  // copied handle keeps the token alive if the turn ends in between.
  if (token) token->cancel();
}

bool no_probes_running(Backend& backend) {
  std::lock_guard lock(backend.probes_mutex);
  return backend.probes.empty();
}

// Only signals: the entries stay in both maps. The two locks are taken one after the other, never
// together.
void cancel_all_turns(Backend& backend) {
  std::vector<CancelHandle> tokens;
  {
    std::lock_guard lock(backend.probes_mutex);
    for (auto& [id, token] : backend.probes) tokens.push_back(token);
  }
  for (auto& token : tokens) token->cancel();
  // Emptied so that the second loop cancels turns only, not the probes again.
  tokens.clear();
  {
    std::lock_guard lock(backend.turns_mutex);
    for (auto& [id, token] : backend.turns) tokens.push_back(token);
  }
  for (auto& token : tokens) token->cancel();
}

// client is held by reference and must outlive the await; discover does this by keeping its own
// handle.
boost::asio::awaitable<ChatResult<json::Value>> discover_within_limit(Backend& backend, const ServerClient& client) {
  // Shared with the timer's handler, which may still run after this coroutine has finished.
  auto limit = std::make_shared<CancelToken>();
  boost::asio::steady_timer timer(backend.executor, backend.options.limits.discovery_limit);
  timer.async_wait([limit](const boost::system::error_code& error) {
    // Cancelling the timer also calls the handler, with an error set; only a real expiry may
    // cancel the discovery.
    if (!error) limit->cancel();
  });
  auto discovering = discover_server(client, limit.get());
  auto result = co_await std::move(discovering);
  timer.cancel();
  // Only a failure after expiry becomes SERVER_TIMEOUT. With the default 10,000 ms, a refusal
  // after 2 seconds keeps its own error, and a result that succeeds just as the timer fires is
  // still returned.
  if (!result && limit->cancelled()) co_return chat_failure("SERVER_TIMEOUT");
  co_return result;
}

}  // namespace tavrin::chat

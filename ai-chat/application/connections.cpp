/*
 * Tests a server connection, keeps the result under a ticket and later makes that result current.
 * test_connection builds a client, runs discovery and stores both; save_tested_connection looks
 * the ticket up, writes the key to the vault when asked, then the record to the store, and after
 * that replaces the backend's current client and discovery. drop_test discards a ticket unsaved.
 * The shared maps and values have their own mutexes, held for short blocks without a co_await,
 * while settings_lock spans a whole save.
 */
#include "ai-chat/application/connections.hpp"

#include "ai-chat/store/history_store.hpp"
#include "ai-chat/store/stored_settings.hpp"
#include "ai-core/json/record.hpp"

namespace tavrin::chat {

namespace {

// One of the test permits, given back whatever the outcome.
class TestPermit {
 public:
  explicit TestPermit(Backend& backend) : backend_(backend) {
    std::size_t running = backend.tests_running.load();
    while (running < max_connection_tests) {
      // On failure running is reloaded with the present count, so the loop tests the limit again;
      // two callers cannot both take the last permit.
      if (backend.tests_running.compare_exchange_weak(running, running + 1)) {
        held_ = true;
        return;
      }
    }
  }
  ~TestPermit() {
    if (held_) --backend_.tests_running;
  }
  TestPermit(const TestPermit&) = delete;
  TestPermit& operator=(const TestPermit&) = delete;
  bool held() const { return held_; }

 private:
  Backend& backend_;
  bool held_ = false;
};

ServerClientHandle ticket_client(Backend& backend, std::string_view ticket) {
  std::lock_guard lock(backend.tickets_mutex);
  const auto found = backend.tickets.find(ticket);
  return found == backend.tickets.end() ? nullptr : found->second.client;
}

}  // namespace

boost::asio::awaitable<ChatResult<json::Value>> test_connection(Backend& backend, ConnectionTestRequest request) {
  // Lives in the coroutine's frame, so the permit is held across discovery and returned when the
  // coroutine ends.
  TestPermit permit(backend);
  if (!permit.held()) co_return chat_failure("CONNECTION_TEST_LIMIT");
  auto url = validate_server_url(request.url);
  if (!url) co_return std::unexpected(url.error());
  // An unknown base ticket gives null, which rules out keeping a key but still allows a test as a
  // new connection.
  const ServerClientHandle base = request.base_ticket ? ticket_client(backend, *request.base_ticket)
                                                      : backend.current_client();
  ConnectionInfo tested;
  std::string key;
  // A key given in the request wins over keep_key. A kept key is carried over for the same
  // validated address.
  if (request.keep_key && !request.key) {
    // A base whose key could not be read has none to carry over.
    if (!base || base->connection.url != *url || (base->connection.has_key && base->key.empty()))
      co_return chat_failure("CONNECTION_KEY_NOT_REUSABLE");
    tested.id = base->connection.id;
    key = base->key;
  } else {
    // A key typed again for the same address is the same server: its chats stay with it.
    tested.id = base && base->connection.url == *url ? base->connection.id : new_local_id();
    key = request.key.value_or("");
  }
  tested.url = *url;
  tested.has_key = !key.empty();
  auto client = build_server_client(tested, std::move(key), backend.options.transport);
  if (!client) co_return std::unexpected(client.error());
  auto discovering = discover_within_limit(backend, **client);
  auto discovery = co_await std::move(discovering);
  if (!discovery) co_return std::unexpected(discovery.error());
  const std::string ticket = new_local_id();
  {
    std::lock_guard lock(backend.tickets_mutex);
    // Count and insert share one lock, so tests finishing together cannot pass max_tickets.
    if (backend.tickets.size() >= max_tickets) co_return chat_failure("CONNECTION_TEST_LIMIT");
    // Copied here because the reply below moves the discovery out.
    backend.tickets.emplace(ticket, TestedConnection{*client, *discovery});
  }
  json::Object reply;
  reply["ticket"] = ticket;
  reply["discovery"] = std::move(*discovery);
  reply["connection"] = json::to_value(tested);
  co_return json::Value(std::move(reply));
}

boost::asio::awaitable<ChatResult<json::Value>> save_tested_connection(Backend& backend, std::string ticket,
                                                                       bool remember,
                                                                       std::optional<Preferences> preferences) {
  auto locking = backend.settings_lock->lock();
  auto settings_guard = co_await std::move(locking);
  Preferences chosen;
  if (preferences) {
    chosen = std::move(*preferences);
  } else {
    auto stored = load_preferences(*backend.store);
    if (!stored) co_return std::unexpected(stored.error());
    chosen = std::move(*stored);
  }
  if (auto valid = validate_preferences(chosen); !valid) co_return std::unexpected(valid.error());
  TestedConnection tested;
  {
    std::lock_guard lock(backend.tickets_mutex);
    const auto found = backend.tickets.find(ticket);
    if (found == backend.tickets.end()) co_return chat_failure("CONNECTION_TEST_EXPIRED");
    // Copied, not removed: a save that fails later leaves the ticket usable for another try.
    tested = found->second;
  }
  ConnectionInfo final_record = tested.client->connection;
  final_record.remembered = false;
  std::string status = final_record.has_key ? "session" : "none";
  bool stored_key = false;
  if (remember && final_record.has_key) {
    // The vault comes before the record, so a saved record marked remembered has had its key
    // stored.
    auto storing = vault_store(backend, final_record.id, tested.client->key);
    auto kept = co_await std::move(storing);
    if (!kept) co_return chat_failure("VAULT_UNAVAILABLE");
    stored_key = true;
    final_record.remembered = true;
    status = "vault";
  }
  const ServerClientHandle old = backend.current_client();
  auto next = clone_server_client(*tested.client, final_record);
  if (auto saved = save_connection_record(*backend.store, chosen, final_record); !saved) {
    // Undo the vault entry, unless the connection in use has the same id and relies on that entry.
    const bool old_keeps_it = old && old->connection.id == final_record.id && old->connection.remembered;
    if (stored_key && !old_keeps_it) {
      auto removing = vault_remove(backend, final_record.id);
      co_await std::move(removing);
    }
    co_return std::unexpected(saved.error());
  }
  {
    std::lock_guard lock(backend.current_mutex);
    backend.current = next;
  }
  {
    std::lock_guard lock(backend.tickets_mutex);
    backend.tickets.erase(ticket);
  }
  {
    std::lock_guard lock(backend.discovery_mutex);
    backend.discovery = tested.discovery;
  }
  {
    std::lock_guard lock(backend.secret_mutex);
    backend.secret_status = status;
    backend.vault_fault.clear();
  }
  // Done after the save: had that failed, the old connection would stay current and still need its
  // key.
  if (old && old->connection.id != final_record.id) {
    auto removing = vault_remove(backend, old->connection.id);
    co_await std::move(removing);
  }
  // Covers the same id remembered earlier and now saved with remember false.
  if (!final_record.remembered) {
    auto removing = vault_remove(backend, final_record.id);
    co_await std::move(removing);
  }
  co_return snapshot_state(backend);
}

void drop_test(Backend& backend, std::string_view ticket) {
  std::lock_guard lock(backend.tickets_mutex);
  if (auto found = backend.tickets.find(ticket); found != backend.tickets.end()) backend.tickets.erase(found);
}

}  // namespace tavrin::chat

#pragma once
// The chat program's one shared backend state: the history store, the
// current connection and its client, tested connections, the last discovery,
// running turns and probes, the key status and the close flags. Each field
// has its own lock. Lock order: settings_lock, turns, discovery, then the
// store's lock innermost; nothing else nests.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ai-chat/application/chat_error.hpp"
#include "ai-chat/store/history_store.hpp"
#include "ai-chat/transport/cancel_token.hpp"
#include "ai-chat/transport/server_client.hpp"
#include "ai-core/json/json.hpp"
#include "ai-platform/async_mutex.hpp"
#include "ai-platform/credential_vault.hpp"

namespace tavrin::chat {

inline constexpr std::string_view chat_version = "1.0.4";
inline constexpr std::string_view vault_application_id = "tavrin-ai-chat";
inline constexpr std::size_t max_running_turns = 8;
inline constexpr std::size_t max_connection_tests = 4;
inline constexpr std::size_t max_tickets = 4;

// Delivers one event object to the window as chat:event; any thread.
using EventSink = std::function<void(const json::Value&)>;

struct BackendLimits {
  // A discovery or a connection test.
  std::chrono::milliseconds discovery_limit{10'000};
  // Between two saves of a streaming answer.
  std::chrono::milliseconds save_interval{80};
};

struct BackendOptions {
  std::shared_ptr<platform::CredentialVault> vault;  // the Secret Service when empty
  TransportSettings transport;
  BackendLimits limits;
};

struct TestedConnection {
  ServerClientHandle client;
  json::Value discovery;
};

struct Backend {
  boost::asio::any_io_executor executor;
  std::filesystem::path data_directory;
  std::shared_ptr<HistoryStore> store;
  EventSink events;
  BackendOptions options;

  std::mutex current_mutex;
  ServerClientHandle current;
  std::mutex tickets_mutex;
  std::map<std::string, TestedConnection, std::less<>> tickets;
  std::mutex discovery_mutex;
  json::Value discovery;
  std::mutex turns_mutex;
  std::map<std::string, CancelHandle, std::less<>> turns;
  std::mutex secret_mutex;
  std::string secret_status = "none";
  // Why a remembered key is "required": the vault's fault when it was read ("missing", "locked" or
  // "unavailable"), empty otherwise.
  std::string vault_fault;
  std::shared_ptr<platform::AsyncMutex> operations_lock = std::make_shared<platform::AsyncMutex>();
  std::mutex operation_clients_mutex;
  std::map<std::string, ServerClientHandle, std::less<>> operation_clients;
  std::mutex probes_mutex;
  std::map<std::string, CancelHandle, std::less<>> probes;
  std::atomic<std::size_t> tests_running{0};
  // Held across the vault's calls: an asynchronous lock.
  std::shared_ptr<platform::AsyncMutex> settings_lock = std::make_shared<platform::AsyncMutex>();
  std::atomic<bool> closing{false};
  std::atomic<bool> history_write_failed{false};

  ServerClientHandle current_client();
  std::string current_secret_status();
  std::string current_vault_fault();
  json::Value discovery_copy();
};

using BackendHandle = std::shared_ptr<Backend>;

// Opens the store and loads the current connection without its key: a
// remembered key is read by read_remembered_key, since a locked keyring may
// ask the user first, and nothing may wait for that before the window shows.
ChatResult<BackendHandle> open_backend(boost::asio::any_io_executor executor, const std::filesystem::path& data_directory,
                                       EventSink events, BackendOptions options = {});
// Reads the current connection's remembered key from the vault (on the
// blocking pool) and gives it to the connection; without it the connection is
// no longer remembered and its key is "required".
boost::asio::awaitable<void> read_remembered_key(Backend& backend);
// Operation "read_key": the vault asked again for the current connection's remembered key, once it
// could not give it (a keyring locked or not running); a locked keyring asks for its password. Answers
// the snapshot, whose key status and vault fault say how it went.
boost::asio::awaitable<ChatResult<json::Value>> read_key_again(Backend& backend);
// Both, one after the other.
boost::asio::awaitable<ChatResult<BackendHandle>> create_backend(boost::asio::any_io_executor executor,
                                                                 const std::filesystem::path& data_directory,
                                                                 EventSink events, BackendOptions options = {});

ChatResult<json::Value> snapshot_state(Backend& backend);
ChatResult<ServerClientHandle> current_connection(Backend& backend);
ChatResult<ServerClientHandle> connection_for_chat(Backend& backend, std::string_view chat_id);
void stop_chat_turn(Backend& backend, std::string_view chat_id);
bool no_probes_running(Backend& backend);
void cancel_all_turns(Backend& backend);

// The vault calls, on the blocking pool.
boost::asio::awaitable<std::expected<std::string, platform::VaultFault>> vault_read(Backend& backend,
                                                                                    std::string id);
boost::asio::awaitable<std::expected<void, platform::VaultFault>> vault_store(Backend& backend, std::string id,
                                                                              std::string secret);
boost::asio::awaitable<void> vault_remove(Backend& backend, std::string id);

// A discovery through `client` bounded by the discovery limit (SERVER_TIMEOUT).
boost::asio::awaitable<ChatResult<json::Value>> discover_within_limit(Backend& backend, const ServerClient& client);

}  // namespace tavrin::chat

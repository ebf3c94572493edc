#pragma once
// A backend on a data directory of its own, a runtime of two threads, an
// in-memory vault, the events it emits, and a scripted server that speaks
// the discovery routes and the Responses event stream.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ai-chat/application/application_ops.hpp"
#include "ai-chat/application/backend.hpp"
#include "test-support/scripted_peer.hpp"

namespace tavrin::chat::testing {

class MemoryVault final : public platform::CredentialVault {
 public:
  std::expected<std::string, platform::VaultFault> read(std::string_view id) override {
    std::lock_guard lock(mutex);
    ++reads;
    if (unavailable) return std::unexpected(platform::VaultFault::unavailable);
    if (read_refusal) return std::unexpected(*read_refusal);
    auto found = items.find(std::string(id));
    if (found == items.end()) return std::unexpected(platform::VaultFault::missing);
    return found->second;
  }
  std::expected<void, platform::VaultFault> store(std::string_view id, std::string_view secret) override {
    std::lock_guard lock(mutex);
    if (unavailable) return std::unexpected(platform::VaultFault::unavailable);
    items[std::string(id)] = std::string(secret);
    return {};
  }
  std::expected<void, platform::VaultFault> remove(std::string_view id) override {
    std::lock_guard lock(mutex);
    if (unavailable) return std::unexpected(platform::VaultFault::unavailable);
    items.erase(std::string(id));
    return {};
  }
  std::mutex mutex;
  bool unavailable = false;
  // How reads fail while set, as a keyring that stays locked does.
  std::optional<platform::VaultFault> read_refusal;
  int reads = 0;
  std::map<std::string, std::string> items;
};

struct SeenEvent {
  std::chrono::steady_clock::time_point at;
  json::Value event;
};

// After the first two events of a turn, every progress event is "responding"
// and comes at least 80 ms after the one before; exactly one terminal event
// comes, and it comes last.
void expect_paced_progress_then_one_terminal(const std::vector<SeenEvent>& events);

// Text of a streamed answer in Responses events: deltas, then the final event.
std::string responses_stream(const std::vector<std::string>& deltas, const std::string& final_type = "response.completed",
                             std::optional<std::string> final_text = std::nullopt);

class BackendHarness : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The scripted server's routes: streaming capabilities, model "m" that
  // takes images and text files, a count of 12, the answer "Hello world".
  void script_default_server(bool streaming = true);
  void open_backend();
  void close_backend();

  ChatResult<json::Value> op(const std::string& request_json);
  // test_connection then save_connection of the scripted server.
  json::Value connect(const std::string& key = "", bool remember = false);
  std::string new_chat(const std::string& model = "m");
  // The next terminal event of the chat not yet waited for.
  json::Value wait_for_terminal(const std::string& chat_id);
  std::vector<json::Value> messages_of(const std::string& chat_id);
  std::vector<SeenEvent> events_of(const std::string& chat_id);

  std::filesystem::path data_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<MemoryVault> vault_ = std::make_shared<MemoryVault>();
  // In place of the in-memory vault when set.
  std::shared_ptr<platform::CredentialVault> other_vault_;
  BackendLimits limits_;
  TransportSettings transport_;
  BackendHandle backend_;
  std::unique_ptr<test_support::ScriptedPeer> peer_;

  std::mutex events_mutex_;
  std::condition_variable events_changed_;
  std::vector<SeenEvent> events_;
  std::map<std::string, std::size_t> terminals_taken_;
};

}  // namespace tavrin::chat::testing

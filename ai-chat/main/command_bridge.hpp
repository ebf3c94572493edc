#pragma once
// The one command the page sends, `chat_command`: eight operations that need
// the window, the system or the start-up state are answered here, every other
// one by the application operations. A failure is a ChatError.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai-chat/application/backend.hpp"
#include "ai-chat/main/shell_port.hpp"
#include "ai-chat/main/update_coordination.hpp"
#include "ai-platform/async_mutex.hpp"

namespace tavrin::chat {

struct CloseLimits {
  int rounds = 200;
  std::chrono::milliseconds pause{50};
};

// The shell's managed state.
struct ManagedState {
  BackendHandle backend;
  UpdateCoordinationHandle coordination;  // empty outside an installation
  ShellPort* shell = nullptr;
  std::atomic<bool> front_end_ready{false};
  std::atomic<bool> closing{false};
  CloseLimits close_limits;
  // Held while the start reads the remembered key: commands wait behind it.
  std::shared_ptr<platform::AsyncMutex> start_gate = std::make_shared<platform::AsyncMutex>();
};

// Holds every command back until read_start_key lets them go. The shell takes
// it before the window shows, and reads the key once it shows: a locked
// keyring may ask the user first, in front of the window.
platform::AsyncMutex::Guard hold_commands(ManagedState& state);
boost::asio::awaitable<void> read_start_key(ManagedState& state, platform::AsyncMutex::Guard held);

boost::asio::awaitable<ChatResult<json::Value>> chat_command(ManagedState& state, json::Value request);

// The close sequence: cancel turns and probes, wait for them, checkpoint, exit. A failed
// checkpoint does not stop the exit.
boost::asio::awaitable<ChatResult<json::Value>> close_app(ManagedState& state);

// The normalised text of an http or https address with a host and no
// credentials; INVALID_LINK otherwise.
ChatResult<std::string> checked_link(const json::Value* url);

// A window close: true when it may proceed; otherwise the page is asked.
bool on_close_requested(ManagedState& state);

}  // namespace tavrin::chat

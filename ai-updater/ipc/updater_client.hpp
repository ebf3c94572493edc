#pragma once
// The server's client of the updater pipe: one connection per command, the
// peer checked against the running updater service, one frame each way (a
// 4-byte big-endian length, then that many bytes of JSON), failures as code
// texts.
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-updater/contract/pipe_messages.hpp"
#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

// In the updater unit's runtime folder (platform::updater_runtime_directory),
// which goes with the service's stop.
inline constexpr std::string_view updater_socket_path = "/run/Tavrin-AI-Server-Updater/Tavrin-AI-Server-Updater-v1";
inline constexpr std::string_view updater_service_name = "TavrinAIServerUpdater.service";
inline constexpr std::size_t pipe_message_limit = 32768;
inline constexpr std::chrono::milliseconds updater_call_limit{10'000};

// The process id of the running updater service, or "UPDATER_SERVICE_REQUIRED".
using UpdaterPidQuery = std::function<boost::asio::awaitable<CodeResult<pid_t>>()>;

struct UpdaterEndpoint {
  std::filesystem::path socket_path{updater_socket_path};
  UpdaterPidQuery service_pid;
  std::chrono::milliseconds limit = updater_call_limit;
};

// The reply's transaction, none when it carries none, or a failure code: the
// client's own, the service query's, or the updater's reply error unchanged.
using UpdaterResult = CodeResult<std::optional<Transaction>>;

// One whole exchange, no time limit of its own.
boost::asio::awaitable<UpdaterResult> updater_pipe_request(const UpdaterEndpoint& endpoint, Command command);

// The exchange within the endpoint's limit (10 s) from the start of the
// call; past it the connection is dropped and "UPDATER_CONNECTION_TIMEOUT"
// returned. Every caller uses this one.
boost::asio::awaitable<UpdaterResult> call_updater_with_timeout(const UpdaterEndpoint& endpoint, Command command);

// 409 for UPDATE_NOT_READY, UPDATE_IN_PROGRESS, UPDATE_CANNOT_CANCEL,
// UPDATE_OFFER_CHANGED and UPDATE_DOWNGRADE_REFUSED; 503 for any other code.
ApiError update_error(std::string_view code);

}  // namespace tavrin::updater

#pragma once
// Installations and calibrations started on a server and followed there:
// each is written to the journal before its starting request leaves, so an
// uncertain start is never sent twice.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "ai-chat/application/backend.hpp"
#include "ai-chat/management/operation_journal.hpp"

namespace tavrin::chat {

inline constexpr std::size_t max_open_operations = 16;
inline constexpr std::size_t max_plan_token_bytes = 8192;

struct TrackedStart {
  std::string kind;
  std::string target;
  std::string path;
  json::Object body;
  bool admin = false;
};

// The new entry's JSON form; a refusal or an uncertain admission is told by
// its status and error, not as a failure.
boost::asio::awaitable<ChatResult<json::Value>> start_tracked_operation(BackendHandle backend,
                                                                        ServerClientHandle client, TrackedStart start);

boost::asio::awaitable<ChatResult<json::Value>> install_component(BackendHandle backend, ServerClientHandle client,
                                                                  const json::Value& args, bool admin);
boost::asio::awaitable<ChatResult<json::Value>> calibrate_model(BackendHandle backend, ServerClientHandle client,
                                                                const json::Value& args, bool admin);

// Every entry, journal order; no lock.
ChatResult<json::Value> journal_entries(Backend& backend);
// track, cancel_operation, forget_operation, resume_operation.
boost::asio::awaitable<ChatResult<json::Value>> run_journal_action(BackendHandle backend, std::string action,
                                                                   const json::Object& request);

}  // namespace tavrin::chat

#pragma once
// Starting the engine process for one target and waiting until it answers.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/engine/inference_target.hpp"
#include "ai-server/engine/engine_slot.hpp"

namespace tavrin::server {

struct AppState;

// Keeps a running engine of the same identity; otherwise stops the engine,
// starts the target's and waits for its health probe. The caller holds the
// slot's lock. A failed start never leaves an identity key in the slot.
// The key in the engine's key file replaced in place by one of the same
// length: the file keeps its blocks, so that an engine still starts on a
// full disk. False where the file is not the one a start wrote.
bool replace_engine_key(const std::filesystem::path& file, std::string_view key);

boost::asio::awaitable<Result<void>> start_engine(RunningEngine& engine, const AppState& state,
                                                  const InferenceTarget& target);

// True when the slot's process serves `key` and still runs (a failing exit
// check counts as not running); otherwise the engine is stopped for a new
// start, and the stop's failure is the result.
boost::asio::awaitable<Result<bool>> keep_or_stop_engine(RunningEngine& engine, std::string_view key);

// The status document of a ready engine.
json::Value engine_status_document(const RunningEngine& engine, const InferenceTarget& target,
                                   const std::optional<std::string>& device);

}  // namespace tavrin::server

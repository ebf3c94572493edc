#pragma once
// The administration's model test: one short question, at most four at once,
// each stoppable by its request id.
#include <boost/asio/awaitable.hpp>

#include "ai-chat/application/backend.hpp"

namespace tavrin::chat {

inline constexpr std::size_t max_running_probes = 4;
inline constexpr std::size_t max_probe_text_bytes = 65'536;

boost::asio::awaitable<ChatResult<json::Value>> run_server_probe(BackendHandle backend, ServerClientHandle client,
                                                                 const json::Value& args);
// Null in every case; the probe itself leaves `probes`.
ChatResult<json::Value> stop_server_probe(Backend& backend, const json::Value& args);

}  // namespace tavrin::chat

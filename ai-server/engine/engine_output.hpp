#pragma once
// Reading the output streams of engine processes without blocking a thread.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "ai-platform/process_launcher.hpp"

namespace tavrin::server {

// Reads one output stream of the engine to its end in 4096-byte reads,
// handing each line to on_line (see OutputLines); a read error ends it like
// the end of the stream.
boost::asio::awaitable<void> engine_log_reader(platform::UniqueFd stream,
                                               std::function<void(std::string_view line)> on_line);

// Reads the stream to its end, keeping its first `keep` bytes. The rest is
// read and dropped, so a talkative child never blocks on a full pipe. Never
// fails: a read error ends it with what was kept.
boost::asio::awaitable<std::string> read_output_capped(platform::UniqueFd stream, std::size_t keep = 1'048'576);

}  // namespace tavrin::server

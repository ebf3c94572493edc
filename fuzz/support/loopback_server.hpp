#pragma once
// The server as it runs: the real router over a state loaded from a
// temporary data directory, served on a loopback port by one background
// thread, made once per process. Each exchange is one fresh connection.
#include <chrono>
#include <string>
#include <string_view>

namespace tavrin::fuzzing {

// Starts the server on first use; it stays up until the process exits.
void start_loopback_server();

// Writes `bytes` to a new connection, half-closes it, and returns what the
// server sent until it closed the connection or `timeout` passed.
std::string exchange(std::string_view bytes, std::chrono::milliseconds timeout);

}  // namespace tavrin::fuzzing

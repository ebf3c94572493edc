#pragma once
// The start-up sequence: instance lock, data directory, shared state,
// command-line overrides, runtime and main body.
#include <expected>
#include <optional>
#include <string>

#include "ai-core/api_error.hpp"
#include "ai-platform/shutdown.hpp"
#include "ai-server/startup/program.hpp"

namespace tavrin::server {

struct ServerOptions;

Result<void> start_server(const ServerOptions& options, std::optional<platform::ShutdownToken> token,
                          const StateAdjustment& adjust = {});

// The elevated firewall commands of the command line.
std::expected<void, std::string> run_firewall_command(std::optional<std::string> plan_id, bool remove);

}  // namespace tavrin::server

#pragma once
// The one way the firewall layer runs its tool: by argument vector, no
// shell, an empty environment, one input on standard input and the standard
// output taken back within a size and a time limit. It answers a text or
// nothing; what a failure means is the caller's to say.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai-platform/process_launcher.hpp"

namespace tavrin::platform {

inline constexpr std::size_t firewall_output_limit = 262'144;
inline constexpr std::chrono::milliseconds firewall_deadline{8000};

struct FirewallRun {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::optional<std::string> input;  // absent: standard input is closed at once
  std::chrono::milliseconds deadline = firewall_deadline;
};

// The child's whole output when it exits with 0 within the deadline, wrote
// at most the limit and wrote valid UTF-8; nothing otherwise. The child no
// longer runs when this returns. Blocks the calling thread.
std::optional<std::string> run_firewall_tool_blocking(const FirewallRun& run);

// Reads the started child's standard output to its end (never more than one
// byte past the limit), then waits for its exit, until `deadline`.
std::optional<std::string> read_process_output_capped(JobChild& child, std::chrono::steady_clock::time_point deadline);

}  // namespace tavrin::platform

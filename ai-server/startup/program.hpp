#pragma once
// Program entry: firewall commands, version and help, service mode and the
// console server, chosen by the command line.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai-platform/shutdown.hpp"

namespace tavrin::server {

struct AppState;

// Changes the loaded state before the server starts serving: only the test
// build of the server passes one (trusted roots, catalog keys, fakes).
using StateAdjustment = std::function<std::expected<void, std::string>(AppState&)>;

inline constexpr std::string_view shipped_server_version = "1.0.4";
// The version this program reports: the shipped one, unless a test build
// named another before the program started.
std::string_view server_version();
void set_server_version(std::string version);
inline constexpr std::string_view service_name = "TavrinAIServer";
extern const std::string_view help_text;

enum class ServiceCommand { stop, install, register_only, uninstall };

struct ServerOptions {
  std::string data_directory;
  std::optional<std::uint16_t> port;
  bool local = false;
  bool network = false;
  bool disable_https = false;
  std::optional<ServiceCommand> service_command;
};

// Parses the server options (everything but the firewall commands, --version
// and --help); the first error is returned as its code.
std::expected<ServerOptions, std::string> parse_server_options(const std::vector<std::string>& args,
                                                               std::string default_data_directory);

// Runs a service command or the server; returns an error code on failure.
std::expected<void, std::string> run_server(const std::vector<std::string>& args,
                                            std::optional<platform::ShutdownToken> token,
                                            const StateAdjustment& adjust = {});

int program_main(int argc, char** argv, StateAdjustment adjust = {});

}  // namespace tavrin::server

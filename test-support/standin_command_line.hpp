#pragma once
// The engine command line as the server passes it. Anything else is refused,
// so a test sees a wrong argument as a failed start.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin::standin {

struct CommandLine {
  bool list_devices = false;
  bool version = false;  // --version alone: the build's lines, as llama-server prints them
  std::string model;
  std::string alias;
  std::string host;
  unsigned short port = 0;
  std::string api_key_file;
  std::uint64_t parallel = 0;
  std::uint64_t ctx_size = 0;
  std::string n_gpu_layers;
  std::uint64_t batch_size = 0;
  std::optional<std::uint64_t> threads;
  std::optional<std::string> device;
  std::optional<std::string> split_mode;
  std::optional<std::string> mmproj;
  bool no_mmproj_offload = false;
  std::optional<std::string> chat_template_file;
  std::string log_colors;
  std::uint64_t log_verbosity = 0;
  // The monitoring routes: /metrics and /slots answer 501 without them.
  bool metrics = false;
  bool slots = false;
};

// The arguments after the program name.
std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string> arguments);

// The GPU-layer value as a number, nothing for "auto" or "all".
std::optional<std::uint64_t> gpu_layer_count(const CommandLine& command_line);

}  // namespace tavrin::standin

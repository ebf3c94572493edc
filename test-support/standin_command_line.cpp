/*
 * Turns the engine's argument list into a CommandLine, or into a one-line reason for refusing it.
 * Each option name is looked up in a table of flags or a table of readers, and a reader both
 * stores its value in the result and judges it. The tables point into the result being built, so
 * they must not outlive the parse. The first fault ends the parse; required options are checked
 * once the list is through.
 */
#include "test-support/standin_command_line.hpp"

#include <charconv>
#include <functional>
#include <map>
#include <set>
#include <string_view>

namespace tavrin::standin {
namespace {

using Fault = std::unexpected<std::string>;

// The whole text must be digits. from_chars stops at the first other character, so 12x fails the
// end check, while a sign or a value beyond 64 bits fails through the error. Leading zeros pass.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Stores an option's value; false when the value is not acceptable.
using ValueReader = std::function<bool(const std::string&)>;

ValueReader text_into(std::string& target) {
  return [&target](const std::string& v) {
    target = v;
    return !v.empty();
  };
}

ValueReader optional_text_into(std::optional<std::string>& target) {
  return [&target](const std::string& v) {
    target = v;
    return !v.empty();
  };
}

// Both bounds are inclusive and tested before the cast, so a narrow target such as the port cannot
// wrap: 65536 is refused, not stored as 0.
template <typename T>
ValueReader number_into(T& target, std::uint64_t low, std::uint64_t high) {
  return [&target, low, high](const std::string& v) {
    const auto n = decimal(v);
    if (!n || *n < low || *n > high) return false;
    target = static_cast<T>(*n);
    return true;
  };
}

}  // namespace

std::optional<std::uint64_t> gpu_layer_count(const CommandLine& command_line) {
  return decimal(command_line.n_gpu_layers);
}

std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string> arguments) {
  CommandLine c;
  // Counts only as the sole argument; beside others it reaches the loop and is refused as unknown.
  if (arguments.size() == 1 && arguments[0] == "--list-devices") {
    c.list_devices = true;
    return c;
  }
  if (arguments.size() == 1 && arguments[0] == "--version") {
    c.version = true;
    return c;
  }
  const std::map<std::string_view, ValueReader> with_value{
      {"--model", text_into(c.model)},
      {"--alias", text_into(c.alias)},
      {"--host", text_into(c.host)},
      {"--port", number_into(c.port, 1, 65535)},
      {"--api-key-file", text_into(c.api_key_file)},
      {"--parallel", number_into(c.parallel, 1, 1024)},
      {"--ctx-size", number_into(c.ctx_size, 0, UINT32_MAX)},
      {"--n-gpu-layers",
       [&c](const std::string& v) {
         c.n_gpu_layers = v;
         return v == "auto" || v == "all" || decimal(v).has_value();
       }},
      {"--batch-size", number_into(c.batch_size, 1, UINT32_MAX)},
      {"--threads", number_into(c.threads, 1, 4096)},
      {"--device", optional_text_into(c.device)},
      {"--split-mode",
       [&c](const std::string& v) {
         c.split_mode = v;
         return v == "none" || v == "layer" || v == "row";
       }},
      {"--mmproj", optional_text_into(c.mmproj)},
      {"--chat-template-file", optional_text_into(c.chat_template_file)},
      {"--log-colors",
       [&c](const std::string& v) {
         c.log_colors = v;
         return v == "on" || v == "off" || v == "auto";
       }},
      {"--log-verbosity", number_into(c.log_verbosity, 0, 10)}};
  // Accepted on the command line but not carried into the result.
  bool jinja = false, no_webui = false, no_context_shift = false;
  const std::map<std::string_view, bool*> flags{{"--jinja", &jinja},
                                                {"--no-webui", &no_webui},
                                                {"--no-context-shift", &no_context_shift},
                                                {"--no-mmproj-offload", &c.no_mmproj_offload},
                                                {"--metrics", &c.metrics},
                                                {"--slots", &c.slots}};
  std::set<std::string> seen;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option == "--api-key") return Fault("the key must not be on the command line");
    // Only option names are recorded, values being stepped over below, so a value that equals an
    // option name is no repeat.
    if (!seen.insert(option).second) return Fault("repeated option " + option);
    if (const auto flag = flags.find(option); flag != flags.end()) {
      *flag->second = true;
      continue;
    }
    const auto reader = with_value.find(option);
    if (reader == with_value.end()) return Fault("unknown option " + option);
    if (i + 1 == arguments.size()) return Fault("missing value of " + option);
    // The increment moves onto the value, so the loop resumes at the next option and the message
    // can read the value at the new index.
    if (!reader->second(arguments[++i])) return Fault("bad value of " + option + ": " + arguments[i]);
  }
  // Presence is judged by name, not by the stored value, because a given --ctx-size 0 equals the
  // default.
  for (const char* required : {"--model", "--alias", "--host", "--port", "--api-key-file", "--parallel", "--ctx-size",
                               "--n-gpu-layers", "--batch-size"}) {
    if (!seen.contains(required)) return Fault(std::string("missing option ") + required);
  }
  return c;
}

}  // namespace tavrin::standin

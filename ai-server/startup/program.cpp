/*
 * Turns the command line into one of the program's runs and its exit code. program_main first
 * handles the one-shot commands, then the version and help texts, and hands the rest to
 * run_server, directly or from the service dispatcher's callback. run_server parses the options,
 * then either carries out a service command or starts the server. Failures travel up as text
 * codes, are written to standard error as one line and end in exit code 1.
 */
#include "ai-server/startup/program.hpp"

#include "ai-core/text.hpp"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>

#include "ai-platform/data_paths.hpp"
#include "ai-platform/service_host.hpp"
#include "ai-platform/unique_fd.hpp"
#include "ai-server/catalog/hub_command.hpp"
#include "ai-server/catalog/local_installation.hpp"
#include "ai-server/front_door/memory_trim.hpp"
#include "ai-server/startup/startup.hpp"
#include "ai-server/startup/corrupt_state_file.hpp"

namespace tavrin::server {

// The accented letters are UTF-8 bytes. A hex escape takes in every hex digit that follows, so the
// literal is cut where the next letter is one, as before "coute" and "concilier"; joined up, the c
// would become part of the escape.
const std::string_view help_text =
    "Tavrin AI Server\n"
    "  --data-dir <path>  Stockage du service\n"
    "  --port <port>      Port HTTP\n"
    "  --local            \xC3\x89" "coute locale uniquement\n"
    "  --network          \xC3\x89" "coute locale et r\xC3\xA9seau\n"
    "  --disable-https    D\xC3\xA9sactivation locale explicite, service arr\xC3\xAAt\xC3\xA9\n"
    "  --apply-network-plan <nonce> Accord OS local pour un plan temporaire\n"
    "  --sync-network-firewall R\xC3\xA9" "concilier les seules r\xC3\xA8gles du produit (administrateur)\n"
    "  --remove-managed-firewall Retirer les seules r\xC3\xA8gles du produit (administrateur)\n"
    "  --version          Version\n";

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested at each digit, so the value cannot overflow however long the text is: "65536" is
    // refused at its last digit. One leading plus, leading zeros and 0 itself are accepted.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

void write_code(std::string_view code) {
  std::fwrite(code.data(), 1, code.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::vector<std::string> process_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

// The arguments of this process, kept for run_server in service mode.
std::vector<std::string>& saved_arguments() {
  static std::vector<std::string> args;
  return args;
}

int firewall_command(const std::vector<std::string>& args) {
  // The caller has already matched the first word, so the list is not empty here.
  const std::string& command = args.front();
  const bool apply = command == "--apply-network-plan";
  if ((apply && args.size() != 2) || (!apply && args.size() != 1)) {
    write_code("INVALID_FIREWALL_ARGUMENTS");
    return 1;
  }
  // The nonce and the flag select the action: a nonce applies that plan, no nonce with the flag
  // set removes the rules, and no nonce without it reconciles them.
  auto result = run_firewall_command(apply ? std::optional<std::string>(args[1]) : std::nullopt,
                                     command == "--remove-managed-firewall");
  if (!result) {
    write_code(result.error());
    return 1;
  }
  return 0;
}

// --write-service-units INSTALLATION UNIT_FOLDER: the units the package ships,
// made at package time from the text the service commands write.
int write_service_units(const std::vector<std::string>& args) {
  if (args.size() != 3) {
    write_code("INVALID_ARGUMENTS");
    return 1;
  }
  if (auto written = platform::write_package_units(args[1], args[2]); !written) {
    write_code(written.error().code);
    return 1;
  }
  return 0;
}

// --add-model DATA_DIR ENGINE WEIGHTS ID NAME CONTEXT CAPABILITIES PROJECTOR
// REPLACE: scripts/add-model.sh lays out an engine and a model through it, and
// speaks for it. An empty CONTEXT is the weights' own, an empty PROJECTOR is
// none, CAPABILITIES are separated by commas, REPLACE is "replace" or "add".
int add_model(const std::vector<std::string>& args) {
  // The command word and its nine values; a value left out must still be passed as an empty
  // argument to keep the others in place.
  if (args.size() != 10 || (args[9] != "replace" && args[9] != "add")) {
    write_code("INVALID_ARGUMENTS");
    return 1;
  }
  // The context, the projector and the capabilities start empty and are filled in below only when
  // their argument has text.
  LocalModel request{args[1], args[2], args[3], std::nullopt, args[4], args[5], std::nullopt, {}, args[9] == "replace"};
  if (const std::string& text = args[6]; !text.empty()) {
    std::uint32_t context = 0;
    // The whole text must be a number that fits in 32 bits: "4096k" stops at the k, before the
    // end, and is refused, as are a sign and a leading space.
    if (const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), context);
        error != std::errc() || end != text.data() + text.size()) {
      write_code("INVALID_CONTEXT");
      return 1;
    }
    request.context = context;
  }
  // None given: the model's header says.
  if (!args[7].empty())
    for (const auto part : std::views::split(std::string_view(args[7]), ','))
      request.capabilities.emplace_back(std::string_view(part.begin(), part.end()));
  if (!args[8].empty()) request.projector = args[8];
  auto done = install_local_model(request);
  if (!done) {
    write_code(done.error().code);
    return 1;
  }
  // Three answers: the optional is empty when the state of the server could not be told, which
  // must not be read as stopped.
  const char* server = !done->server_running ? "unknown" : *done->server_running ? "running" : "stopped";
  std::string capabilities;
  for (const std::string& name : done->capabilities) capabilities += (capabilities.empty() ? "" : ",") + name;
  const char* from = done->capabilities_from == CapabilitySource::given           ? "given"
                     : done->capabilities_from == CapabilitySource::template_read ? "template"
                                                                                   : "unreadable";
  // One line of key=value words on standard output, while the error codes go to standard error, so
  // a calling script can read the two apart.
  std::printf("MODEL_ADDED engine=%s engine_reused=%s context=%u replaced=%s capabilities=%s capabilities_from=%s "
              "server=%s\n",
              done->engine.c_str(), done->engine_reused ? "yes" : "no", done->context, done->replaced ? "yes" : "no",
              capabilities.c_str(), from, server);
  return 0;
}

std::string& version_slot() {
  static std::string version(shipped_server_version);
  return version;
}

}  // namespace

// The view points into the slot's string, so one taken before set_server_version must not be used
// after it.
std::string_view server_version() { return version_slot(); }
void set_server_version(std::string version) { version_slot() = std::move(version); }

// Reads the words from left to right; a repeated option or a second service command replaces the
// earlier one. --service is accepted without effect, because program_main has already acted on it
// and run_server parses the same list again. --local and --network are only recorded, even when
// both are given.
std::expected<ServerOptions, std::string> parse_server_options(const std::vector<std::string>& args,
                                                               std::string default_data_directory) {
  ServerOptions options;
  options.data_directory = std::move(default_data_directory);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--port") {
      if (i + 1 >= args.size()) return std::unexpected("MISSING_PORT");
      // Stepping the index here keeps the value from being read as an option on the next turn. The
      // word is taken whatever it looks like, so "--port --local" gives INVALID_PORT.
      auto port = parse_port(args[++i]);
      if (!port) return std::unexpected("INVALID_PORT");
      options.port = *port;
    } else if (word == "--data-dir") {
      if (i + 1 >= args.size()) return std::unexpected("MISSING_DATA_DIR");
      options.data_directory = args[++i];
    } else if (word == "--local") {
      options.local = true;
    } else if (word == "--network") {
      options.network = true;
    } else if (word == "--disable-https") {
      options.disable_https = true;
    } else if (word == "--service") {
    } else if (word == "--stop-service") {
      options.service_command = ServiceCommand::stop;
    } else if (word == "--install-service") {
      options.service_command = ServiceCommand::install;
    } else if (word == "--register-service") {
      options.service_command = ServiceCommand::register_only;
    } else if (word == "--uninstall-service") {
      options.service_command = ServiceCommand::uninstall;
    } else {
      // The word itself, for whoever reads the journal of a service that will not start.
      return std::unexpected("UNKNOWN_ARGUMENT " + one_line(word));
    }
  }
  return options;
}

namespace {

// The options must hold a service command, since the optional is read without a test; run_server
// checks it first.
std::expected<void, std::string> run_service_command(const ServerOptions& options) {
  platform::ServiceManager manager = platform::ServiceManager::system();
  std::expected<void, ApiError> result;
  switch (*options.service_command) {
    case ServiceCommand::stop:
      result = manager.stop_service(service_name);
      break;
    case ServiceCommand::install:
    case ServiceCommand::register_only: {
      // The service is registered with the path of the program running now, so the command has to
      // be run from the installed copy. Both cases share this path and differ only in the last
      // argument, true for install.
      auto executable = platform::current_executable();
      if (!executable) return std::unexpected("EXECUTABLE_UNAVAILABLE");
      result = manager.install_service(service_name, *executable, options.data_directory,
                                       *options.service_command == ServiceCommand::install);
      break;
    }
    case ServiceCommand::uninstall:
      result = manager.uninstall_service(service_name);
      break;
  }
  // The manager's own error code is replaced by this single one for all the commands.
  if (!result) return std::unexpected("SERVICE_OPERATION_FAILED");
  return {};
}

}  // namespace

std::expected<void, std::string> run_server(const std::vector<std::string>& args,
                                            std::optional<platform::ShutdownToken> token,
                                            const StateAdjustment& adjust) {
  auto options = parse_server_options(args, platform::default_data_root().string());
  if (!options) return std::unexpected(options.error());
  // Decided before start_server, so that managing the service does not open a second server on the
  // same data.
  if (options->service_command) return run_service_command(*options);
  auto started = start_server(*options, std::move(token), adjust);
  if (!started) {
    // The code alone does not tell the administrator which file to look at.
    std::string text = started.error().code;
    if (text == "STORAGE_CORRUPT" || text == "FILE_STORAGE_CORRUPT")
      if (auto file = last_corrupt_state_file()) {
        // The message then reads "STORAGE_CORRUPT FILE: PROBLEM", or ends after the file when no
        // problem was noted.
        const std::string problem = last_corrupt_state_problem();
        text += " " + file->string() + (problem.empty() ? "" : ": " + problem);
      }
    return std::unexpected(std::move(text));
  }
  return {};
}

int program_main(int argc, char** argv, StateAdjustment adjust) {
  // A peer that went away, on a socket or on standard output, is a failed
  // write where it happens, never the end of the process. Child processes
  // get the default back from the launcher.
  std::signal(SIGPIPE, SIG_IGN);
  platform::raise_descriptor_limit();
  fix_allocator_thresholds();
  const std::vector<std::string> args = process_arguments(argc, argv);
  // These commands count only as the first word, because their remaining arguments are free values
  // that the option parser would refuse.
  if (!args.empty() && args.front() == "--write-service-units") return write_service_units(args);
  if (!args.empty() && args.front() == "--add-model") return add_model(args);
  if (!args.empty() && args.front() == "--from-hub") return install_from_hub(args);
  if (!args.empty() && (args.front() == "--apply-network-plan" || args.front() == "--sync-network-firewall" ||
                        args.front() == "--remove-managed-firewall"))
    return firewall_command(args);
  // Searched in the whole list before any parsing, so it answers even beside a bad option. It
  // comes before the search for --help and wins when both are given.
  for (const auto& arg : args) {
    if (arg == "--version") {
      std::fwrite(server_version().data(), 1, server_version().size(), stdout);
      std::fputc('\n', stdout);
      return 0;
    }
  }
  for (const auto& arg : args) {
    if (arg == "--help") {
      std::fwrite(help_text.data(), 1, help_text.size(), stdout);
      return 0;
    }
  }
  // Stored before the dispatcher starts, since its callback receives only a shutdown token and
  // takes the arguments from here.
  saved_arguments() = args;
  for (const auto& arg : args) {
    if (arg == "--service") {
      // The callback holds `adjust` by reference, so it must not run after program_main has
      // returned.
      const bool entered = platform::run_service_dispatcher(service_name, [&adjust](platform::ShutdownToken token) {
        auto result = run_server(saved_arguments(), std::move(token), adjust);
        if (!result) {
          write_code(result.error());
          return 1;
        }
        return 0;
      });
      // False means that the service was not entered, which is a separate matter from the server's
      // own failure: the callback reports that one, and it reaches the caller through
      // service_exit_code.
      if (!entered) {
        write_code("SERVICE_DISPATCH_FAILED");
        return 1;
      }
      return platform::service_exit_code();
    }
  }
  // Outside service mode there is no dispatcher to supply a shutdown token, so none is passed.
  auto result = run_server(args, std::nullopt, adjust);
  if (!result) {
    write_code(result.error());
    return 1;
  }
  return 0;
}

}  // namespace tavrin::server

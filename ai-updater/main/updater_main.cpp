/*
 * Turns the process arguments into one operation and its result into an exit status. updater_main
 * sets the signal rule and drops the program path, then run_command_line looks up the command word
 * together with its argument count in command_table. The matched function receives the whole list,
 * word included, so its own arguments start at index 1. An error travels back as a code, which
 * fail_with logs before giving status 1. The service word has no function in the table and goes to
 * the service dispatcher instead.
 */
#include "ai-updater/main/updater_main.hpp"

#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "ai-platform/service_host.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-updater/chat/chat_coordination.hpp"
#include "ai-updater/chat/installation_hooks.hpp"
#include "ai-updater/chat/installed_bundle.hpp"
#include "ai-updater/helper/health_check.hpp"
#include "ai-updater/helper/broker.hpp"
#include "ai-updater/helper/rollback.hpp"
#include "ai-updater/helper/worker.hpp"
#include "ai-updater/platform/journal.hpp"
#include "ai-updater/platform/service_control.hpp"
#include "ai-updater/platform/service_log.hpp"
#include "ai-updater/platform/updater_settings.hpp"

namespace tavrin::updater {

namespace {

using Arguments = std::vector<std::string>;
using Operation = CodeResult<void> (*)(const Arguments&);

// `arguments` leaves out the word itself, so the lookup compares it plus one with the list size. A
// null `operation` marks the word that run_command_line handles on its own.
struct CommandWord {
  std::string_view word;
  std::size_t arguments;
  Operation operation;
};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // A write may take just part of the text, so the part already sent is cut off and the loop
    // offers the rest.
    const ssize_t count = ::write(fd, text.data(), text.size());
    if (count <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(count));
  }
}

CodeResult<void> print_version(const Arguments&) {
  write_all(1, updater_settings().version + "\n");
  return {};
}

CodeResult<void> start_services(const Arguments&) {
  if (auto elevated = platform::require_elevation(); !elevated) return elevated;
  // The updater service goes first; if it fails to start, the server service is not asked to
  // start.
  if (auto started = control_service(updater_service, true); !started) return started;
  return control_service(server_service, true);
}

// The index needs no check here: the table lists this word with one argument, so the lookup has
// already refused a shorter list.
CodeResult<void> verify_common(const Arguments& arguments) { return verify_installed_common(arguments[1]); }
CodeResult<void> snapshot_hook(const Arguments& arguments) { return snapshot_common(arguments[1], arguments[2]); }
CodeResult<void> restore_guarded(const Arguments& arguments) {
  return restore_installation_backup(arguments[1], arguments[2]);
}

CodeResult<void> prepare_chat(const Arguments& arguments) {
  // Limited to 32 bits so that the cast below cannot cut the number: 4294967295 passes and
  // 4294967296 is refused.
  const auto pid = parse_installer_number(arguments[2], 32);
  if (!pid) return std::unexpected(pid.error());
  return prepare_chat_update(arguments[1], static_cast<std::uint32_t>(*pid));
}

CodeResult<void> chat_guard_child(const Arguments& arguments) {
  const auto pid = parse_installer_number(arguments[2], 32);
  const auto start = parse_installer_number(arguments[3], 64);
  if (!pid || !start) return code("UPDATE_INSTALLER_UNKNOWN");
  return run_chat_guard_child(arguments[1], static_cast<std::uint32_t>(*pid), *start);
}

CodeResult<void> verify_own_bundle(const Arguments&) {
  if (auto elevated = platform::require_elevation(); !elevated) return elevated;
  const auto server = installed_server_path();
  // An empty path or a bare file name has no parent, and the parent is the folder to be verified.
  if (!server.has_parent_path()) return code("UPDATE_INSTALLATION_UNSAFE");
  return verify_installed_bundle(server.parent_path(), updater_settings().version);
}

CodeResult<void> restore_hook(const Arguments& arguments) { return restore_common(arguments[1], arguments[2]); }

// Checked in this order within each argument count.
constexpr std::array<CommandWord, 17> command_table{{
    {"--version", 0, print_version},
    {"--service", 0, nullptr},
    {"--recover", 0, [](const Arguments&) { return recover_transaction(); }},
    {"--initialize", 0, [](const Arguments&) { return initialize_updater(); }},
    {"--stop-service", 0, [](const Arguments&) { return control_service(updater_service, false); }},
    {"--start-services", 0, start_services},
    {"--check-privileges", 0, [](const Arguments&) { return platform::require_elevation(); }},
    {"--uninstall-service", 0, [](const Arguments&) { return uninstall_updater_service(); }},
    {"--transaction-active", 0, [](const Arguments&) { return transaction_active(); }},
    {"--verify-installed-bundle", 0, verify_own_bundle},
    {"--worker", 1, [](const Arguments& a) { return run_worker(a[1]); }},
    {"--verify-installed-common", 1, verify_common},
    {"--restore-common", 2, restore_hook},
    {"--restore-common-guarded", 2, restore_guarded},
    {"--snapshot-common", 2, snapshot_hook},
    {"--prepare-chat-update", 2, prepare_chat},
    {"--chat-guard-child", 3, chat_guard_child},
}};

int fail_with(const std::string& failure) {
  log_line(failure);
  return 1;
}

}  // namespace

CodeResult<std::uint64_t> parse_installer_number(const std::string& text, int bits) {
  std::string_view digits = text;
  // One sign is dropped: "+5" gives 5, "+" alone is refused as empty, and "++5" fails in the loop
  // because its second sign is not a digit.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return code("UPDATE_INSTALLER_UNKNOWN");
  // Shifting a 64-bit value by 64 is undefined, so the full width gets its limit separately. 32
  // bits give 4294967295.
  const std::uint64_t limit = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return code("UPDATE_INSTALLER_UNKNOWN");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap. With the 32-bit limit and 429496729
    // read so far, a next digit 5 passes, while 6 lowers the bound to 429496728 and is refused.
    if (value > (limit - digit) / 10) return code("UPDATE_INSTALLER_UNKNOWN");
    value = value * 10 + digit;
  }
  return value;
}

int run_command_line(const Arguments& arguments) {
  // Four entries are the word and three arguments, the longest form in the table.
  if (arguments.empty() || arguments.size() > 4) return fail_with("UPDATER_ARGUMENT_INVALID");
  const CommandWord* matched = nullptr;
  for (const CommandWord& entry : command_table) {
    // A known word with the wrong number of arguments matches nothing: "--worker" alone ends as an
    // invalid argument.
    if (entry.arguments + 1 == arguments.size() && entry.word == arguments.front()) {
      matched = &entry;
      break;
    }
  }
  if (matched == nullptr) return fail_with("UPDATER_ARGUMENT_INVALID");
  if (matched->operation == nullptr) {
    // --service: outside systemd the dispatcher cannot be entered (a
    // container, a shell), as the server reports it.
    if (!platform::run_service_dispatcher(updater_service, run_updater_service))
      return fail_with("SERVICE_DISPATCH_FAILED");
    return platform::service_exit_code();
  }
  auto result = matched->operation(arguments);
  if (!result) return fail_with(result.error());
  return 0;
}

int updater_main(int argc, char** argv) {
  // A child that ends before reading its input, or a client gone mid-answer,
  // is an EPIPE to handle, not the end of the service.
  std::signal(SIGPIPE, SIG_IGN);
  Arguments arguments;
  // Starts at 1 to skip the program path, which puts the command word at the front of the list.
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return run_command_line(arguments);
}

}  // namespace tavrin::updater

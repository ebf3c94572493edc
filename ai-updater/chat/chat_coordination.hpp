#pragma once
// Owning the chat coordination of an installation folder before anything in
// it is replaced: the chat program is asked to close, has closed, and cannot
// start again until the returned locks are dropped. Also the guard that holds
// the coordination for an installer's lifetime.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "ai-platform/coordination_locks.hpp"
#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

struct CoordinationWait {
  std::chrono::milliseconds limit{120'000};  // both waits together
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds report{30'000};  // between the log lines of a wait
  // Asked between tries: true ends the wait with "UPDATE_CANCELLED".
  std::function<bool()> given_up;
  // Says a line of the wait (what it waits for, that it holds the
  // coordination); log_line when empty.
  std::function<void(std::string_view)> say;
};

// The settings' limit (120 s in the shipped program).
CoordinationWait configured_chat_wait();

// Creates the installation's lock folder (platform::chat_lock_folder) when
// it is missing, and the three lock files in it (empty), then waits for the
// chat program to close and for its processes to end.
// "UPDATE_INSTALLATION_UNSAFE", "UPDATE_CHAT_COORDINATION_UNAVAILABLE",
// "UPDATE_CHAT_COORDINATION_BUSY", "UPDATE_CHAT_REFUSED",
// "UPDATE_CHAT_CLOSE_TIMEOUT", "UPDATE_CHAT_STILL_RUNNING" or, once the
// wait is given up, "UPDATE_CANCELLED"; a refusal or a wait that ends notes
// the processes as its cause (failure_cause.hpp). Only the
// installed chat program's own processes are waited for, and the log names
// each (program file, process id, account).
// With `installer`, for the guard of that process: where it alone holds the
// updaters' lock (an updater of an earlier release, whose installation this
// is), the coordination is taken beside it.
CodeResult<platform::ChatLocks> take_chat_coordination(const std::filesystem::path& folder,
                                                       const CoordinationWait& wait = configured_chat_wait(),
                                                       std::optional<std::uint32_t> installer = std::nullopt);

// `--prepare-chat-update`: starts the guard child for the installer `pid` and
// returns once it reports "ready"; when it ends first, its code
// (UPDATE_CHAT_COORDINATION_BUSY, UPDATE_CHAT_REFUSED, ...), or
// "UPDATE_CHAT_NOT_READY" when it ended without one. The guard's log lines
// are passed on as they come, to where this process writes its own and to
// the journal, as a package's script runs it.
CodeResult<void> prepare_chat_update(std::string_view folder, std::uint32_t pid);

// `--chat-guard-child`: takes the coordination, prints "ready\n" and keeps
// it while the installer (`pid` started at `start_time`) lives.
CodeResult<void> run_chat_guard_child(std::string_view folder, std::uint32_t pid, std::uint64_t start_time,
                                      const CoordinationWait& wait = configured_chat_wait());

}  // namespace tavrin::updater

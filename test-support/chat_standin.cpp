// The chat program's side of the update coordination, for tests: copied into
// an installation folder as tavrin-ai-chat and started there.
//   chat_standin <mode> [exit-delay-ms] [before]
// Modes, for when an update asks it to close: "close" (leaves at once),
// "refuse" (its user declines), "never" (ignores the request), "slow" (lets
// go of its locks, then lingers for exit-delay-ms before it exits). Prints
// "ready\n" once its start-up locks are taken; exits 2 when an update holds
// the folder at start-up. Without bundle.json beside it or chat-entry.lock in
// its lock folder, it runs without coordination. It takes its locks through
// the chat program's own code; with "before", as the chat program of the
// release before took them (flocks: shared on the entry at start and at
// each probe, on the running lock for its life, on the refusal).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "ai-chat/main/update_coordination.hpp"
#include "ai-platform/coordination_locks.hpp"

namespace fs = std::filesystem;
using namespace tavrin::platform;

namespace {

struct Handles {
  UniqueFd entry;
  UniqueFd running;
  UniqueFd refused;
};

std::optional<Handles> start_up(const fs::path& folder) {
  Handles handles;
  auto entry = open_lock_file(folder / chat_entry_lock_name);
  auto running = open_lock_file(folder / chat_running_lock_name);
  auto refused = open_lock_file(folder / chat_refused_lock_name);
  if (!entry || !running || !refused) return std::nullopt;
  if (try_lock(*entry, LockMode::shared) != LockAttempt::acquired) return std::nullopt;
  if (try_lock(*running, LockMode::shared) != LockAttempt::acquired) return std::nullopt;
  if (!unlock(*entry)) return std::nullopt;
  return Handles{std::move(*entry), std::move(*running), std::move(*refused)};
}

void say_ready() {
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

}  // namespace

// The release before's loop; its start-up locks are taken.
int run_as_before(const fs::path& locks, const std::string& mode, std::chrono::milliseconds delay) {
  auto handles = start_up(locks);
  if (!handles) return 2;
  say_ready();
  bool refused = false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto entry = open_lock_file(locks / chat_entry_lock_name);
    const UniqueFd& probed = entry ? *entry : handles->entry;
    if (try_lock(probed, LockMode::shared) == LockAttempt::acquired) {
      (void)unlock(probed);
      if (refused) (void)unlock(handles->refused);
      refused = false;
      continue;
    }
    if (mode == "close") return 0;
    if (mode == "slow") {
      handles.reset();
      std::this_thread::sleep_for(delay);
      return 0;
    }
    if (mode == "refuse" && !refused) refused = try_lock(handles->refused, LockMode::shared) == LockAttempt::acquired;
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  const auto delay = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 0);
  const bool before = argc > 3 && std::string(argv[3]) == "before";
  const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path locks = chat_lock_folder(folder);
  if (before && !fs::exists(folder / "bundle.json") && !fs::exists(locks / chat_entry_lock_name)) {
    say_ready();
    for (;;) ::pause();
  }
  if (before) return run_as_before(locks, mode, delay);
  auto coordination = tavrin::chat::open_update_coordination(folder);
  if (!coordination) return 2;
  if (*coordination == nullptr) {
    say_ready();
    for (;;) ::pause();
  }
  say_ready();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!tavrin::chat::probe_update_requested(coordination->get())) continue;
    if (mode == "close") return 0;
    if (mode == "slow") {
      coordination->reset();
      std::this_thread::sleep_for(delay);
      return 0;
    }
    if (mode == "refuse") (void)tavrin::chat::refuse_update_request(**coordination);
  }
}

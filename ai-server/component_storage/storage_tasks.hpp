#pragma once
// The background work of an accepted storage change or recovery: the locks
// that keep installations, requests and the engine away, the last re-check,
// the file work on the blocking pool, and the outcome.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "ai-server/component_storage/component_migration.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

struct StorageChange {
  std::string root;  // as the request gave it
  std::string plan_token;
  std::uint64_t revision = 0;
  bool move_existing = false;
  std::string operation;
};

// Every storage change's durable steps, as they reach the disk: the test
// build of the server stops there to show what a crash leaves. Set once,
// before the runtime starts; the shipped program watches nothing.
void watch_migration_steps(DurableStepObserver observer);

boost::asio::awaitable<void> storage_task(StorageChange change, AppState state);
boost::asio::awaitable<void> storage_recovery_task(std::string operation, AppState state);

}  // namespace tavrin::server

#pragma once
// Following one update from the staged transaction to its end, and the
// background task that settles what start-up finds and runs the update task
// while a pending-update record exists.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-server/startup/operations.hpp"

namespace tavrin::server {

struct AppState;

// Mirrors the transaction onto the update operation, drains the server once
// the package is ready, has the updater apply it and records the outcome.
// Every run starts from the record, so any run picks up where another left.
boost::asio::awaitable<Result<void>> update_task(AppState state);

// Ids, in id order, of the operations of kind "update" not yet finished.
std::vector<std::string> collect_unfinished_update_ids(const OperationRegistry& registry);

// Settles once at start (no record: a staged transaction is cancelled and
// unfinished update operations fail), then runs update_task whenever a record
// exists, looking again 2 s after each run, until shutdown.
boost::asio::awaitable<void> resume_pending_update(AppState state);

}  // namespace tavrin::server

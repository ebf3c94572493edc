#pragma once
// Every phase an operation is given, as it is given: the test build of the
// server writes them down to show the order of a task's steps, which a
// client polling the operation would see only in part. The shipped program
// watches nothing.
#include <functional>
#include <string_view>

namespace tavrin::server {

using OperationPhaseWatcher = std::function<void(std::string_view id, std::string_view phase)>;

// Set once, before the runtime starts; called under the shared-data lock.
void watch_operation_phases(OperationPhaseWatcher watcher);

}  // namespace tavrin::server

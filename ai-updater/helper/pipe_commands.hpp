#pragma once
// The six commands of the socket: probe, stage, status, reconcile_network,
// cancel and apply, and the one slot that holds the abort handle of the stage
// task started last.
#include <functional>
#include <string>

#include "ai-updater/helper/package_download.hpp"
#include "ai-updater/ipc/pipe_server.hpp"

namespace tavrin::updater {

// How a stage task is started: on a thread of its own by default; tests may
// run it where they like.
using StageLauncher = std::function<void(std::string id, AbortFlag abort)>;
void set_stage_launcher(StageLauncher launcher);

CommandOutcome dispatch_command(const Command& command, const Config& config);

// Aborts the task in the slot, if any, and empties it.
void abort_stage_task();

}  // namespace tavrin::updater

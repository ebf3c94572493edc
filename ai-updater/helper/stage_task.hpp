#pragma once
// The stage task: a transaction in "downloading" brought to "ready" (the
// offer confirmed, storage pruned, the rollback package and the new one
// cached and verified) or to "failed" with the first code.
#include <string>

#include "ai-updater/helper/package_download.hpp"

namespace tavrin::updater {

// Runs to its end on the calling thread; once `abort` is set it stops at its
// next wait and writes nothing more.
void stage_transaction(const std::string& id, const AbortFlag& abort);

// The steps alone: the first code, or success once the journal says "ready".
CodeResult<void> stage_steps(const std::string& id, const AbortFlag& abort);

}  // namespace tavrin::updater

#pragma once
// The worker: a process of its own that carries one applied transaction to
// its end (chat coordination, both packages checked, services stopped, data
// and programs saved, installer, restart, health check) and rolls back on
// any failure after the installation began. A worker that finds the flags of
// a dead one resumes where they point. Its result is its bookkeeping; the
// update's outcome is the journal.
#include <string_view>

#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

CodeResult<void> run_worker(std::string_view id);

}  // namespace tavrin::updater

#pragma once
// A release's package into <root>/cache/<version>: fetched into a temporary
// file, the journal's progress written after every chunk of up to 1 MiB,
// verified, renamed to package.deb, then release.json beside it.
#include <atomic>
#include <memory>
#include <string_view>

#include "ai-updater/contract/release.hpp"
#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

inline constexpr std::size_t download_chunk_limit = 1 << 20;

// A task's abort handle: once set, the task stops at its next wait and
// writes nothing more to the journal.
using AbortFlag = std::shared_ptr<std::atomic<bool>>;

// Success at once when the cache already verifies. No temporary file is left
// on any failure or abort.
CodeResult<void> download_package(std::string_view id, const Release& release, const SignedRelease& signed_release,
                                  const AbortFlag& abort);

}  // namespace tavrin::updater

#pragma once
// Whether an installation folder holds exactly the bundle of one version:
// bundle.json safe and of the known format, and each of the three program
// files present once with its recorded digest.
#include <filesystem>
#include <string>
#include <string_view>

#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

// "UPDATE_BUNDLE_MISSING", "UPDATE_BUNDLE_INVALID", "UPDATE_BUNDLE_INCOMPATIBLE"
// or "UPDATE_BUNDLE_INCOMPLETE".
CodeResult<void> verify_installed_bundle(const std::filesystem::path& folder, std::string_view version);

// SHA-256 of a plain single-link file, read in 8 KiB pieces, as 64 lower-case
// digits; "UPDATE_BUNDLE_INCOMPLETE" when it cannot be opened so,
// "UPDATE_BUNDLE_INVALID" when a read fails.
CodeResult<std::string> installed_file_digest(const std::filesystem::path& file);

}  // namespace tavrin::updater

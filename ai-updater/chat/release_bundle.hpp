#pragma once
// A release's bundle checked in its package, before the package is
// installed: the package's data archive (read through `dpkg --fsys-tarfile`,
// dpkg from the children's PATH) holds bundle.json in the installation
// folder, and each program it names there, as a plain file of its digest.
#include <filesystem>
#include <string_view>

#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

// `folder`: the installation folder, where the package puts the programs.
// The codes of check_bundle; "UPDATE_BUNDLE_MISSING" without bundle.json;
// "UPDATE_BUNDLE_INVALID" for a bundle.json that does not read, or a
// package whose archive dpkg cannot read. The cause is noted in words,
// naming the file (failure_cause.hpp).
CodeResult<void> verify_release_bundle(const std::filesystem::path& package, const std::filesystem::path& folder,
                                       std::string_view version);

}  // namespace tavrin::updater

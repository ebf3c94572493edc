#pragma once
// Whether an installation folder holds exactly the bundle of one version:
// bundle.json safe and of the known format, and each of the three program
// files present once with its recorded digest.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "ai-updater/contract/bundle.hpp"
#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

// Where a bundle's files are read from: an installation folder, or a package.
struct BundleFiles {
  std::string bundle;                                           // bundle.json, as a line names it
  std::function<std::string(const std::string& filename)> path;  // a program's file, as a line names it
  // Its SHA-256 as 64 lower-case digits, or its code with its cause noted.
  std::function<CodeResult<std::string>(const std::string& filename)> digest;
};

// The rules of a bundle of `version` over its files: the format, then each
// of the three programs named once, of the version, with its file's digest.
// "UPDATE_BUNDLE_INCOMPATIBLE", "UPDATE_BUNDLE_INCOMPLETE" or
// "UPDATE_BUNDLE_INVALID", the cause noted in words (failure_cause.hpp).
CodeResult<void> check_bundle(const Bundle& bundle, std::string_view version, const BundleFiles& files);

// "UPDATE_BUNDLE_MISSING", "UPDATE_BUNDLE_INVALID", "UPDATE_BUNDLE_INCOMPATIBLE"
// or "UPDATE_BUNDLE_INCOMPLETE".
CodeResult<void> verify_installed_bundle(const std::filesystem::path& folder, std::string_view version);

// SHA-256 of a plain single-link file, read in 8 KiB pieces, as 64 lower-case
// digits; "UPDATE_BUNDLE_INCOMPLETE" when it cannot be opened so,
// "UPDATE_BUNDLE_INVALID" when a read fails.
CodeResult<std::string> installed_file_digest(const std::filesystem::path& file);

}  // namespace tavrin::updater

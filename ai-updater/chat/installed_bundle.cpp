/*
 * Checks that a bundle manifest describes the expected release and that the program files match
 * the SHA-256 digests it names. check_bundle holds the rules and reaches files only through the
 * callbacks in BundleFiles, so it does not depend on where they lie. verify_installed_bundle
 * parses bundle.json in an installation folder and supplies callbacks that resolve names there and
 * hash with installed_file_digest. The first failure ends the check.
 */
#include "ai-updater/chat/installed_bundle.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "ai-core/tokens.hpp"
#include "ai-updater/platform/failure_cause.hpp"
#include "ai-updater/platform/safe_files.hpp"

namespace tavrin::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> component_names{"tavrin-ai-server", "tavrin-ai-chat", "tavrin-ai-updater"};

CodeResult<void> check_component(const Bundle& bundle, std::string_view name, std::string_view version,
                                 const BundleFiles& files) {
  const Component* found = nullptr;
  std::size_t count = 0;
  // Runs through all entries instead of stopping at the first match, so that a name listed twice
  // is noticed.
  for (const Component& component : bundle.components) {
    if (component.name == name) {
      found = &component;
      ++count;
    }
  }
  const std::string program(name);
  if (count != 1) {
    note_failure_cause(files.bundle + " names " + program + " " + std::to_string(count) + " times");
    return code("UPDATE_BUNDLE_INCOMPLETE");
  }
  // The file name must equal the fixed component name, so no path chosen by the manifest ever
  // reaches the digest callback below.
  if (found->version != version || found->filename != name) {
    note_failure_cause(files.bundle + " names " + program + " as " + found->filename + " of version " + found->version);
    return code("UPDATE_BUNDLE_INVALID");
  }
  auto digest = files.digest(found->filename);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != found->sha256) {
    note_failure_cause(files.path(found->filename) + " is not the file that " + files.bundle + " names (SHA-256 " +
                       *digest + ")");
    return code("UPDATE_BUNDLE_INVALID");
  }
  return {};
}

}  // namespace

CodeResult<void> check_bundle(const Bundle& bundle, std::string_view version, const BundleFiles& files) {
  // Three entries in all, with each known name found exactly once, leave no room for an unknown
  // component. If the manifest lists the server once and the chat program twice, the size passes
  // here, but the chat program's count of 2 ends in UPDATE_BUNDLE_INCOMPLETE.
  if (bundle.schema_version != 1 || bundle.version != version || bundle.history_schema != 1 ||
      bundle.components.size() != component_names.size()) {
    note_failure_cause(files.bundle + " describes no bundle of release " + std::string(version));
    return code("UPDATE_BUNDLE_INCOMPATIBLE");
  }
  for (const std::string_view name : component_names) {
    if (auto checked = check_component(bundle, name, version, files); !checked) return checked;
  }
  return {};
}

CodeResult<std::string> installed_file_digest(const fs::path& file) {
  auto fd = open_without_following(file);
  if (!fd) {
    note_failure_cause(file.string() + " is missing, or no plain file of one link");
    return code("UPDATE_BUNDLE_INCOMPLETE");
  }
  Sha256Stream digest;
  std::array<char, 8192> buffer;
  // Hashes piece by piece, so memory use does not grow with the file. An interrupted read is tried
  // again, and only a read of 0 bytes, the end of the file, leads on to the digest.
  for (;;) {
    const ssize_t count = ::read(fd->get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return failed_on(file, "UPDATE_BUNDLE_INVALID");
    if (count == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
  }
  auto hex = digest.hex();
  if (!hex) return code("UPDATE_BUNDLE_INVALID");
  return std::move(*hex);
}

CodeResult<void> verify_installed_bundle(const fs::path& folder, std::string_view version) {
  const fs::path manifest = folder / "bundle.json";
  auto file = open_without_following(manifest);
  if (!file) {
    note_failure_cause(manifest.string() + " is missing, or no plain file of one link");
    return code("UPDATE_BUNDLE_MISSING");
  }
  auto bundle = parse_bundle_json(std::move(*file));
  if (!bundle) {
    note_failure_cause(manifest.string() + " is no bundle of the known form");
    return code("UPDATE_BUNDLE_INVALID");
  }
  // The callbacks capture the folder by reference, so this object must not outlive the call.
  const BundleFiles files{manifest.string(), [&](const std::string& name) { return (folder / name).string(); },
                          [&](const std::string& name) { return installed_file_digest(folder / name); }};
  return check_bundle(*bundle, version, files);
}

}  // namespace tavrin::updater

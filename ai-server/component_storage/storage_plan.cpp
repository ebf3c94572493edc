/*
 * Turns the text of a requested root into a canonical folder and describes the move there as a
 * JSON plan with a token. The text is cleaned and compared with the disk before
 * prepare_storage_root may make folders. The token is a digest over the layout, the root and the
 * offers, so a later plan can be matched with the one a user agreed to. The shared-state mutex is
 * released before the file work starts.
 */
#include "ai-server/component_storage/storage_plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "ai-core/component_storage/storage_records.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/component_storage/move_inventory.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

// "/a/b/", "/a//b" and "/a/./b" are "/a/b"; ".." is refused before, never resolved.
Result<fs::path> lexical_root(std::string_view requested) {
  if (!json::is_valid_utf8(requested)) return std::unexpected(invalid_location_error());
  const fs::path raw(requested);
  // Dropping ".." from the text alone could change the target: when "/a/link" is a link,
  // "/a/link/../b" need not be "/a/b".
  for (const auto& part : raw)
    if (part == "..") return std::unexpected(invalid_location_error());
  fs::path normal = raw.lexically_normal();
  // Normalizing keeps a trailing slash as an empty last part, so "/a/b/" needs parent_path to
  // become "/a/b". "/" has no relative part and stays.
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

// The nearest entry of `root` or its folders that exists, when it is a file (or any other entry that
// is no folder nor link): the root can never be a folder there. Links are the location rule's.
std::optional<StrayEntry> file_in_the_way(const fs::path& root) {
  // For "/a/f/x" with a file at "/a/f", the first lstat fails, the second finds the file, and the
  // result names "/a/f" in "/a".
  for (fs::path current = root; !current.empty(); current = current.parent_path()) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return std::nullopt;
      return StrayEntry{current, current.parent_path()};
    }
    // The parent of "/" is "/" itself, so without this the walk would not end.
    if (current == current.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace

Result<void> check_requested_root_text(std::string_view root) {
  // The length 3 is given because the literal starts with NUL; without it the set would be empty
  // and match nothing.
  if (root.size() > requested_root_limit || root.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
    return std::unexpected(invalid_location_error());
  return {};
}

Result<fs::path> resolve_storage_root(const DataPaths& paths, std::string_view requested,
                                      std::vector<fs::path>* created, StrayEntry* stray) {
  auto lexical = lexical_root(requested);
  if (!lexical) return lexical;
  // A relative path would be looked up from the working directory, so it is not walked.
  if (lexical->is_absolute()) {
    if (auto file = file_in_the_way(*lexical)) {
      if (stray) *stray = std::move(*file);
      return std::unexpected(ApiError{"COMPONENT_STORAGE_NOT_FOLDER", 400});
    }
  }
  auto normalized = normalize_storage_root(*lexical);
  if (!normalized) return normalized;
  if (auto allowed = check_location_not_reserved(paths, *normalized); !allowed) return std::unexpected(allowed.error());
  auto prepared = prepare_storage_root(*normalized, created);
  if (!prepared) return prepared;
  // Links can bring in names that the request did not contain, so the encoding is checked again on
  // the canonical path.
  if (!json::is_valid_utf8(prepared->native())) return std::unexpected(invalid_location_error());
  return prepared;
}

Result<json::Object> plan_storage_change(const DataPaths& paths, const fs::path& root,
                                         const std::vector<Offer>& components, StrayEntry* stray) {
  auto measures = check_move_space(paths, root, components, stray);
  if (!measures) return measures;
  // One copy serves both the digest and the reported revision, so the two cannot come from
  // different layouts.
  const Layout layout = paths.storage_copy();
  json::Object input;
  input["layout"] = layout_to_json_value(layout);
  input["root"] = root.string();
  json::Array offers;
  // The order of the offers counts: the same components listed in another order give another
  // token.
  for (const auto& offer : components) offers.push_back(json::to_value(offer));
  input["offers"] = std::move(offers);
  const std::string text = json::write_compact(input);
  if (!json::is_valid_utf8(text)) return std::unexpected(storage_unavailable_error());
  (*measures)["revision"] = layout.revision;
  (*measures)["plan_token"] = sha256_hex(text);
  return measures;
}

bool storage_is_busy(const AppState& state) {
  // The answer holds only for the moment of the call, since the flags may change once the mutex is
  // released.
  std::lock_guard lock(state.shared->mutex);
  const SharedData& shared = state.shared->value;
  return shared.storage_busy || shared.updating || state.update_pending->load();
}

namespace {

Result<json::Object> plan_requested_root(const AppState& state, std::string_view requested,
                                         std::vector<fs::path>& created, StrayEntry* stray) {
  if (auto text = check_requested_root_text(requested); !text) return std::unexpected(text.error());
  // Asked before the root is resolved, because resolving may make folders.
  if (storage_is_busy(state)) return std::unexpected(ApiError{"COMPONENT_STORAGE_BUSY", 409});
  auto root = resolve_storage_root(*state.paths, requested, &created, stray);
  if (!root) return std::unexpected(root.error());
  std::vector<Offer> installed;
  {
    // Copied so that measuring the disk does not hold up other users of the shared state.
    std::lock_guard lock(state.shared->mutex);
    installed = state.shared->value.installed;
  }
  return plan_storage_change(*state.paths, *root, installed, stray);
}

}  // namespace

Result<json::Object> preview_storage_change(const AppState& state, std::string_view requested, StrayEntry* stray) {
  // Kept outside the call, so that folders made before a refusal are removed as well.
  std::vector<fs::path> created;
  auto plan = plan_requested_root(state, requested, created, stray);
  // The last made first; a folder that something filled meanwhile stays.
  for (auto folder = created.rbegin(); folder != created.rend(); ++folder) ::rmdir(folder->c_str());
  return plan;
}

}  // namespace tavrin::server

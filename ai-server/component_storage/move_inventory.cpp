/*
 * Works out what moving the installed components to a new root would involve. The inventory looks
 * for foreign entries in the new root, then checks each component that lies elsewhere against its
 * offer and turns it into a journal entry of files and cached downloads. The first failure ends
 * it, so a caller gets a full list or an error. The space check sums that list and compares it
 * with the free space. The test for reserved locations stands apart and reads the storage layout
 * under its shared lock.
 */
#include "ai-server/component_storage/move_inventory.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>

#include "ai-core/unicode.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/last_error.hpp"
#include "ai-platform/volumes.hpp"
#include "ai-server/component_storage/component_migration.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/startup/path_containment.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

using platform::last_error;

ApiError conflict() { return {"COMPONENT_STORAGE_CONFLICT", 409}; }

// Whether `inner` is `outer` or lies inside it, by whole components.
bool starts_with_path(const fs::path& inner, const fs::path& outer) {
  // Both paths are compared as text after normalizing, so links are not followed. With `outer`
  // /srv/a, /srv/a/b passes, while /srv/ab fails because the component "ab" differs from "a".
  const fs::path a = inner.lexically_normal();
  const fs::path b = outer.lexically_normal();
  auto i = a.begin();
  for (auto o = b.begin(); o != b.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == a.end() || *i != *o) return false;
  }
  return true;
}

// The refusal, with the entry it is about.
std::unexpected<ApiError> refuse_entry(ApiError error, StrayEntry* stray, const fs::path& path, const fs::path& folder) {
  if (stray) *stray = StrayEntry{path, folder};
  return std::unexpected(std::move(error));
}

// Every entry of the two folders must be the current home of a listed component. A matching key
// alone is not enough: a folder models/x in the new root is a conflict while component x is
// installed under another root, since its move would land there.
Result<void> scan_new_root(const DataPaths& paths, const fs::path& root, const std::vector<Offer>& components,
                           StrayEntry* stray) {
  for (std::string_view word : {"models", "engines"}) {
    auto names = list_folder(root / word, storage_io_error);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      const std::string key = std::string(word) + "/" + utf8_lossy(name);
      bool owned = false;
      for (const auto& offer : components) {
        if (component_location_key(offer) == key && same_path(installed_component_dir(paths, offer), root / word / name)) {
          owned = true;
          break;
        }
      }
      if (!owned) return refuse_entry(conflict(), stray, root / word / name, root / word);
    }
  }
  return {};
}

struct Walked {
  std::size_t met = 0;
};

// Goes depth first through the component's folder and refuses links, files not in `expected` and
// files of the wrong size. It counts the matches but does not notice an expected file that is
// absent; the caller finds that from the count.
Result<void> walk_component(const fs::path& source, const fs::path& folder,
                            const std::map<std::string, journal::File>& expected, Walked& walked, StrayEntry* stray) {
  auto names = list_folder(folder, map_migration_io_error);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    const fs::path child = folder / name;
    struct stat info {};
    // lstat describes a link itself; stat would follow it and the link test below could not
    // succeed.
    if (::lstat(child.c_str(), &info) != 0) return std::unexpected(map_migration_io_error(last_error()));
    if (S_ISLNK(info.st_mode)) return std::unexpected(invalid_location_error());
    if (S_ISDIR(info.st_mode)) {
      if (auto inner = walk_component(source, child, expected, walked, stray); !inner) return inner;
      continue;
    }
    const std::string relative = utf8_lossy(child.lexically_relative(source).native());
    const auto found = expected.find(relative);
    if (found == expected.end()) return refuse_entry(ApiError{"COMPONENT_UNMANAGED_FILES", 409}, stray, child, source);
    // The walk compares sizes only; it does not hash the contents.
    if (static_cast<std::uint64_t>(info.st_size) != found->second.bytes)
      return std::unexpected(ApiError{"INTEGRITY_FAILED", 400});
    ++walked.met;
  }
  return {};
}

// Records the offer's download files that are present in a downloads folder, with the size and
// hash the offer states, not values measured on disk.
Result<void> add_caches(const DataPaths& paths, const Offer& offer, const fs::path& source, journal::Entry& entry) {
  std::error_code error;
  const fs::path data_dir = fs::canonical(paths.data_dir, error);
  if (error) return std::unexpected(storage_io_error(error));
  const fs::path component_root = source.parent_path().parent_path();
  // A set, because a component kept under the data folder gives the same downloads path twice, and
  // its caches would be recorded twice.
  std::set<fs::path> folders{data_dir / "downloads", component_root / "downloads"};
  std::vector<journal::File> candidates;
  candidates.push_back({offer.id + "-" + offer.sha256 + ".part", offer.download_bytes, offer.sha256});
  for (const auto& artifact : offer.artifacts)
    candidates.push_back({offer.id + "-" + artifact.sha256 + ".part", artifact.bytes, artifact.sha256});
  for (const auto& folder : folders) {
    for (const auto& candidate : candidates) {
      auto present = is_present(folder / candidate.path);
      if (!present) return std::unexpected(present.error());
      if (*present) entry.caches.emplace_back(folder.string(), candidate);
    }
  }
  return {};
}

Result<journal::Entry> inventory_entry(const DataPaths& paths, const fs::path& root, const Offer& offer,
                                       const fs::path& source, StrayEntry* stray) {
  const std::string key = component_location_key(offer);
  journal::Entry entry{key, source.string(), {}, {}};
  if (auto caches = add_caches(paths, offer, source, entry); !caches) return std::unexpected(caches.error());
  if (auto unlinked = require_unlinked_path(source); !unlinked) return std::unexpected(unlinked.error());
  std::map<std::string, journal::File> expected = journal_files_from_artifacts(offer.artifacts);
  auto manifest = resolve_path_under_root(source, "offer.json");
  if (!manifest) return std::unexpected(manifest.error());
  auto measured = hash_file_sha256(*manifest);
  if (!measured) return std::unexpected(measured.error());
  auto bytes = read_state_bytes(manifest->parent_path(), manifest->filename().string());
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::unexpected(storage_unavailable_error());
  auto parsed = json::read_json<Offer>(**bytes);
  if (!parsed) return std::unexpected(ApiError{"INSTALLED_MANIFEST_CORRUPT", 400});
  if (parsed->id != offer.id || parsed->sha256 != offer.sha256)
    return std::unexpected(ApiError{"COMPONENT_STORAGE_CHANGED", 409});
  // The measured values win should the artifacts already name this path. Without this entry the
  // walk would refuse offer.json as an unmanaged file.
  expected.insert_or_assign("offer.json", journal::File{"offer.json", measured->first, measured->second});
  Walked walked;
  if (auto walk = walk_component(source, source, expected, walked, stray); !walk) return std::unexpected(walk.error());
  // The walk has already refused extra files, so this finds missing ones: with two artifacts and
  // the manifest, three are expected, and a count of two fails.
  if (walked.met < expected.size()) return std::unexpected(ApiError{"INTEGRITY_FAILED", 400});
  for (auto& [path, file] : expected) entry.files.push_back(std::move(file));
  (void)root;
  return entry;
}

}  // namespace

// A failure for one component discards the entries built before it. The stray scan runs first, so
// a foreign entry in the new root is reported before component files are hashed.
Result<std::vector<journal::Entry>> build_move_inventory(const DataPaths& paths, const fs::path& root,
                                                         const std::vector<Offer>& components, StrayEntry* stray) {
  if (auto scanned = scan_new_root(paths, root, components, stray); !scanned) return std::unexpected(scanned.error());
  std::vector<journal::Entry> entries;
  for (const auto& offer : components) {
    auto source = check_location_path(installed_component_dir(paths, offer));
    if (!source) return std::unexpected(source.error());
    const fs::path destination = root / component_location_key(offer);
    if (same_path(*source, destination)) continue;
    auto present = is_present(destination);
    if (!present) return std::unexpected(present.error());
    struct stat info {};
    // lstat also succeeds on a link whose target is gone, so such a link counts as an occupied
    // destination.
    const bool entry_exists = ::lstat(destination.c_str(), &info) == 0;
    if (*present || entry_exists) return refuse_entry(conflict(), stray, destination, destination.parent_path());
    // The new root may not lie in the component's folder, nor the component in its own
    // destination. For a component at /srv/m, a root of /srv/m/new would put the copy inside its
    // source.
    if (starts_with_path(root, *source) || starts_with_path(*source, destination))
      return std::unexpected(invalid_location_error());
    auto entry = inventory_entry(paths, root, offer, *source, stray);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// A sum past 64 bits is reported as a lack of space instead of wrapping round to a small number
// that would seem to fit.
Result<std::uint64_t> inventory_bytes(const std::vector<journal::Entry>& entries) {
  std::uint64_t total = 0;
  for (const auto& entry : entries)
    for (const auto& file : entry.files)
      if (__builtin_add_overflow(total, file.bytes, &total))
        return std::unexpected(ApiError{"COMPONENT_STORAGE_SPACE_REQUIRED", 400});
  return total;
}

Result<json::Object> check_move_space(const DataPaths& paths, const fs::path& root, const std::vector<Offer>& components,
                                      StrayEntry* stray) {
  auto inventory = build_move_inventory(paths, root, components, stray);
  if (!inventory) return std::unexpected(inventory.error());
  auto bytes = inventory_bytes(*inventory);
  if (!bytes) return std::unexpected(bytes.error());
  auto free = platform::volume_free_space(root);
  if (!free) return std::unexpected(map_migration_io_error(free.error()));
  json::Object measures;
  measures["root"] = display_path(root);
  measures["components"] = static_cast<std::uint64_t>(components.size());
  measures["moving_components"] = static_cast<std::uint64_t>(inventory->size());
  measures["bytes"] = *bytes;
  measures["available_bytes"] = *free;
  // Too little space is an answer, not an error, and free space equal to the bytes needed still
  // counts as enough.
  measures["can_move"] = *free >= *bytes;
  return measures;
}

// Compares whole paths, ignoring case. With the data folder at /srv/d, the first loop refuses
// /srv/d/models and /srv/d/Models, but not /srv/d itself.
Result<void> check_location_not_reserved(const DataPaths& paths, const fs::path& root) {
  std::error_code error;
  const fs::path data_dir = fs::canonical(paths.data_dir, error);
  if (error) return std::unexpected(storage_io_error(error));
  for (std::string_view name : {"models", "engines", "downloads", "tls", "updates", "operations", "diagnostics",
                                "firewall-plans"})
    if (platform::paths_equal_ignore_case(root, data_dir / name)) return std::unexpected(invalid_location_error());
  // Held until the return, so no writer that takes the lock exclusively can change the root or the
  // locations during the loops.
  std::shared_lock lock(paths.storage_lock);
  std::vector<fs::path> roots{paths.storage.root};
  for (const auto& [key, location] : paths.storage.locations) roots.emplace_back(location);
  for (const auto& layout_root : roots)
    for (std::string_view name : {"models", "engines", "downloads"})
      if (platform::paths_equal_ignore_case(root, layout_root / name)) return std::unexpected(invalid_location_error());
  return {};
}

}  // namespace tavrin::server

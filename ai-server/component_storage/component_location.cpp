/*
 * Drops one component's location from the layout, changing memory only after the save succeeded,
 * so a failed save leaves the layout in use untouched.
 */
#include "ai-server/component_storage/component_location.hpp"

#include <limits>
#include <mutex>

#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

Result<void> drop_component_location(DataPaths& paths, const Offer& offer) {
  std::unique_lock lock(paths.storage_lock);
  Layout copy = paths.storage;
  if (copy.locations.erase(component_location_key(offer)) == 0) return {};
  // Refused at the largest value, since raising it would wrap to 0.
  if (copy.revision == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(storage_unavailable_error());
  ++copy.revision;
  if (auto saved = save_state_file(paths.data_dir, layout_file_name, copy); !saved) return saved;
  paths.storage = std::move(copy);
  return {};
}

}  // namespace tavrin::server

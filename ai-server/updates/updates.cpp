#include "ai-server/updates/updates.hpp"

#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

Result<std::optional<Pending>> read_pending_update(const std::filesystem::path& data_dir) {
  return load_nullable_state_file<Pending>(data_dir, pending_update_file);
}

}  // namespace tavrin::server

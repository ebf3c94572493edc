#pragma once
// The pending-update record as the rest of the server sees it.
#include <boost/describe/class.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::server {

struct Pending {
  std::string operation;
  std::string transaction;
  bool maintenance = false;
  json::Value drain_started;
};
BOOST_DESCRIBE_STRUCT(Pending, (), (operation, transaction, maintenance, drain_started))

inline constexpr std::string_view pending_update_file = "updates/pending.json";

// No file or the literal null: none.
Result<std::optional<Pending>> read_pending_update(const std::filesystem::path& data_dir);

}  // namespace tavrin::server

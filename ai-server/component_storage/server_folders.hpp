#pragma once
// The server-side folder browser: the folders of this machine a storage root
// may be chosen among, and the creation of one new folder.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/config/management_bodies.hpp"
#include "ai-core/json/json.hpp"
#include "ai-platform/safe_directory.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

// The canonical path of a folder that may be shown or used.
Result<std::filesystem::path> check_browse_path(const AppState& state, std::string_view text);

// {"path","name","can_select","writable"}.
json::Object server_folder_entry(const AppState& state, const std::filesystem::path& canonical);

Result<json::Object> browse_server_folders(const AppState& state, const std::optional<std::string>& path);
Result<json::Object> create_server_folder(const AppState& state, std::string_view parent, std::string_view name);

bool is_valid_folder_name(std::string_view name);
bool is_reserved_device_name(std::string_view upper_stem);
ApiError map_server_folder_io_error(const platform::DirectoryFailure& failure);

boost::asio::awaitable<HttpResponse> server_folders_handler(RouteInput input, component_storage::Browse body);
boost::asio::awaitable<HttpResponse> create_server_folder_handler(RouteInput input, component_storage::Create body);

}  // namespace tavrin::server

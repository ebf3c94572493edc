/*
 * Answers the folder browser's two requests: list the folders at a place on the server, or create
 * one there. Each handler takes a permit, then runs its work on the blocking pool under a time
 * limit, so slow storage does not hold up the coroutine's thread. Paths from a request go through
 * check_browse_path before they are opened, and what follows uses its canonical result. Listing
 * and creating then build their JSON from the same kind of folder entry.
 */
#include "ai-server/component_storage/server_folders.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "ai-core/unicode.hpp"
#include "ai-platform/volumes.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/component_storage/move_inventory.hpp"
#include "ai-server/component_storage/server_folder_limits.hpp"
#include "ai-server/component_storage/storage_plan.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::size_t path_text_limit = 4096;
constexpr std::size_t entries_examined_limit = 4096;
constexpr std::size_t folders_listed_limit = 512;
constexpr std::size_t name_unit_limit = 256;

ApiError folder_error(std::string code, std::uint16_t status) { return {std::move(code), status}; }

// Below U+0020, U+007F, and U+0080 to U+009F.
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F are encoded as C2 followed by 80 to 9F. The lead byte has to be looked at,
    // since the same second byte is ordinary elsewhere: "À" is C3 80.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Counts lead bytes and skips continuation bytes. A four-byte character needs a surrogate pair, so
// "aé" followed by U+1F600 is seven bytes but 1 + 1 + 2 = 4 units.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;
    units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

bool is_network_file_system(const fs::path& canonical) {
  const auto type = platform::volume_info(canonical).file_system;
  if (!type) return false;
  for (std::string_view network : {"nfs", "nfs4", "cifs", "smb3", "9p", "ceph", "afs"})
    if (*type == network) return true;
  return false;
}

ApiError map_errno(std::error_code error) { return map_server_folder_io_error({error, {}}); }

json::Object volume_of(const fs::path& canonical) {
  const platform::VolumeInfo info = platform::volume_info(canonical);
  json::Object volume;
  volume["display_name"] = json::text_or_null(info.display);
  volume["label"] = json::text_or_null(info.label);
  volume["mount_path"] = json::text_or_null(info.mount);
  return volume;
}

std::string name_key(const json::Object& entry) {
  const auto* name = entry.if_contains("name");
  if (name == nullptr || !name->is_string()) return {};
  const std::string_view text = name->get_string();
  return unicode_lower(text).value_or(std::string(text));
}

struct Listing {
  json::Array folders;
  bool truncated = false;
};

// Returns the direct subfolders that pass check_browse_path. A failure to open the folder is an
// error, but a later one keeps what was found and marks it truncated.
Result<Listing> list_sub_folders(const AppState& state, const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(map_errno({errno, std::generic_category()}));
  Listing listing;
  std::vector<json::Object> found;
  std::size_t examined = 0;
  while (true) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) listing.truncated = true;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Tested before the entry is counted, so a folder of exactly 4096 files is complete and a
    // 4097th entry marks it truncated. After 512 listed folders, a further entry of any kind does
    // the same.
    if (examined >= entries_examined_limit || found.size() >= folders_listed_limit) {
      listing.truncated = true;
      break;
    }
    ++examined;
    const fs::path child = folder / name;
    struct stat info {};
    if (::lstat(child.c_str(), &info) != 0) {
      listing.truncated = true;
      continue;
    }
    if (!S_ISDIR(info.st_mode)) continue;
    // A folder that fails the check is left out without marking the list truncated.
    auto checked = check_browse_path(state, display_path(child));
    if (!checked) continue;
    found.push_back(server_folder_entry(state, *checked));
  }
  ::closedir(dir);
  // Sorting comes after the limits, so a truncated list holds the first folders read, not the
  // first by name. Being stable, it leaves names that differ only in case in the order read.
  std::stable_sort(found.begin(), found.end(),
                   [](const json::Object& a, const json::Object& b) { return name_key(a) < name_key(b); });
  for (auto& entry : found) listing.folders.push_back(std::move(entry));
  return listing;
}

}  // namespace

// A reason, when given, decides alone and the error code is not looked at; errors without a case
// of their own become unavailable.
ApiError map_server_folder_io_error(const platform::DirectoryFailure& failure) {
  if (!failure.reason.empty()) return folder_error("SERVER_FOLDER_UNAVAILABLE", 400);
  if (failure.error == std::errc::no_such_file_or_directory || failure.error == std::errc::not_a_directory)
    return folder_error("SERVER_FOLDER_CHANGED", 409);
  if (failure.error == std::errc::permission_denied || failure.error == std::errc::operation_not_permitted)
    return folder_error("SERVER_FOLDER_PERMISSION_DENIED", 400);
  if (failure.error == std::errc::file_exists) return folder_error("SERVER_FOLDER_EXISTS", 409);
  return folder_error("SERVER_FOLDER_UNAVAILABLE", 400);
}

// Checks the text before touching the disk and returns the canonical path. The link check must
// precede realpath, which resolves links and would leave none to find. The mount and reserved
// tests come last because they work on the canonical path.
Result<fs::path> check_browse_path(const AppState& state, std::string_view text) {
  if (text.size() > path_text_limit || holds_control_character(text) || !json::is_valid_utf8(text))
    return std::unexpected(invalid_location_error());
  const fs::path path(text);
  if (!path.is_absolute()) return std::unexpected(invalid_location_error());
  if (auto unlinked = require_unlinked_path(path); !unlinked) return std::unexpected(unlinked.error());
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(map_errno({errno, std::generic_category()}));
  const fs::path canonical(resolved);
  std::free(resolved);
  if (is_network_file_system(canonical)) return std::unexpected(folder_error("SERVER_FOLDER_MOUNT_REQUIRED", 400));
  if (auto allowed = check_location_not_reserved(*state.paths, canonical); !allowed)
    return std::unexpected(allowed.error());
  return canonical;
}

// The file system root has no last component, so its path doubles as its name, and it can be
// browsed but not selected. Writability is not tested, hence "unknown".
json::Object server_folder_entry(const AppState& state, const fs::path& canonical) {
  json::Object entry;
  const bool bare_root = !has_parent_folder(canonical);
  entry["path"] = display_path(canonical);
  entry["name"] = bare_root ? display_path(canonical) : utf8_lossy(canonical.filename().native());
  entry["can_select"] = !bare_root && check_location_not_reserved(*state.paths, canonical).has_value();
  entry["writable"] = "unknown";
  return entry;
}

Result<json::Object> browse_server_folders(const AppState& state, const std::optional<std::string>& path) {
  json::Object answer;
  answer["server"] = state.settings().name;
  answer["platform"] = "linux";
  json::Array roots;
  if (auto root = check_browse_path(state, "/")) {
    json::Object entry = server_folder_entry(state, *root);
    entry["volume"] = volume_of(*root);
    roots.push_back(std::move(entry));
  }
  answer["roots"] = std::move(roots);
  answer["roots_truncated"] = false;
  if (!path || path->empty()) {
    answer["current"] = nullptr;
    answer["parent"] = nullptr;
    answer["ancestors"] = json::Array();
    answer["folders"] = json::Array();
    answer["truncated"] = false;
  } else {
    auto folder = check_browse_path(state, *path);
    if (!folder) return std::unexpected(folder.error());
    auto listing = list_sub_folders(state, *folder);
    if (!listing) return std::unexpected(listing.error());
    answer["current"] = server_folder_entry(state, *folder);
    // Stays null at the root, and also when the parent fails the check, so the client is not
    // offered a way up that would be refused.
    json::Value parent;
    if (has_parent_folder(*folder))
      if (auto checked = check_browse_path(state, display_path(folder->parent_path()))) parent = display_path(*checked);
    answer["parent"] = std::move(parent);
    json::Array ancestors;
    // Rebuilds the path part by part: /srv/data yields "/", "/srv" and "/srv/data", so the current
    // folder is the last ancestor. Reserved folders are skipped.
    fs::path walk;
    for (const auto& part : *folder) {
      walk /= part;
      if (check_location_not_reserved(*state.paths, walk)) ancestors.push_back(server_folder_entry(state, walk));
    }
    answer["ancestors"] = std::move(ancestors);
    answer["folders"] = std::move(listing->folders);
    answer["truncated"] = listing->truncated;
  }
  answer["read_only"] = true;
  answer["write_check"] = "on_create_or_storage_apply";
  return answer;
}

Result<json::Object> create_server_folder(const AppState& state, std::string_view parent_text, std::string_view name) {
  auto parent = check_browse_path(state, parent_text);
  if (!parent) return std::unexpected(parent.error());
  struct stat info {};
  // realpath accepts a plain file as well, so the check above does not prove that the parent is a
  // folder.
  if (::lstat(parent->c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return std::unexpected(folder_error("SERVER_FOLDER_CHANGED", 409));
  const fs::path created = *parent / std::string(name);
  if (auto allowed = check_location_not_reserved(*state.paths, created); !allowed)
    return std::unexpected(allowed.error());
  {
    auto held = platform::open_safe_directory(*parent);
    if (!held) return std::unexpected(map_server_folder_io_error(held.error()));
    if (auto made = platform::create_safe_subdirectory(*held, name); !made)
      return std::unexpected(map_server_folder_io_error(made.error()));
  }
  // Runs after the folder exists: an error from here does not mean that nothing was created.
  auto checked = check_browse_path(state, display_path(created));
  if (!checked) return std::unexpected(checked.error());
  json::Object answer;
  answer["created"] = server_folder_entry(state, *checked);
  answer["storage_changed"] = false;
  return answer;
}

// Expects an upper-case stem. "COM1" is reserved, "COM10" and "COM0" are not. The superscripts ¹,
// ² and ³ take two bytes each in UTF-8, so the one-byte test cannot cover them.
bool is_reserved_device_name(std::string_view stem) {
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  const std::string_view digit = stem.substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// The rules include the characters and device names that Windows reserves. The blank test comes
// first because back() needs a non-empty name; the UTF-16 limit lets 255 units through.
bool is_valid_folder_name(std::string_view name) {
  if (trim_unicode_whitespace(name).empty()) return false;
  if (utf16_units(name) >= name_unit_limit) return false;
  if (holds_control_character(name) || name.find_first_of("/\\") != std::string_view::npos) return false;
  if (name == "." || name == "..") return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  if (name.find_first_of("<>\"*:?|") != std::string_view::npos) return false;
  // The device name is what stands before the first dot, in any case: "con.tar.gz" gives "CON" and
  // is refused.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
  return !is_reserved_device_name(stem);
}

asio::awaitable<HttpResponse> server_folders_handler(RouteInput input, component_storage::Browse body) {
  auto permit = FolderPermit::try_take();
  if (!permit) co_return api_error_response(folder_error("SERVER_FOLDER_BUSY", 409));
  // The work owns its path text, because after a time-out it goes on running when this coroutine
  // has ended.
  auto work = [state = input.state, path = std::move(body.path)] { return browse_server_folders(state, path); };
  auto outcome = co_await run_limited(std::move(work), std::move(*permit), std::chrono::seconds(5));
  if (!outcome) co_return api_error_response(folder_error("SERVER_FOLDER_TIMEOUT", 503));
  if (!*outcome) co_return api_error_response(outcome->error());
  co_return json_response(200, json::write_compact(**outcome));
}

asio::awaitable<HttpResponse> create_server_folder_handler(RouteInput input, component_storage::Create body) {
  // The busy and name checks come before the permit, so a request they refuse takes no slot.
  if (storage_is_busy(input.state)) co_return api_error_response(ApiError{"COMPONENT_STORAGE_BUSY", 409});
  if (!is_valid_folder_name(body.name)) co_return api_error_response(folder_error("SERVER_FOLDER_NAME_INVALID", 400));
  auto permit = FolderPermit::try_take();
  if (!permit) co_return api_error_response(folder_error("SERVER_FOLDER_BUSY", 409));
  auto work = [state = input.state, parent = std::move(body.parent), name = std::move(body.name)] {
    return create_server_folder(state, parent, name);
  };
  auto outcome = co_await run_limited(std::move(work), std::move(*permit), std::chrono::seconds(10));
  // The time-out does not stop the work, so the folder may still appear; the code asks for
  // verification instead of reporting a failure.
  if (!outcome) co_return api_error_response(folder_error("SERVER_FOLDER_CREATION_TO_VERIFY", 503));
  if (!*outcome) co_return api_error_response(outcome->error());
  co_return json_response(200, json::write_compact(**outcome));
}

}  // namespace tavrin::server

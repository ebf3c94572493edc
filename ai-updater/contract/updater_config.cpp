/*
 * Loads and stores the updater's configuration. Loading checks the storage root and the file's
 * permissions first, then opens the file relative to the checked folder and decodes a bounded part
 * of it, so content is judged only after storage has passed. Every refusal is a code text.
 */
#include "ai-updater/contract/updater_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ai-platform/data_paths.hpp"
#include "ai-platform/plain_file.hpp"
#include "ai-platform/safe_directory.hpp"
#include "ai-platform/updater_storage.hpp"

namespace tavrin::updater {

namespace {

constexpr std::string_view invalid = "UPDATE_CONFIG_INVALID";

std::unexpected<std::string> refuse(std::string_view code) { return std::unexpected(std::string(code)); }

}  // namespace

std::expected<Config, std::string> parse_config_json(const platform::UniqueFd& file) {
  const auto bytes = platform::read_at_most(file, config_read_limit);
  if (!bytes || !json::is_valid_utf8(*bytes)) return refuse(invalid);
  json::ReadOptions options;
  // Without this option a second `server_uid` would not be refused for being a repeat.
  options.refuse_duplicate_keys = true;
  // An object only: the record reader would also take the array form.
  const std::size_t start = bytes->find_first_not_of(" \t\r\n");
  if (start == std::string::npos || (*bytes)[start] != '{') return refuse(invalid);
  auto config = json::read_json<Config>(*bytes, options);
  if (!config) return refuse(invalid);
  return *config;
}

std::expected<Config, std::string> load_config() {
  const std::filesystem::path root = platform::storage_root();
  if (auto safe = platform::verify_storage_acl(root); !safe) return std::unexpected(safe.error());
  auto folder = platform::open_safe_directory(root);
  if (!folder) return refuse("UPDATE_STORAGE_UNSAFE");
  if (auto safe = platform::verify_storage_acl(root / "config.json"); !safe) return std::unexpected(safe.error());
  // Opening through the folder's descriptor ties the file to the folder just checked, even if the
  // path is renamed meanwhile. `O_NOFOLLOW` makes the open fail on a link.
  platform::UniqueFd file(::openat(folder->fd(), "config.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  // A link count other than 1 means the same file has another name elsewhere.
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)
    return refuse(invalid);
  return parse_config_json(file);
}

std::expected<void, std::string> write_config_json(const std::filesystem::path& file, const Config& config) {
  const std::string text = json::to_compact(config);
  if (!platform::write_file_atomically(file, text)) return refuse("UPDATE_JOURNAL_FAILED");
  // Runs after the replacement, because that puts a new file under this name.
  return platform::protect_storage_file(file);
}

}  // namespace tavrin::updater

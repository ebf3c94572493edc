#pragma once
// `config.json` in the updater's storage root: where the server program and
// its data live, written once at installation and read by every updater
// operation and by the server's firewall commands.
#include <boost/describe/class.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ai-core/json/record.hpp"
#include "ai-platform/process_launcher.hpp"

namespace tavrin::updater {

inline constexpr std::size_t config_read_limit = 32'768;

struct Config {
  std::string server_executable;
  std::string data_directory;
  std::uint32_t server_uid = 0;
  std::uint32_t server_gid = 0;

  static constexpr std::string_view record_name = "Config";
  friend bool operator==(const Config&, const Config&) = default;
};
BOOST_DESCRIBE_STRUCT(Config, (), (server_executable, data_directory, server_uid, server_gid))

// From an open file, no more than the first 32,768 bytes: one object, keys
// in any order, each once, all four, nothing else; only whitespace after it.
std::expected<Config, std::string> parse_config_json(const platform::UniqueFd& file);

// The checked and decoded `config.json` of the storage root:
// UPDATER_NOT_INSTALLED, UPDATE_STORAGE_UNSAFE or UPDATE_CONFIG_INVALID.
std::expected<Config, std::string> load_config();

// Compact, atomically replaced, then root's with mode 0600:
// UPDATE_JOURNAL_FAILED or UPDATE_STORAGE_UNSAFE.
std::expected<void, std::string> write_config_json(const std::filesystem::path& file, const Config& config);

}  // namespace tavrin::updater

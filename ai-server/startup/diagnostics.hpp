#pragma once
// The optional diagnostic log: one compact JSON line per event in
// diagnostics/server.jsonl, rotated at 5 MiB keeping two older files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tavrin::server {

struct AppState;

inline constexpr std::uint64_t diagnostic_rotate_bytes = 5'242'880;

// Never fails towards the caller; a failure writes DIAGNOSTIC_WRITE_FAILED on
// standard error. `output`, an engine's own lines or a storage fault's file
// and error, is a member of its own after `code`, only where given.
void write_diagnostic_event(const AppState& state, std::string_view event, std::optional<std::string_view> model = {},
                            std::optional<std::string_view> engine = {}, std::optional<std::string_view> code = {},
                            std::optional<std::string_view> output = {});

// The same, once the setting has been read: writes into `data_dir`.
void append_diagnostic_event(const std::filesystem::path& data_dir, std::uint64_t timestamp, std::string_view event,
                             std::optional<std::string_view> model, std::optional<std::string_view> engine,
                             std::optional<std::string_view> code, std::optional<std::string_view> output = {});

}  // namespace tavrin::server

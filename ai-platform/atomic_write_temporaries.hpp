#pragma once
// The temporary files of write_file_atomically (data_paths.hpp), as a start
// finds them after a write was cut short.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tavrin::platform {

// Whether a file name is one that write_file_atomically gives its temporary
// files (".tmp" and six letters or digits).
bool is_atomic_write_temporary(std::string_view name);

// Removes from this one folder (not below it) the plain files named as
// write_file_atomically's temporary files: what an interrupted write left
// behind. Only for a folder no write is using at the time. Returns how many
// went; a missing folder has none.
std::expected<std::size_t, std::error_code> remove_atomic_write_temporaries(const std::filesystem::path& folder);

}  // namespace tavrin::platform

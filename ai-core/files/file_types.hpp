#pragma once
// The accepted input file types: the table the file policy lists and the
// upload rule of the file store uses.
#include <boost/describe.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/json/record.hpp"

namespace tavrin {

struct FileType {
  std::string category;
  std::vector<std::string> extensions;  // lower case, without the dot
  std::string mime_type;
};
BOOST_DESCRIBE_STRUCT(FileType, (), (category, extensions, mime_type))

// The eight rows, in the order every listing uses.
std::span<const FileType> input_file_types();

// One {category, extensions, mime_type} object per row, in table order.
json::Array file_type_entries_value(std::span<const FileType> table);

inline constexpr std::uint64_t file_byte_limit = 4'194'304;

// The media type of the name's table row: 1 to 255 bytes of UTF-8 without
// control characters, "/", ":" or "\\", and an extension the table lists
// (ASCII case ignored). INVALID_FILENAME or UNSUPPORTED_FILE_TYPE (400).
Result<std::string_view> classify_filename(std::string_view name);

// A declared media type (of a data URL or an uploaded part) held against the
// file name: the name's own type or an accepted alternative, with no
// parameter but the UTF-8 charset.
Result<void> check_upload_type(std::string_view filename, std::string_view declared);

// The bytes as UTF-8 text without NUL, a leading byte-order mark left out:
// FILE_SIZE_LIMIT (413) past 4 MiB, INVALID_FILE_ENCODING (400).
Result<std::string_view> decode_text_content(std::string_view bytes);

}  // namespace tavrin

#pragma once
// The accepted input file types: the table the file policy lists and the
// upload rule of the file store uses.
#include <boost/describe.hpp>

#include <span>
#include <string>
#include <vector>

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

}  // namespace tavrin

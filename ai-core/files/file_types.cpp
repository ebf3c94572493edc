#include "ai-core/files/file_types.hpp"

namespace tavrin {

std::span<const FileType> input_file_types() {
  static const std::vector<FileType> table{
      {"text", {"txt", "text"}, "text/plain"},
      {"markdown", {"md", "markdown"}, "text/markdown"},
      {"csv", {"csv"}, "text/csv"},
      {"tsv", {"tsv"}, "text/tab-separated-values"},
      {"json", {"json"}, "application/json"},
      {"xml", {"xml"}, "application/xml"},
      {"html", {"html", "htm"}, "text/html"},
      {"code",
       {"c",  "h",  "cc", "hh",  "cpp", "hpp", "cxx", "cs",  "css", "go",    "java", "js", "jsx", "mjs",  "ts", "tsx",
        "py", "rs", "rb", "php", "sql", "sh",  "ps1", "swift", "kt", "kts", "lua",  "r",  "yaml", "yml", "toml"},
       "text/plain"},
  };
  return table;
}

json::Array file_type_entries_value(std::span<const FileType> table) {
  json::Array entries;
  entries.reserve(table.size());
  for (const auto& row : table) entries.push_back(json::to_value(row));
  return entries;
}

}  // namespace tavrin

/*
 * Decides which uploads count as text files and turns their bytes into text. One static table
 * drives both the published listing and the checks: classify_filename looks a name's extension up
 * in it, and check_upload_type holds a declared media type against that answer.
 * decode_text_content looks at the content alone, so name and content each need their own call.
 */
#include "ai-core/files/file_types.hpp"

#include <algorithm>

#include "ai-core/json/json.hpp"
#include "ai-core/text.hpp"
#include "ai-core/unicode.hpp"

namespace tavrin {

// Built on the first call and not changed after, so spans and views into its strings stay valid
// until static objects are destroyed.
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

namespace tavrin {

namespace {

ApiError invalid_filename() { return api_error_bad_request("INVALID_FILENAME"); }
ApiError unsupported_type() { return api_error_bad_request("UNSUPPORTED_FILE_TYPE"); }

bool forbidden_in_name(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == ':' || c == '\\'; }

// Types a declared media type may name besides the file's own.
bool accepted_alternative(std::string_view expected, std::string_view media) {
  // These two generic types pass for every row: notes.md declared as application/octet-stream is
  // accepted.
  if (media == "text/plain" || media == "application/octet-stream") return true;
  static constexpr std::string_view plain_alternatives[] = {
      "text/x-c",         "text/x-c++",          "text/x-rust",          "text/x-python",
      "text/javascript",  "text/typescript",     "application/javascript", "application/typescript",
      "text/x-java-source", "application/x-powershell", "text/yaml",     "application/yaml",
      "application/toml", "text/x-shellscript"};
  // Plain text and source code share text/plain, so the two can't be told apart here: notes.txt
  // declared as text/x-python passes.
  if (expected == "text/plain")
    return std::find(std::begin(plain_alternatives), std::end(plain_alternatives), media) != std::end(plain_alternatives);
  if (expected == "text/tab-separated-values") return media == "text/tsv";
  if (expected == "application/xml") return media == "text/xml";
  return false;
}

bool is_utf8_charset(std::string_view parameter) {
  return parameter == "charset=utf-8" || parameter == "charset=\"utf-8\"";
}

}  // namespace

Result<std::string_view> classify_filename(std::string_view name) {
  if (name.empty() || name.size() > 255) return std::unexpected(invalid_filename());
  // The loop has no increment of its own: next_code_point moves pos past each character and yields
  // nothing on broken UTF-8.
  for (std::size_t pos = 0; pos < name.size();) {
    const auto c = next_code_point(name, pos);
    if (!c || forbidden_in_name(*c)) return std::unexpected(invalid_filename());
  }
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::unexpected(unsupported_type());
  // The last dot counts: a.tar.md gives md, and a name ending in a dot gives an empty extension,
  // which no row lists.
  const std::string extension = ascii_lower(name.substr(dot + 1));
  // The result views the static table, not the name, so it outlives the caller's string.
  for (const auto& row : input_file_types())
    for (const auto& known : row.extensions)
      if (known == extension) return std::string_view(row.mime_type);
  return std::unexpected(unsupported_type());
}

Result<void> check_upload_type(std::string_view filename, std::string_view declared) {
  auto expected = classify_filename(filename);
  if (!expected) return std::unexpected(expected.error());
  // Lower-cased once so that type and charset match in any ASCII case. The string must stay alive
  // here, since text, media and rest view it.
  const std::string lowered = ascii_lower(declared);
  const std::string_view text = lowered;
  const auto semicolon = text.find(';');
  const std::string_view media = trim_unicode_whitespace(text.substr(0, semicolon));
  if (media.empty() || (media != *expected && !accepted_alternative(*expected, media)))
    return std::unexpected(unsupported_type());
  if (semicolon == std::string_view::npos) return {};
  std::string_view rest = text.substr(semicolon + 1);
  // Every parameter must be the UTF-8 charset; a trailing semicolon leaves an empty one, which is
  // refused.
  while (true) {
    const auto next = rest.find(';');
    if (!is_utf8_charset(trim_unicode_whitespace(rest.substr(0, next))))
      return std::unexpected(api_error_bad_request("UNSUPPORTED_FILE_ENCODING"));
    if (next == std::string_view::npos) return {};
    rest.remove_prefix(next + 1);
  }
}

Result<std::string_view> decode_text_content(std::string_view bytes) {
  if (bytes.size() > file_byte_limit) return std::unexpected(api_error_with_status(413, "FILE_SIZE_LIMIT"));
  if (!json::is_valid_utf8(bytes) || bytes.find('\0') != std::string_view::npos)
    return std::unexpected(api_error_bad_request("INVALID_FILE_ENCODING"));
  // The result views the caller's bytes. One mark is dropped; a second would stay in the text.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return bytes;
}

}  // namespace tavrin

/*
 * Turns layout and journal records into JSON text and back; reading hands the bytes straight to
 * the JSON reader, while both file writers pass their indented text through one UTF-8 check before
 * returning it.
 */
#include "ai-core/component_storage/storage_records.hpp"

namespace tavrin {

namespace {

Result<std::string> utf8_text(std::string text) {
  if (!json::is_valid_utf8(text)) return std::unexpected(storage_unavailable_error());
  return text;
}

}  // namespace

std::expected<Layout, json::DecodeFault> read_layout(std::string_view bytes) { return json::read_json<Layout>(bytes); }

std::expected<Journal, json::DecodeFault> read_journal(std::string_view bytes) {
  return json::read_json<Journal>(bytes);
}

json::Value layout_to_json_value(const Layout& layout) { return json::to_value(layout); }

Result<std::string> layout_file_text(const Layout& layout) { return utf8_text(json::to_pretty(layout)); }

Result<std::string> journal_file_text(const Journal& journal) { return utf8_text(json::to_pretty(journal)); }

std::map<std::string, journal::File> journal_files_from_artifacts(const std::vector<Artifact>& artifacts) {
  std::map<std::string, journal::File> files;
  // Where two artifacts share a path, the later one replaces the earlier, so the map can be
  // smaller than the list.
  for (const auto& artifact : artifacts)
    files.insert_or_assign(artifact.path, journal::File{artifact.path, artifact.bytes, artifact.sha256});
  return files;
}

}  // namespace tavrin

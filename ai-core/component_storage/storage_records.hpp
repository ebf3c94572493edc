#pragma once
// Component-storage records: which root holds which component
// (`component-storage.json`), and the journal written ahead of a move
// (`component-migration.json`). Paths are held as UTF-8 text.
#include <boost/describe.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/json/record.hpp"

namespace tavrin {

struct Layout {
  std::uint64_t revision = 0;
  std::string root;
  // Location key ("models/<id>" or "engines/<id>") to the root that holds it.
  std::map<std::string, std::string> locations;
  // The id of the migration whose switch wrote this layout.
  std::optional<std::string> transaction;

  static constexpr std::array<std::string_view, 2> defaulted_members{"locations", "transaction"};
  friend bool operator==(const Layout&, const Layout&) = default;
};
BOOST_DESCRIBE_STRUCT(Layout, (), (revision, root, locations, transaction))

namespace journal {

// A file a component's folder must hold, or a download file of it.
struct File {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;

  static constexpr bool skip_unknown_members = true;
  friend bool operator==(const File&, const File&) = default;
};
BOOST_DESCRIBE_STRUCT(File, (), (path, bytes, sha256))

// One component that moves.
struct Entry {
  std::string key;
  std::string source;
  std::vector<File> files;  // in ascending byte order of `path`
  // (downloads folder, download file found in it)
  std::vector<std::pair<std::string, File>> caches;

  static constexpr bool skip_unknown_members = true;
  friend bool operator==(const Entry&, const Entry&) = default;
};
BOOST_DESCRIBE_STRUCT(Entry, (), (key, source, files, caches))

}  // namespace journal

struct Journal {
  std::string id;
  Layout previous;
  Layout next;
  std::vector<journal::Entry> entries;

  static constexpr bool skip_unknown_members = true;
  friend bool operator==(const Journal&, const Journal&) = default;
};
BOOST_DESCRIBE_STRUCT(Journal, (), (id, previous, next, entries))

std::expected<Layout, json::DecodeFault> read_layout(std::string_view bytes);
std::expected<Journal, json::DecodeFault> read_journal(std::string_view bytes);

// The layout as embedded in larger documents (plan tokens hash its compact
// text, so the key order is part of them).
json::Value layout_to_json_value(const Layout& layout);

// The indented texts of the two files. A text that is not UTF-8 (a path
// taken from the file system as bytes) cannot be written: STORAGE_UNAVAILABLE.
Result<std::string> layout_file_text(const Layout& layout);
Result<std::string> journal_file_text(const Journal& journal);

// An offer's artifacts as the manifest a migration compares a folder with,
// keyed by path; the permission mode is not carried over.
std::map<std::string, journal::File> journal_files_from_artifacts(const std::vector<Artifact>& artifacts);

}  // namespace tavrin

/*
 * Serves lookups in a table of embedded files by binary search, which holds only because the one
 * way to get an EmbeddedFiles is through the order check in index.
 */
#include "ai-platform/embedded_files.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tavrin::platform {

std::expected<EmbeddedFiles, std::string> EmbeddedFiles::index(std::span<const EmbeddedFile> entries) {
  // Looks for the first pair of neighbours that does not strictly increase, so equal paths count
  // too: for "a", "c", "b" it stops at "c" and the error names "b".
  const auto disorder = std::ranges::adjacent_find(
      entries, [](const EmbeddedFile& a, const EmbeddedFile& b) { return !(a.path < b.path); });
  if (disorder != entries.end()) {
    const auto& next = *std::next(disorder);
    if (disorder->path == next.path) return std::unexpected("embedded file listed twice: " + std::string(next.path));
    return std::unexpected("embedded file out of order: " + std::string(next.path));
  }
  return EmbeddedFiles(entries);
}

EmbeddedFiles EmbeddedFiles::index_or_abort(std::span<const EmbeddedFile> entries, std::string_view name) {
  auto files = index(entries);
  if (!files) {
    // A string_view need not end in a zero byte, hence the explicit length.
    std::fprintf(stderr, "embedded files \"%.*s\": %s\n", static_cast<int>(name.size()), name.data(),
                 files.error().c_str());
    std::abort();
  }
  return *files;
}

const EmbeddedFile* EmbeddedFiles::find(std::string_view path) const {
  const auto found = std::ranges::lower_bound(files_, path, {}, &EmbeddedFile::path);
  if (found == files_.end() || found->path != path) return nullptr;
  return &*found;
}

}  // namespace tavrin::platform

#pragma once
// Files built into the program (scripts/embed-files.mjs, tavrin_embed_files in
// cmake/): their bytes as they are, in the program's read-only data, and found
// by their relative path. Nothing is unpacked or copied at start; the kernel
// pages a file in when it is first read.
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::platform {

// One file as the build stored it.
struct EmbeddedFile {
  std::string_view path;           // relative to the folder, "/" between components
  std::string_view content_type;   // chosen by the build from the name's suffix
  std::string_view sha256_base64;  // of the bytes, as a CSP 'sha256-…' source wants it
  std::string_view bytes;
};

class EmbeddedFiles {
 public:
  // The table as the build wrote it. Fails, naming the path, when the
  // entries are not in strictly increasing order of path (one listed twice,
  // or out of order): a lookup could then miss a file.
  static std::expected<EmbeddedFiles, std::string> index(std::span<const EmbeddedFile> entries);
  // For the generated units: a damaged table is a broken build, not a condition to serve around.
  static EmbeddedFiles index_or_abort(std::span<const EmbeddedFile> entries, std::string_view name);

  // The file whose path is exactly `path`; nullptr when there is none.
  const EmbeddedFile* find(std::string_view path) const;
  // All files, ordered by path.
  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  explicit EmbeddedFiles(std::span<const EmbeddedFile> files) : files_(files) {}
  std::span<const EmbeddedFile> files_;
};

}  // namespace tavrin::platform

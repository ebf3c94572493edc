#pragma once
// Files built into the program (scripts/embed-files.mjs, tavrin_embed_files in
// cmake/): brotli-compressed in the binary, decompressed once into memory that
// is then made read-only, and found by their relative path.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform {

// One file as the build stored it.
struct EmbeddedFileEntry {
  std::string_view path;           // relative to the folder, "/" between components
  std::string_view content_type;   // chosen by the build from the name's suffix
  std::string_view sha256_base64;  // of the uncompressed bytes, as a CSP 'sha256-…' source wants it
  std::size_t size = 0;            // uncompressed
  std::string_view compressed;     // brotli
};

// One file ready to serve: views into the decompressed, read-only bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view content_type;
  std::string_view sha256_base64;
  std::string_view bytes;
};

class EmbeddedFiles {
 public:
  // Every entry decompressed into one read-only mapping. Fails, naming the
  // path, when an entry does not decompress to exactly its size.
  static std::expected<EmbeddedFiles, std::string> decompress(std::span<const EmbeddedFileEntry> entries);
  // For the generated units: a damaged table is a broken build, not a condition to serve around.
  static EmbeddedFiles decompress_or_abort(std::span<const EmbeddedFileEntry> entries, std::string_view name);

  EmbeddedFiles(EmbeddedFiles&& other) noexcept;
  EmbeddedFiles& operator=(EmbeddedFiles&& other) noexcept;
  EmbeddedFiles(const EmbeddedFiles&) = delete;
  EmbeddedFiles& operator=(const EmbeddedFiles&) = delete;
  ~EmbeddedFiles();

  // The file whose path is exactly `path`; nullptr when there is none.
  const EmbeddedFile* find(std::string_view path) const;
  // All files, ordered by path.
  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  EmbeddedFiles() = default;
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  std::vector<EmbeddedFile> files_;
};

}  // namespace tavrin::platform

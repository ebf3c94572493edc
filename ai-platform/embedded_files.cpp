#include "ai-platform/embedded_files.hpp"

#include <brotli/decode.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tavrin::platform {

namespace {

std::size_t page_rounded(std::size_t size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

std::expected<EmbeddedFiles, std::string> EmbeddedFiles::decompress(std::span<const EmbeddedFileEntry> entries) {
  std::size_t total = 0;
  for (const auto& entry : entries) total += entry.size;
  EmbeddedFiles out;
  char* base = nullptr;
  if (total > 0) {
    out.mapping_size_ = page_rounded(total);
    void* mapping = ::mmap(nullptr, out.mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return std::unexpected("no memory for the embedded files");
    out.mapping_ = mapping;
    base = static_cast<char*>(mapping);
  }
  std::size_t offset = 0;
  out.files_.reserve(entries.size());
  for (const auto& entry : entries) {
    char* target = base + offset;
    std::size_t decoded = entry.size;
    // An empty file is still a valid brotli stream; decode it to check that.
    std::uint8_t scratch = 0;
    auto* destination = entry.size ? reinterpret_cast<std::uint8_t*>(target) : &scratch;
    const auto result = BrotliDecoderDecompress(entry.compressed.size(),
                                                reinterpret_cast<const std::uint8_t*>(entry.compressed.data()),
                                                &decoded, destination);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size)
      return std::unexpected("embedded file does not decompress to its size: " + std::string(entry.path));
    out.files_.push_back({entry.path, entry.content_type, entry.sha256_base64, std::string_view(target, entry.size)});
    offset += entry.size;
  }
  if (out.mapping_ && ::mprotect(out.mapping_, out.mapping_size_, PROT_READ) != 0)
    return std::unexpected("the embedded files could not be made read-only");
  std::ranges::sort(out.files_, {}, &EmbeddedFile::path);
  const auto repeated = std::ranges::adjacent_find(out.files_, {}, &EmbeddedFile::path);
  if (repeated != out.files_.end()) return std::unexpected("embedded file listed twice: " + std::string(repeated->path));
  return out;
}

EmbeddedFiles EmbeddedFiles::decompress_or_abort(std::span<const EmbeddedFileEntry> entries, std::string_view name) {
  auto files = decompress(entries);
  if (!files) {
    std::fprintf(stderr, "embedded files \"%.*s\": %s\n", static_cast<int>(name.size()), name.data(),
                 files.error().c_str());
    std::abort();
  }
  return std::move(*files);
}

EmbeddedFiles::EmbeddedFiles(EmbeddedFiles&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_size_(std::exchange(other.mapping_size_, 0)),
      files_(std::move(other.files_)) {}

EmbeddedFiles& EmbeddedFiles::operator=(EmbeddedFiles&& other) noexcept {
  if (this != &other) {
    if (mapping_) ::munmap(mapping_, mapping_size_);
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapping_size_ = std::exchange(other.mapping_size_, 0);
    files_ = std::move(other.files_);
  }
  return *this;
}

EmbeddedFiles::~EmbeddedFiles() {
  if (mapping_) ::munmap(mapping_, mapping_size_);
}

const EmbeddedFile* EmbeddedFiles::find(std::string_view path) const {
  const auto found = std::ranges::lower_bound(files_, path, {}, &EmbeddedFile::path);
  if (found == files_.end() || found->path != path) return nullptr;
  return &*found;
}

}  // namespace tavrin::platform

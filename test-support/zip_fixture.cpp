/*
 * Builds ZIP and gzip data wholly in memory and can damage a finished archive on purpose.
 * `make_zip` lets libzip write into a growable buffer source, then reads the bytes back from that
 * source. Corrupting an entry works on those bytes, and needs the entry stored uncompressed so
 * that its content can be found. Failures are thrown as `std::runtime_error`.
 */
#include "test-support/zip_fixture.hpp"

#include <zip.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>

namespace tavrin::test_support {

// The mode goes in the upper 16 bits of the attributes: 0100755 is 0x81ED, giving 0x81ED0000.
// Setting `system` is what makes `make_zip` apply them.
ZipEntry unix_entry(std::string name, std::string content, std::uint32_t mode) {
  ZipEntry entry{std::move(name), std::move(content)};
  entry.system = ZIP_OPSYS_UNIX;
  entry.attributes = mode << 16;
  return entry;
}

std::string make_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) throw std::runtime_error("zip buffer");
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) {
    zip_source_free(buffer);
    throw std::runtime_error("zip open");
  }
  // `zip_close` drops the archive's reference to the buffer; this extra one keeps the written
  // bytes readable afterwards.
  zip_source_keep(buffer);
  for (const auto& entry : entries) {
    zip_int64_t index = -1;
    if (entry.folder) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 means libzip neither copies nor frees the content, so `entries` must stay
      // unchanged until `zip_close` has read it.
      zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // Only a successful add takes ownership of the source.
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) throw std::runtime_error("zip add " + entry.name);
    const auto at = static_cast<zip_uint64_t>(index);
    if (entry.stored) zip_set_file_compression(archive, at, ZIP_CM_STORE, 0);
    if (entry.system) zip_file_set_external_attributes(archive, at, 0, *entry.system, entry.attributes);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip close");
  std::string bytes;
  if (zip_source_open(buffer) == 0) {
    char block[65536];
    zip_int64_t n = 0;
    while ((n = zip_source_read(buffer, block, sizeof block)) > 0) bytes.append(block, static_cast<std::size_t>(n));
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  return bytes;
}

std::string flip_stored_byte(std::string archive, const std::string& content) {
  const auto at = archive.find(content);
  // An empty string would be found at offset 0, in the archive's own header, so it is refused.
  if (at == std::string::npos || content.empty()) throw std::runtime_error("stored content not found");
  // Flips one bit, so 'a' (0x61) becomes 'A' (0x41); the length and all offsets stay the same.
  archive[at] = static_cast<char>(archive[at] ^ 0x20);
  return archive;
}

std::string gzip(const std::string& bytes) {
  z_stream stream{};
  // 16 above the window's bits: a gzip header and trailer around the data.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // Room for the whole result lets a single `Z_FINISH` call reach `Z_STREAM_END`.
  std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
  if (done != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(stream.total_out);
  return out;
}

}  // namespace tavrin::test_support

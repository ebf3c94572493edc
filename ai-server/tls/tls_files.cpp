/*
 * Reads the certificate, chain and key files a configuration names, through one bounded reader
 * that accepts regular files only. Loading joins them into material and stops at the first error,
 * while the search for an unreadable file reports which one was refused. The fingerprint lets two
 * sets of material be compared for change.
 */
#include "ai-server/tls/tls_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "ai-core/json/json.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/plain_file.hpp"
#include "ai-platform/process_launcher.hpp"

namespace tavrin::server {

Result<std::string> read_tls_file(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(400, "TLS_FILE_UNAVAILABLE");
  struct stat info {};
  // Asks about the open descriptor, not the path, so the file checked is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(storage_io_error(std::error_code(errno, std::generic_category())));
  if (!S_ISREG(info.st_mode)) return fail(400, "TLS_FILE_UNAVAILABLE");
  // One byte more than allowed is requested to tell a full file from a longer one: 1,048,576 bytes
  // pass, 1,048,577 are refused.
  auto bytes = platform::read_at_most(fd, tls_file_limit_bytes + 1);
  if (!bytes) return std::unexpected(storage_io_error(bytes.error()));
  if (bytes->size() > tls_file_limit_bytes) return fail(400, "TLS_FILE_TOO_LARGE");
  return std::move(*bytes);
}

Result<Material> load_tls_material(const TlsConfig& config) {
  if (!config.certificate_file) return fail(400, "TLS_CONFIGURATION_REQUIRED");
  auto certificate = read_tls_file(*config.certificate_file);
  if (!certificate) return std::unexpected(certificate.error());
  if (config.chain_file) {
    auto chain = read_tls_file(*config.chain_file);
    if (!chain) return std::unexpected(chain.error());
    // Keeps a certificate file without a final line feed from running into the chain's first line.
    certificate->push_back('\n');
    certificate->append(*chain);
  }
  if (!config.key_file) return fail(400, "TLS_CONFIGURATION_REQUIRED");
  auto key = read_tls_file(*config.key_file);
  if (!key) return std::unexpected(key.error());
  if (!json::is_valid_utf8(*certificate)) return fail(400, "INVALID_CERTIFICATE");
  if (!json::is_valid_utf8(*key)) return fail(400, "TLS_KEY_INVALID");
  return Material{std::move(*certificate), std::move(*key)};
}

Result<std::optional<UnreadableTlsFile>> find_unreadable_tls_file(const TlsConfig& config) {
  const std::pair<std::string_view, const std::optional<std::string>*> files[] = {
      {"certificate_file", &config.certificate_file}, {"chain_file", &config.chain_file}, {"key_file", &config.key_file}};
  for (const auto& [file, path] : files) {
    // A file that is not configured is skipped, not reported; load_tls_material is what refuses a
    // missing certificate or key.
    if (!*path) continue;
    auto bytes = read_tls_file(**path);
    if (bytes) continue;
    const std::string& code = bytes.error().code;
    if (code != "TLS_FILE_UNAVAILABLE" && code != "TLS_FILE_TOO_LARGE") return std::unexpected(bytes.error());
    return UnreadableTlsFile{std::string(file), **path, code};
  }
  return std::nullopt;
}

std::string material_fingerprint(const Material& material) {
  std::string joined = material.certificate;
  // Without the separator, "ab" with "c" and "a" with "bc" would give the same hash.
  joined.push_back('\0');
  joined.append(material.key);
  return sha256_hex(joined);
}

}  // namespace tavrin::server

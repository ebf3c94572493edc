#pragma once
// The files a TLS configuration names: one bounded reader for all of them,
// the certificate material of mode "external", and its fingerprint.
#include <filesystem>
#include <optional>
#include <string>

#include "ai-core/api_error.hpp"
#include "ai-core/tls/tls_config.hpp"
#include "ai-core/tls/tls_state.hpp"

namespace tavrin::server {

inline constexpr std::size_t tls_file_limit_bytes = 1024 * 1024;

// The bytes of a regular file of at most 1 MiB. TLS_FILE_UNAVAILABLE (400)
// when it cannot be opened or is a folder, a link, a FIFO or a device; it is
// opened without blocking and without following a final link, so none of
// these can hang or steer the read. TLS_FILE_TOO_LARGE (400) past the limit;
// a failed attribute query or read through storage_io_error.
Result<std::string> read_tls_file(const std::filesystem::path& path);

// The certificate file, a line feed and the chain file when there is one,
// and the key file. TLS_CONFIGURATION_REQUIRED without a certificate or key
// file; INVALID_CERTIFICATE or TLS_KEY_INVALID when one is not UTF-8.
Result<Material> load_tls_material(const TlsConfig& config);

// The first file of the configuration that read_tls_file refuses, by its
// member name ("certificate_file", "chain_file" or "key_file"), its path and
// the refusal's code (TLS_FILE_UNAVAILABLE or TLS_FILE_TOO_LARGE); nothing when
// each file reads. Any other failure of the read is returned as the error.
struct UnreadableTlsFile {
  std::string file;
  std::string path;
  std::string code;
};
Result<std::optional<UnreadableTlsFile>> find_unreadable_tls_file(const TlsConfig& config);

// SHA-256 of certificate, NUL, key in lower-case hexadecimal.
std::string material_fingerprint(const Material& material);

}  // namespace tavrin::server

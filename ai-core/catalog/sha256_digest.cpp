/*
 * Brings a SHA-256 digest in hex, with or without a "sha256:" prefix, to 64 lower-case digits, and
 * returns the catalog error for any other text.
 */
#include "ai-core/catalog/sha256_digest.hpp"

namespace tavrin {

Result<std::string> normalize_sha256_digest(std::string_view text) {
  // 7 prefix characters and 64 digits make 71.
  if (text.size() == 71 && text.starts_with("sha256:")) text.remove_prefix(7);
  if (text.size() != 64) return std::unexpected(invalid_keldo_catalog_error());
  std::string digits;
  digits.reserve(64);
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c >= 'a' && c <= 'f') {
      digits += c;
    } else if (c >= 'A' && c <= 'F') {
      digits += static_cast<char>(c - 'A' + 'a');
    } else {
      return std::unexpected(invalid_keldo_catalog_error());
    }
  }
  return digits;
}

}  // namespace tavrin

/*
 * Decides whether a release may be accepted, from the signed manifest down to the package's bytes.
 * verify_release_manifest checks the signature over the decoded manifest, parses it and passes it
 * to validate_release for the field rules. verify_package_file later holds the package against the
 * size, digest and signature that the manifest names, so its Release should come from that first
 * step. check_release_offer separately compares a release with the installed version and the
 * chosen channel. All failures are returned as codes.
 */
#include "ai-updater/contract/release_rules.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "ai-core/json/json.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/unicode.hpp"
#include "ai-platform/plain_file.hpp"
#include "ai-updater/contract/version.hpp"

namespace tavrin::updater {

namespace {

// The digest is later compared as text in verify_package_file, so upper case is refused here
// rather than failing there as a mismatch.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An empty result stands for an unknown target, and validate_release relies on that.
std::string_view package_format_of(std::string_view target) {
  if (target == "windows-x86_64") return "nsis";
  if (target == "linux-x86_64-deb") return "deb";
  return {};
}

// The base64 of a minisign file, as text.
std::optional<std::string> decode_file_text(std::string_view text) {
  // Whitespace around the text, such as a final newline, is tolerated; what remains must pass the
  // strict decoder.
  auto bytes = base64_decode_strict(trim_unicode_whitespace(text));
  if (!bytes || !json::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

CodeResult<platform::MinisignPublicKey> parse_trusted_key(std::string_view key_text) {
  const auto text = decode_file_text(key_text);
  auto key = text ? platform::parse_minisign_public_key(*text) : std::nullopt;
  if (!key) return code("UPDATE_KEY_INVALID");
  return *key;
}

CodeResult<platform::MinisignSignature> parse_signature_text(std::string_view signature_text) {
  // The length is checked first, so an oversized text is never decoded.
  if (signature_text.size() > signature_text_limit) return code("UPDATE_SIGNATURE_INVALID");
  const auto text = decode_file_text(signature_text);
  auto signature = text ? platform::parse_minisign_signature(*text) : std::nullopt;
  if (!signature) return code("UPDATE_SIGNATURE_INVALID");
  return std::move(*signature);
}

// The order decides which code a caller sees: version, channel and unknown target have their own,
// the remaining fields share one, and the signature's form comes last.
CodeResult<void> validate_release(const Release& release, std::string_view expected_target) {
  const auto version = parse_version(release.version);
  if (!version) return std::unexpected(version.error());
  if (auto channel = validate_channel(release.channel); !channel) return channel;
  const std::string_view format = package_format_of(release.target);
  if (format.empty()) return code("UPDATE_TARGET_INVALID");
  // A known target that is not the expected one fails here, not above: "windows-x86_64" where
  // "linux-x86_64-deb" is expected gives UPDATE_RELEASE_INVALID. The last condition keeps versions
  // with a pre-release part out of the stable channel.
  const bool acceptable = release.schema_version == 1 && release.product == "AI-Server" &&
                          release.target == expected_target && release.package_format == format &&
                          release.size >= 1 && release.size <= package_size_limit &&
                          is_lower_hex_digest(release.sha256) &&
                          (release.minimum_updater_protocol == 1 || release.minimum_updater_protocol == 2) &&
                          release.configuration_schema == 1 && release.rollback_compatible &&
                          !(release.channel == "stable" && !version->pre_release.empty());
  if (!acceptable) return code("UPDATE_RELEASE_INVALID");
  // Tests only that the package signature can be parsed; the package itself is checked in
  // verify_package_file.
  if (auto signature = parse_signature_text(release.signature); !signature)
    return std::unexpected(signature.error());
  return {};
}

CodeResult<Release> verify_release_manifest(const SignedRelease& signed_release,
                                            const platform::MinisignPublicKey& key, std::string_view expected_target) {
  if (signed_release.manifest.size() > manifest_text_limit) return code("UPDATE_MANIFEST_TOO_LARGE");
  const auto manifest = base64_decode_strict(signed_release.manifest);
  if (!manifest) return code("UPDATE_MANIFEST_INVALID");
  const auto signature = parse_signature_text(signed_release.signature);
  if (!signature) return std::unexpected(signature.error());
  // Must stay ahead of the parsing: the signature covers the decoded bytes exactly, and no field
  // of the manifest is read until they have passed.
  if (!platform::verify_minisign(key, *signature, *manifest)) return code("UPDATE_MANIFEST_SIGNATURE_INVALID");
  auto release = parse_release_json(*manifest);
  if (!release) return code("UPDATE_MANIFEST_INVALID");
  if (auto valid = validate_release(*release, expected_target); !valid) return std::unexpected(valid.error());
  return std::move(*release);
}

// Reads the package once, through one descriptor, and feeds each piece to both the digest and the
// signature check, so memory use stays at one chunk whatever the package's size.
CodeResult<void> verify_package_file(const std::filesystem::path& package, const Release& release,
                                     const platform::MinisignPublicKey& key) {
  const auto signature = parse_signature_text(release.signature);
  if (!signature) return std::unexpected(signature.error());
  auto stream = platform::MinisignStream::start(key, *signature);
  if (!stream) return code("UPDATE_SIGNATURE_INVALID");
  const auto file = platform::open_plain_file(package);
  if (!file) return code("UPDATE_PACKAGE_UNSAFE");

  Sha256Stream digest;
  std::string chunk(package_chunk_size, '\0');
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(file->fd.get(), chunk.data(), chunk.size());
    // A signal interrupted the read before any data came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return code("UPDATE_PACKAGE_READ_FAILED");
    if (n == 0) break;
    // A read may return less than a full chunk; the bytes after n are left over from earlier
    // rounds and must not be counted.
    const std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
    total += piece.size();
    // Stops at the first piece beyond the stated size instead of reading an overlong file to its
    // end.
    if (total > release.size) return code("UPDATE_PACKAGE_INTEGRITY");
    digest.update(piece);
    stream->update(piece);
  }
  // Comes before the size and digest comparison, so a package cut short normally reports its
  // signature, not its integrity.
  if (!stream->finish()) return code("UPDATE_SIGNATURE_INVALID");
  if (total != release.size || digest.hex() != release.sha256) return code("UPDATE_PACKAGE_INTEGRITY");
  return {};
}

CodeResult<void> check_release_offer(const Release& release, std::string_view installed_version,
                                     std::string_view channel) {
  if (auto valid = validate_channel(channel); !valid) return valid;
  const auto offered = parse_version(release.version);
  if (!offered) return std::unexpected(offered.error());
  const auto installed = parse_version(installed_version);
  if (!installed) return std::unexpected(installed.error());
  if (version_not_newer(*offered, *installed)) return code("UPDATE_DOWNGRADE_REFUSED");
  // Uses the channel being followed, not the release's own. A pre-release published in another
  // channel passes validate_release, yet is refused here for a server on stable.
  if (channel == "stable" && !offered->pre_release.empty()) return code("UPDATE_DOWNGRADE_REFUSED");
  return {};
}

}  // namespace tavrin::updater

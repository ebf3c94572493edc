#pragma once
// Whether a release may be used: the rules every manifest must meet, the
// trusted key and signature texts, opening a signed release, checking a
// package file against its manifest, and whether an offer suits a
// transaction. Plain functions without state; nothing is written.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "ai-platform/minisign.hpp"
#include "ai-updater/contract/release.hpp"
#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

// The target this build checks everywhere; "windows-x86_64" is known but
// never matches.
inline constexpr std::string_view linux_target = "linux-x86_64-deb";

inline constexpr std::size_t manifest_text_limit = 32768;
inline constexpr std::size_t signature_text_limit = 16384;
inline constexpr std::uint64_t package_size_limit = 262144000;
inline constexpr std::size_t package_chunk_size = 65536;

// The built-in key: base64 of the two-line minisign public key file, trimmed
// first. "UPDATE_KEY_INVALID" when it does not decode.
CodeResult<platform::MinisignPublicKey> parse_trusted_key(std::string_view key_text);

// At most 16,384 bytes before trimming; then base64 of the UTF-8 text of a
// minisign signature file. "UPDATE_SIGNATURE_INVALID" otherwise.
CodeResult<platform::MinisignSignature> parse_signature_text(std::string_view signature_text);

// The first failing rule's code, in the order: version, channel, target,
// the release rules, the package signature's form.
CodeResult<void> validate_release(const Release& release, std::string_view expected_target);

// Size, base64, signature form, the prehashed signature of the decoded
// manifest by the key, the manifest's JSON, then validate_release.
CodeResult<Release> verify_release_manifest(const SignedRelease& signed_release,
                                            const platform::MinisignPublicKey& key, std::string_view expected_target);

// The package read once in 64 KiB chunks: its length held against "size" as
// it grows, its SHA-256 and its prehashed signature checked at the end.
CodeResult<void> verify_package_file(const std::filesystem::path& package, const Release& release,
                                     const platform::MinisignPublicKey& key);

// The offered release must be newer than the installed version, and no
// pre-release on the stable channel.
CodeResult<void> check_release_offer(const Release& release, std::string_view installed_version,
                                     std::string_view channel);

}  // namespace tavrin::updater

/*
 * Ties a capability document to one installed model and to the publisher's signature. The expected
 * subject is worked out from the offer's id, version and download url, which have to agree with
 * each other; the four members of a received subject are cut out into the same shape, so the two
 * can be compared as whole values. Separately, the bytes behind a reference are checked for size,
 * digest and signature before they are parsed. Nothing here keeps state between calls.
 */
#include "ai-server/capabilities/knowledge_subject.hpp"

#include <charconv>
#include <string>
#include <vector>

#include "ai-core/capabilities/capability_set_validation.hpp"
#include "ai-core/capabilities/json_reading.hpp"
#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/web_address.hpp"
#include "ai-server/catalog/keldo_signatures.hpp"

namespace tavrin::server {

namespace {

using capabilities::invalid_capability_knowledge;
using capabilities::member;

// "+3" and "3" both give 3; an empty suffix, a lone "+", a second sign or a number past 64 bits
// gives none. The sign is removed by hand because from_chars does not accept a plus.
std::optional<std::uint64_t> version_suffix(std::string_view suffix) {
  if (suffix.starts_with('+')) suffix.remove_prefix(1);
  if (suffix.empty()) return std::nullopt;
  for (char c : suffix)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), value);
  if (error != std::errc() || end != suffix.data() + suffix.size()) return std::nullopt;
  return value;
}

// The serialized path split at "/": a leading empty segment, then the rest.
std::vector<std::string> path_segments(const WebAddress& url) {
  std::vector<std::string> segments{""};
  for (const auto& segment : url.path) segments.push_back(segment);
  return segments;
}

}  // namespace

Result<json::Value> expected_knowledge_subject(const Offer& offer) {
  if (offer.distribution != "keldo-files") return std::unexpected(invalid_capability_knowledge());
  const std::size_t dash = offer.id.rfind('-');
  if (dash == std::string::npos) return std::unexpected(invalid_capability_knowledge());
  const std::string name = offer.id.substr(0, dash);
  const auto number = version_suffix(std::string_view(offer.id).substr(dash + 1));
  // The last dash splits the id, so "my-model-3" gives "my-model" and 3. Writing the number back
  // must give the version exactly, so a version of "03" does not pass.
  if (!number || std::to_string(*number) != offer.version) return std::unexpected(invalid_capability_knowledge());
  if (!is_valid_component_id(name)) return std::unexpected(invalid_capability_knowledge());
  const auto url = parse_web_address(offer.download_url);
  if (!url || url->opaque_path) return std::unexpected(invalid_capability_knowledge());
  const auto segments = path_segments(*url);
  std::size_t at = 0;
  while (at < segments.size() && segments[at] != "local-ai") ++at;
  // For /local-ai/basic/3/linux/arm64 the segments are "", "local-ai", "basic", "3", "linux" and
  // "arm64": at is 1 and index 5 must exist. The first "local-ai" counts.
  if (at + 4 >= segments.size()) return std::unexpected(invalid_capability_knowledge());
  if (segments[at + 1] != name || segments[at + 2] != offer.version)
    return std::unexpected(invalid_capability_knowledge());
  json::Object subject;
  subject["model"] = name;
  subject["version"] = *number;
  subject["platform"] = segments[at + 3];
  subject["architecture"] = segments[at + 4];
  return json::Value(std::move(subject));
}

json::Value knowledge_subject_key(const json::Value& subject) {
  json::Object key;
  for (std::string_view name : {"model", "version", "platform", "architecture"}) key[name] = member(subject, name);
  return key;
}

Result<json::Value> verify_signed_reference(const KeldoSettings& keldo, std::string_view bytes,
                                            const json::Value& reference, std::uint64_t limit) {
  if (bytes.size() > limit) return std::unexpected(invalid_capability_knowledge());
  const auto size = capabilities::nonnegative_integer(member(reference, "sizeBytes"));
  if (!size || *size != bytes.size()) return std::unexpected(invalid_capability_knowledge());
  const json::Value& digest = member(reference, "sha256");
  if (!digest.is_string() || digest.get_string() != sha256_hex(bytes))
    return std::unexpected(invalid_capability_knowledge());
  auto key = trusted_keldo_key(keldo);
  if (!key) return std::unexpected(key.error());
  // The reference holds the signature in flat members; they are regrouped here under the names
  // algorithm, keyId and value for verify_manifest_signature.
  json::Object signature;
  signature["algorithm"] = member(reference, "signatureAlgorithm");
  signature["keyId"] = member(reference, "keyId");
  signature["value"] = member(reference, "signature");
  if (auto verified = verify_manifest_signature(*key, bytes, reference, signature); !verified)
    return std::unexpected(verified.error());
  return json::parse_strict_json(bytes, limit);
}

}  // namespace tavrin::server

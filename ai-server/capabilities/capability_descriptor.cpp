/*
 * Fetches a model's capability descriptor and turns a descriptor with its cached texts into a
 * checked knowledge entry. The descriptor request builds a URL from the subject, sends a known
 * entity tag along and reads the answer only if it is not a 304. Resolving starts at the root
 * document, follows its references to the model manifest, engine manifests and evidence, then
 * checks total size and consistency. The same path serves online and offline use, with cache_only
 * deciding which. Any failed step ends it with an error, so no partial entry comes out.
 */
#include "ai-server/capabilities/capability_descriptor.hpp"

#include <limits>

#include "ai-core/capabilities/capability_set_validation.hpp"
#include "ai-core/capabilities/json_reading.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/capabilities/knowledge_download.hpp"
#include "ai-server/capabilities/knowledge_subject.hpp"
#include "ai-server/catalog/keldo.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

using capabilities::invalid_capability_knowledge;
using capabilities::member;
using capabilities::nonnegative_integer;

// Form encoding for query values: a space becomes "+", and bytes outside letters, digits and
// "*-._" become "%" with two hex digits, so "a b/c" gives "a+b%2Fc". The loop variable must be
// unsigned, or bytes above 127 would give negative indexes into hex.
std::string form_urlencode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A manifest's `schemaVersion` equals its reference's and begins with "1.".
bool manifest_schema_matches(const json::Value& manifest, const json::Value& reference) {
  const json::Value& version = member(manifest, "schemaVersion");
  // Equality alone is not enough: two equal numbers, or "2.0" on both sides, must fail. "1.0" and
  // "1.7" pass, a bare "1" does not.
  return version == member(reference, "schemaVersion") && version.is_string() && version.get_string().size() >= 2 &&
         std::string_view(version.get_string()).starts_with("1.");
}

// Computes the size without decoding: "QUI=" has 4 / 4 * 3 = 3 bytes less one for padding, so 2.
// The min keeps odd input such as "====" at 0 instead of wrapping below zero.
std::uint64_t decoded_length(std::string_view base64) {
  std::size_t padding = 0;
  for (auto it = base64.rbegin(); it != base64.rend() && *it == '='; ++it) ++padding;
  return base64.size() / 4 * 3 - std::min(padding, base64.size() / 4 * 3);
}

// A verified, schema-checked manifest named by `reference`.
asio::awaitable<Result<json::Value>> fetch_manifest(const AppState& state, const json::Value& descriptor,
                                                    const json::Value& reference, const ReferenceMap& previous,
                                                    ReferenceMap& collected, bool cache_only, std::uint64_t limit) {
  auto bytes = co_await fetch_knowledge_reference(state, descriptor, reference, previous, collected, cache_only);
  if (!bytes) co_return std::unexpected(bytes.error());
  // The bytes are verified against the reference before any member of the manifest is looked at;
  // the schema check works on the verified value only.
  auto manifest = verify_signed_reference(*state.keldo, *bytes, reference, limit);
  if (!manifest) co_return std::unexpected(manifest.error());
  if (!manifest_schema_matches(*manifest, reference)) co_return std::unexpected(invalid_capability_knowledge());
  co_return std::move(*manifest);
}

}  // namespace

// An unusable tag is dropped, not reported, since it only costs a full download next time. The tag
// is later sent back in a request header, so control bytes other than tab, and anything above 126,
// must not get through. An empty header is kept as an empty tag.
std::optional<std::string> accepted_entity_tag(std::optional<std::string_view> header) {
  if (!header || header->size() > entity_tag_limit) return std::nullopt;
  for (unsigned char c : *header)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  return std::string(*header);
}

// Model "m", version 3 and revision 2 give a path ending in
// "/models/m/versions/3/capabilities/revisions/2", followed by platform and architecture as the
// query. Without a revision the path stops at "capabilities".
Result<std::string> capability_descriptor_url(const AppState& state, const json::Value& subject,
                                              std::optional<std::uint64_t> revision) {
  const json::Value& model = member(subject, "model");
  const auto version = nonnegative_integer(member(subject, "version"));
  if (!subject.is_object() || !model.is_string() || !version) return std::unexpected(invalid_capability_knowledge());
  std::string url = "https://" + state.keldo->host + "/api/local-ai/models/" + std::string(model.get_string()) +
                    "/versions/" + std::to_string(*version) + "/capabilities";
  if (revision) url += "/revisions/" + std::to_string(*revision);
  // The URL is checked before the query is added; the query values are encoded separately below.
  if (auto checked = validate_keldo_url(*state.keldo, url); !checked) return std::unexpected(checked.error());
  const json::Value& platform = member(subject, "platform");
  const json::Value& architecture = member(subject, "architecture");
  if (!platform.is_string() || !architecture.is_string()) return std::unexpected(invalid_capability_knowledge());
  return url + "?platform=" + form_urlencode(platform.get_string()) +
         "&architecture=" + form_urlencode(architecture.get_string());
}

Result<json::Value> read_capability_descriptor(std::string_view body, const json::Value& subject) {
  auto parsed = json::parse_strict_json(body, descriptor_body_cap);
  if (!parsed) return std::unexpected(parsed.error());
  // The envelope must say exactly "1.0", stricter than the manifests, where any "1." version will
  // do.
  if (!parsed->is_object() || member(*parsed, "schemaVersion") != json::Value("1.0"))
    return std::unexpected(invalid_capability_knowledge());
  const json::Value& data = member(*parsed, "data");
  // The subject in the answer is reduced to its key and compared with the one asked for, so a
  // descriptor for another model, version or platform is refused. The caller must pass a subject
  // already in that key form.
  if (knowledge_subject_key(member(data, "subject")) != subject) return std::unexpected(invalid_capability_knowledge());
  return data;
}

// The subject and etag are taken by value so that they live in the coroutine's frame while the
// request is pending. The state is only referenced and must outlive the call.
asio::awaitable<Result<DescriptorResponse>> fetch_capability_descriptor(const AppState& state, json::Value subject,
                                                                        std::optional<std::uint64_t> revision,
                                                                        std::optional<std::string> etag) {
  auto url = capability_descriptor_url(state, subject, revision);
  if (!url) co_return std::unexpected(url.error());
  auto credential = keldo_credential_header(*state.keldo);
  if (!credential) co_return std::unexpected(credential.error());
  std::vector<std::pair<std::string, std::string>> headers{{"X-Server-AI", std::move(*credential)}};
  // Without a known tag no condition is sent, which asks for the full descriptor.
  if (etag) headers.emplace_back("If-None-Match", *etag);
  auto response = co_await keldo_get(state, std::move(*url), std::move(headers), descriptor_body_cap);
  if (!response) co_return std::unexpected(response.error());
  DescriptorResponse answer;
  answer.etag = accepted_entity_tag(response->etag);
  answer.status = static_cast<std::uint16_t>(response->status);
  // Not modified: the answer carries status and tag but no descriptor, so the caller must look at
  // the status first and keep using what it has.
  if (response->status == 304) co_return answer;
  auto descriptor = read_capability_descriptor(response->body, subject);
  if (!descriptor) co_return std::unexpected(descriptor.error());
  answer.descriptor = std::move(*descriptor);
  co_return answer;
}

asio::awaitable<Result<capabilities::KnowledgeEntry>> resolve_capability_document(const AppState& state,
                                                                                  capabilities::CapabilityCache cache,
                                                                                  bool cache_only) {
  const json::Value& descriptor = cache.descriptor;
  const json::Value& listed = member(descriptor, "references");
  // Bounds the work before anything is decoded: 128 listed references pass, 129 do not.
  if (!listed.is_array() || listed.get_array().size() > 128) co_return std::unexpected(invalid_capability_knowledge());
  auto root_bytes = base64_decode_strict(cache.root);
  if (!root_bytes) co_return std::unexpected(invalid_capability_knowledge());
  auto root = verify_signed_reference(*state.keldo, *root_bytes, member(descriptor, "document"), capability_root_limit);
  if (!root) co_return std::unexpected(root.error());
  // The descriptor repeats these four values from the root document. The root has just been
  // verified, so a descriptor that differs from it is rejected instead of being merged.
  if (member(*root, "revision") != member(descriptor, "revision") ||
      member(*root, "schemaVersion") != member(descriptor, "schemaVersion") ||
      member(*root, "previous") != member(descriptor, "previous") ||
      member(member(*root, "lifecycle"), "state") != member(member(descriptor, "lifecycle"), "state"))
    co_return std::unexpected(invalid_capability_knowledge());

  // Only a view into the cache, so cache.references must not be moved or changed until the last
  // fetch is done. The texts used in this run gather in a separate map.
  const ReferenceMap& previous = cache.references;
  ReferenceMap collected;
  auto model_manifest = co_await fetch_manifest(state, descriptor, member(member(*root, "subject"), "manifest"),
                                                previous, collected, cache_only, capability_root_limit);
  if (!model_manifest) co_return std::unexpected(model_manifest.error());

  capabilities::EngineManifests engine_manifests;
  for (const json::Value& engine : capabilities::elements(member(*root, "engines"))) {
    for (const json::Value& build : capabilities::elements(member(engine, "builds"))) {
      const json::Value& reference = member(build, "manifest");
      auto manifest = co_await fetch_manifest(state, descriptor, reference, previous, collected, cache_only,
                                              engine_manifest_limit);
      if (!manifest) co_return std::unexpected(manifest.error());
      const json::Value& digest = member(reference, "sha256");
      if (!digest.is_string()) co_return std::unexpected(invalid_capability_knowledge());
      // Keyed by digest, so builds that share one manifest also share one entry. The validation at
      // the end receives this map.
      engine_manifests.insert_or_assign(std::string(digest.get_string()), std::move(*manifest));
    }
  }

  // Evidence and protocol documents are fetched but not interpreted here. What counts is that they
  // can be obtained and end up among the collected texts, so a later offline start finds them.
  for (const json::Value& evidence : capabilities::elements(member(*root, "evidence"))) {
    auto artifact = co_await fetch_knowledge_reference(state, descriptor, member(evidence, "artifact"), previous,
                                                       collected, cache_only);
    if (!artifact) co_return std::unexpected(artifact.error());
    auto protocol = co_await fetch_knowledge_reference(state, descriptor,
                                                       member(member(evidence, "protocol"), "reference"), previous,
                                                       collected, cache_only);
    if (!protocol) co_return std::unexpected(protocol.error());
  }

  // The root is not among the collected references, so its size is the starting value. The
  // addition stops at the largest 64-bit value instead of wrapping, since a wrapped sum could fall
  // back under the limit.
  std::uint64_t total = root_bytes->size();
  for (const auto& [digest, text] : collected) {
    const std::uint64_t length = decoded_length(text);
    total = length > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                        : total + length;
  }
  if (total > resolved_knowledge_limit) co_return std::unexpected(invalid_capability_knowledge());
  // Comes last because it compares the root with the model manifest and all engine manifests
  // together.
  if (auto valid = capabilities::validate_capability_set(*root, *model_manifest, engine_manifests); !valid)
    co_return std::unexpected(valid.error());

  // Built only after every check has passed. The collected texts replace the old references, so
  // texts the root no longer names are left out of the entry. From the moves on, the local
  // descriptor and listed references must not be read, as they point into the cache being emptied.
  capabilities::KnowledgeEntry entry;
  entry.cache.root = std::move(cache.root);
  entry.cache.etag = std::move(cache.etag);
  entry.cache.descriptor = std::move(cache.descriptor);
  entry.cache.references = std::move(collected);
  entry.root = std::move(*root);
  co_return entry;
}

}  // namespace tavrin::server

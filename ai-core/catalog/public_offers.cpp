/*
 * Turns a hub repository's listing and an engine release into catalog offers, without fetching
 * anything. A repository's files are grouped into sets, and each set becomes one offer with its
 * artifacts, a digest over them, a memory estimate and a provenance record; a release yields one
 * engine offer for its CPU archive. Both paths end in validate_offer, so an offer the catalog
 * rules refuse is not returned. The functions keep no state between calls.
 */
#include "ai-core/catalog/public_offers.hpp"

#include <boost/describe/enum_to_string.hpp>

#include <algorithm>

#include "ai-core/admin/hardware_capacity.hpp"
#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/catalog/gguf_metadata.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/tokens.hpp"

namespace tavrin {

namespace {

constexpr std::uint64_t gib = 1ull << 30;
// Beside the weights: the context's cache and the engine's buffers, at the
// default context a model is run with.
constexpr std::uint64_t run_headroom = gib;
// 2 TiB (2^41 bytes). Estimates cap the files' bytes at this less the headroom before adding the
// headroom, so the result never passes it.
constexpr std::uint64_t max_memory = 2'199'023'255'552;
constexpr std::uint32_t min_context = 512;
// A longer trained context is cut to this before it is narrowed to 32 bits.
constexpr std::uint32_t max_context = 262'144;
constexpr std::size_t max_id = 128;
constexpr std::size_t id_digest_digits = 12;
constexpr std::size_t revision_digits = 12;
constexpr std::string_view engine_id_prefix = "llama.cpp-";

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool is_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The smallest class whose GPU holds the bytes; none past the largest.
std::optional<std::string> class_holding(std::uint64_t bytes) {
  // The first match wins, so the answer is the smallest class only while the table's rows ascend
  // by GPU allocation.
  for (const auto& row : ram_class_table())
    if (row.estimated_gpu_allocation_bytes >= bytes) return boost::describe::enum_to_string(row.class_, nullptr);
  return std::nullopt;
}

// The set's files, weights in order and then the projector, and one digest
// over all of them: the offer changes when any of them does.
std::pair<std::vector<Artifact>, std::string> artifacts_of(const HubFileSet& set) {
  std::vector<Artifact> artifacts;
  // The digest is dereferenced unchecked: gguf_file_sets leaves out files without one, and a set
  // from elsewhere must keep that rule.
  for (const auto& file : set.weights) artifacts.push_back({file.path, file.bytes, *file.sha256, std::nullopt});
  if (set.projector) artifacts.push_back({set.projector->path, set.projector->bytes, *set.projector->sha256, std::nullopt});
  // Each file adds its path, size and digest, a line each, in artifact order. Changing this layout
  // or the order changes the digest of every model offer.
  std::string listed;
  for (const auto& artifact : artifacts)
    listed += artifact.path + "\n" + std::to_string(artifact.bytes) + "\n" + artifact.sha256 + "\n";
  return {std::move(artifacts), sha256_hex(listed)};
}

json::Value provenance(const HubModel& model, const HubModelFacts& facts, const std::vector<Artifact>& artifacts) {
  json::Array files;
  for (const auto& artifact : artifacts) files.emplace_back(artifact.path);
  json::Object document;
  document["source"] = "hub";
  document["repository"] = model.id;
  document["revision"] = json::text_or_null(facts.revision);
  document["files"] = std::move(files);
  // An unknown figure is written as null, which keeps it apart from a real 0.
  document["downloads"] = model.downloads ? json::Value(*model.downloads) : json::Value(nullptr);
  document["likes"] = model.likes ? json::Value(*model.likes) : json::Value(nullptr);
  return document;
}

std::optional<Offer> model_offer(const HubModel& model, const HubFileSet& set, const HubModelFacts& facts,
                                 std::string_view hub, const std::vector<std::string>& engines) {
  auto [artifacts, digest] = artifacts_of(set);
  Offer offer;
  offer.id = hub_offer_id(model.id, set.label);
  offer.kind = "model";
  offer.name = model.id + " \u00b7 " + set.label.substr(0, 48);
  // Only the shown version is shortened to 12 digits; the address below keeps the full commit.
  offer.version = facts.revision ? facts.revision->substr(0, revision_digits) : "main";
  offer.download_url = hub_file_address(hub, model.id, facts.revision.value_or("main"), "");
  for (const auto& artifact : artifacts) offer.download_bytes += artifact.bytes;
  offer.sha256 = std::move(digest);
  // Weights come before the projector, so the front is the first weights file, or part one of a
  // split set. The set must hold at least one.
  offer.weights = artifacts.front().path;
  if (set.projector) offer.projector = set.projector->path;
  offer.compatible_engines = engines;
  offer.capabilities = hub_model_capabilities(facts.takes_tools, set.projector.has_value());
  // Unknown before the download: the installation reads it from the file.
  if (facts.context_length)
    offer.context = static_cast<std::uint32_t>(std::min<std::uint64_t>(*facts.context_length, max_context));
  offer.license = model.license.value_or("");
  offer.distribution = std::string(hub_files_distribution);
  ModelInfo info;
  // A known context has already passed this minimum in hub_model_offers; the test keeps an unknown
  // one from being recorded as a maximum when the field's default lies below it.
  if (offer.context >= min_context) info.maximum_context = offer.context;
  // Files of 5 GiB need 6 GiB; files of 2 TiB or more are cut to 2 TiB less 1 GiB, giving exactly
  // 2 TiB.
  const std::uint64_t needed = std::min(offer.download_bytes, max_memory - run_headroom) + run_headroom;
  info.tier = class_holding(needed);
  info.model_id = model.id;
  info.quantization = set.quantisation;
  info.minimum_ram_bytes = needed;
  // Reads the artifacts, so it has to come before they are moved into the offer.
  info.evidence_documents.emplace("provenance", provenance(model, facts, artifacts));
  offer.model_info = std::move(info);
  offer.artifacts = std::move(artifacts);
  offer.gated = facts.gated;
  if (!validate_offer(offer)) return std::nullopt;
  return offer;
}

}  // namespace

std::string hub_file_address(std::string_view hub, std::string_view repository, std::string_view revision,
                             std::string_view path) {
  // The revision is encoded with path false, so a '/' in it becomes %2F and it stays one segment;
  // the file's path keeps its slashes.
  return std::string(hub) + "/" + std::string(repository) + "/resolve/" + percent_encoded(revision, false) + "/" +
         percent_encoded(path);
}

std::string percent_encoded(std::string_view text, bool path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string address;
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127. A space (0x20) becomes
  // "%20".
  for (const unsigned char c : text) {
    if ((path && c == '/') || is_unreserved(c)) {
      address.push_back(static_cast<char>(c));
    } else {
      address.push_back('%');
      address.push_back(digits[c >> 4]);
      address.push_back(digits[c & 15]);
    }
  }
  return address;
}

std::string hub_offer_id(std::string_view repository, std::string_view label) {
  std::string id;
  for (const char c : repository) {
    if (c == '/') {
      id += "--";
    } else {
      id.push_back(c);
    }
  }
  id.push_back('-');
  for (const char c : label) id.push_back(is_id_character(c) ? c : '_');
  if (id.size() <= max_id) return id;
  // The digest covers the unshortened repository and label, so long ids that share their beginning
  // still differ. The cut keeps 128 - 12 - 1 = 115 characters, and the dash and 12 digits bring it
  // back to 128.
  const std::string digest = sha256_hex(std::string(repository) + "/" + std::string(label)).substr(0, id_digest_digits);
  return id.substr(0, max_id - id_digest_digits - 1) + "-" + digest;
}

std::vector<Offer> hub_model_offers(const HubModel& model, const std::vector<HubFile>& files,
                                    const HubModelFacts& facts, std::string_view hub,
                                    const std::vector<std::string>& engines) {
  // A model trained with less than the least the server runs serves no one.
  if (facts.context_length && *facts.context_length < min_context) return {};
  // An unknown context length gets this far too. Each set is judged alone, so a refused one does
  // not hold back the others.
  std::vector<Offer> offers;
  for (const auto& set : gguf_file_sets(files))
    if (auto offer = model_offer(model, set, facts, hub, engines)) offers.push_back(std::move(*offer));
  return offers;
}

std::expected<Offer, std::string> release_engine_offer(const EngineRelease& release, std::string_view architecture) {
  const ReleaseAsset* asset = cpu_build_asset(release, architecture);
  if (!asset) return std::unexpected("ENGINE_ASSET_MISSING");
  // Nothing unchecked is ever run: without its digest the archive is not offered.
  if (!asset->sha256) return std::unexpected("ENGINE_DIGEST_MISSING");
  Offer offer;
  offer.id = std::string(engine_id_prefix) + release.tag;
  offer.kind = "engine";
  offer.name = "llama.cpp " + release.tag;
  offer.version = release.tag;
  offer.platform = std::string(own_platform);
  offer.architecture = std::string(architecture);
  offer.backend = "cpu";
  offer.download_url = asset->url;
  offer.download_bytes = asset->bytes;
  // With a single archive the offer's digest is the file's own, unlike a model offer's, which is
  // taken over a list of files.
  offer.sha256 = *asset->sha256;
  offer.artifacts = {Artifact{asset->name, asset->bytes, *asset->sha256, std::nullopt}};
  offer.executable = std::string(engine_executable_path);
  offer.license = "MIT";
  offer.distribution = std::string(release_engine_distribution);
  if (!validate_offer(offer)) return std::unexpected("INVALID_ENGINE_RELEASE");
  return offer;
}

std::uint64_t model_memory_needed(const Offer& model) {
  if (model.model_info && model.model_info->minimum_ram_bytes) return *model.model_info->minimum_ram_bytes;
  std::uint64_t files = 0;
  for (const Artifact& artifact : model.artifacts) files = std::min(max_memory, files + artifact.bytes);
  // The same sum as in model_offer; the two must change together, or a model's need would depend
  // on whether its record states it.
  return std::min(files, max_memory - run_headroom) + run_headroom;
}

std::vector<std::string> hub_model_capabilities(const std::optional<std::string>& chat_template, bool projector) {
  // No template counts as taking no tools.
  return hub_model_capabilities(chat_template && chat_template_takes_tools(*chat_template), projector);
}

std::vector<std::string> hub_model_capabilities(bool takes_tools, bool projector) {
  std::vector<std::string> capabilities{"text"};
  if (takes_tools) capabilities.emplace_back("tools");
  if (projector) capabilities.emplace_back("vision");
  return capabilities;
}

}  // namespace tavrin

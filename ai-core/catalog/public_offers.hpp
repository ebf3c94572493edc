#pragma once
// The catalog's own offers made of what the public sources list: one model
// offer per quantisation of a hub repository, and the engine offer of a
// release's CPU build. Pure: the source fetches, these decide.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/catalog/public_listings.hpp"

namespace tavrin {

// What is known of a repository's model before anything is downloaded: from
// the hub's model information or the first bytes of its header.
struct HubModelFacts {
  std::optional<std::uint64_t> context_length;
  bool takes_tools = false;  // its chat template renders the tools a request offers
  std::optional<std::string> revision;  // the commit listed: the one downloaded
  std::optional<std::string> gated;
};

// The address of a file of a repository at a revision (a commit, else
// "main"): `{hub}/{repo}/resolve/{revision}/{path}`, each segment of the path
// percent-encoded; `path` empty gives the folder.
std::string hub_file_address(std::string_view hub, std::string_view repository, std::string_view revision,
                             std::string_view path);

// Text for a web address: every byte but letters, digits, '-', '.', '_' and
// '~' (and '/' in a path) percent-encoded.
std::string percent_encoded(std::string_view text, bool path = true);

// "owner--name-LABEL", or shortened with a digest of the whole when longer
// than an id may be.
std::string hub_offer_id(std::string_view repository, std::string_view label);

// The offers of one repository, in the order of its file sets; a set the
// catalog rules refuse is left out. `engines` are the ids every model offer
// names as compatible.
std::vector<Offer> hub_model_offers(const HubModel& model, const std::vector<HubFile>& files,
                                    const HubModelFacts& facts, std::string_view hub,
                                    const std::vector<std::string>& engines);

// The engine offer of a release for this architecture; ENGINE_ASSET_MISSING
// without a CPU build for it, ENGINE_DIGEST_MISSING when its digest is not published.
std::expected<Offer, std::string> release_engine_offer(const EngineRelease& release, std::string_view architecture);

// The memory a model needs to run: what its record says, else its files'
// bytes and the room beside them that a hub model's record counts.
std::uint64_t model_memory_needed(const Offer& model);

// What the capabilities of a hub model are, from its header: text, tools
// when its chat template takes them, vision with a projector.
std::vector<std::string> hub_model_capabilities(const std::optional<std::string>& chat_template, bool projector);
std::vector<std::string> hub_model_capabilities(bool takes_tools, bool projector);

}  // namespace tavrin

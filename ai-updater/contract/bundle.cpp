/*
 * Decodes the bundle record through the shared bounded reader, which takes over the descriptor.
 */
#include "ai-updater/contract/bundle.hpp"

#include "ai-updater/contract/json_rules.hpp"

namespace tavrin::updater {

std::expected<Bundle, json::DecodeFault> parse_bundle_json(platform::UniqueFd file) {
  return read_bounded_json<Bundle>(std::move(file), bundle_limit);
}

}  // namespace tavrin::updater

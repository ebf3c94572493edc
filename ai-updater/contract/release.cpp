/*
 * Binds the release records to the shared JSON rules, so that each source, a parsed value, a cache
 * file or raw bytes, is decoded alike.
 */
#include "ai-updater/contract/release.hpp"

#include "ai-updater/contract/json_rules.hpp"

namespace tavrin::updater {

std::expected<SignedRelease, json::DecodeFault> signed_release_from_value(const json::Value& value) {
  // Written back to text first, because the record decoder reads bytes, not values.
  return decode_record<SignedRelease>(json::write_compact(value));
}

std::expected<SignedRelease, json::DecodeFault> parse_cached_signed_release(platform::UniqueFd file) {
  return read_bounded_json<SignedRelease>(std::move(file), cached_release_limit);
}

std::optional<std::string> serialize_signed_release(const SignedRelease& release) {
  return serialize_record(release);
}

std::expected<Release, json::DecodeFault> parse_release_json(std::string_view bytes) {
  return decode_record<Release>(bytes);
}

}  // namespace tavrin::updater

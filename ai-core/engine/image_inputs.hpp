#pragma once
// Whether a chat request's images can go to the engine, the model list's
// entries, and the reasoning efforts a model's capability profiles support.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin {

// One to four inline PNG or JPEG images as canonical base64 data URLs, and the
// engine's media marker nowhere else in the body: AMBIGUOUS_IMAGE_MARKER,
// UNSUPPORTED_IMAGE_COUNT, UNSUPPORTED_IMAGE_DETAIL or INVALID_IMAGE (400).
Result<void> validate_image_inputs(const json::Value& engine_body, std::string_view media_marker);

// True when `marker` occurs in no key and no string of the value; false too
// beyond 64 levels of nesting.
bool marker_absent(const json::Value& value, std::string_view marker, std::size_t depth = 0);

// {id, object: "model", created: 0, owned_by: "local"} for each installed model, in order.
std::vector<json::Value> model_list_entries(const std::vector<Offer>& installed);

// `settings.reasoning_effort` of each profile whose reasoning is supported, in order.
std::vector<std::string> supported_reasoning_efforts(std::span<const json::Value> capability_profiles);

}  // namespace tavrin

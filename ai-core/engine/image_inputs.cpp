/*
 * Decides whether a chat body's images may be passed on, and builds two small lists from catalog
 * and profile data. The image check goes from the whole body to the single image: first the marker
 * search, then the image count over the messages, then the decoding of each image part. The first
 * failure ends the check, so its code hides later ones. No state is kept between calls.
 */
#include "ai-core/engine/image_inputs.hpp"

#include "ai-core/engine/engine_arguments.hpp"
#include "ai-core/tokens.hpp"

namespace tavrin {

namespace {

// The root has depth 0, so a value at depth 64 is still searched and one at depth 65 is refused;
// this also bounds the recursion.
constexpr std::size_t deepest_level = 64;
constexpr std::uint64_t most_images = 4;
constexpr std::string_view png_prefix = "data:image/png;base64,";
constexpr std::string_view jpeg_prefix = "data:image/jpeg;base64,";
// A view built from a literal ends at the first zero byte, so a signature containing one would be
// cut short; neither of these does.
constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view jpeg_signature = "\xFF\xD8\xFF";

using json::member;

using json::is_text;

// `detail` may be absent, but when given it must be "auto". It is tested before the URL, so a part
// wrong in both reports the detail.
Result<void> check_image(const json::Value& part) {
  const auto* image_url = member(part, "image_url");
  if (const auto* detail = image_url ? member(*image_url, "detail") : nullptr; detail && !is_text(detail, "auto"))
    return fail(400, "UNSUPPORTED_IMAGE_DETAIL");
  const auto* url_value = image_url ? member(*image_url, "url") : nullptr;
  if (!url_value || !url_value->is_string()) return fail(400, "INVALID_IMAGE");
  const std::string_view url = url_value->get_string();
  std::string_view signature;
  std::string_view payload;
  // The declared type picks the signature, so JPEG bytes under the PNG prefix fail below.
  if (url.starts_with(png_prefix)) {
    signature = png_signature;
    payload = url.substr(png_prefix.size());
  } else if (url.starts_with(jpeg_prefix)) {
    signature = jpeg_signature;
    payload = url.substr(jpeg_prefix.size());
  } else {
    return fail(400, "INVALID_IMAGE");
  }
  // Encoding the bytes again and comparing refuses a payload that decodes but is spelled
  // differently from the canonical form. An empty payload fails too, as it cannot start with a
  // signature.
  const auto data = base64_decode_strict(payload);
  if (!data || base64_encode(*data) != payload || !data->starts_with(signature)) return fail(400, "INVALID_IMAGE");
  return {};
}

}  // namespace

Result<void> validate_image_inputs(const json::Value& engine_body, std::string_view media_marker) {
  // Every string contains the empty string, so an empty marker could not tell anything apart.
  if (media_marker.empty() || !marker_absent(engine_body, media_marker, 0)) return fail(400, "AMBIGUOUS_IMAGE_MARKER");
  const auto* messages = member(engine_body, "messages");
  if (!messages || !messages->is_array()) return fail(400, "UNSUPPORTED_IMAGE_COUNT");
  std::uint64_t images = 0;
  // The total is taken over all messages before any image is decoded, so a body with five images
  // costs no decoding.
  for (const auto& message : messages->get_array()) images = count_image_parts(images, message);
  if (images < 1 || images > most_images) return fail(400, "UNSUPPORTED_IMAGE_COUNT");
  for (const auto& message : messages->get_array()) {
    const auto* content = member(message, "content");
    if (!content || !content->is_array()) continue;
    for (const auto& part : content->get_array()) {
      if (!is_text(member(part, "type"), "image_url")) continue;
      if (auto checked = check_image(part); !checked) return checked;
    }
  }
  return {};
}

bool marker_absent(const json::Value& value, std::string_view marker, std::size_t depth) {
  if (depth > deepest_level) return false;
  switch (value.kind()) {
    case boost::json::kind::object:
      // Keys are searched as well as values, at every level.
      for (const auto& entry : value.get_object())
        if (std::string_view(entry.key()).contains(marker) || !marker_absent(entry.value(), marker, depth + 1)) return false;
      return true;
    case boost::json::kind::array:
      for (const auto& element : value.get_array())
        if (!marker_absent(element, marker, depth + 1)) return false;
      return true;
    case boost::json::kind::string: return !std::string_view(value.get_string()).contains(marker);
    default: return true;
  }
}

std::vector<json::Value> model_list_entries(const std::vector<Offer>& installed) {
  std::vector<json::Value> entries;
  for (const Offer& offer : installed) {
    if (offer.kind != "model") continue;
    json::Object entry;
    entry["id"] = offer.id;
    entry["object"] = "model";
    entry["created"] = 0;
    entry["owned_by"] = "local";
    entries.emplace_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> supported_reasoning_efforts(std::span<const json::Value> capability_profiles) {
  std::vector<std::string> efforts;
  for (const auto& profile : capability_profiles) {
    const auto* capabilities = member(profile, "capabilities");
    // A profile without supported reasoning is skipped even if it names an effort. Repeated
    // efforts stay repeated.
    if (!capabilities || !is_text(member(*capabilities, "reasoning"), "supported")) continue;
    const auto* settings = member(profile, "settings");
    const auto* effort = settings ? member(*settings, "reasoning_effort") : nullptr;
    if (effort && effort->is_string()) efforts.emplace_back(effort->get_string());
  }
  return efforts;
}

}  // namespace tavrin

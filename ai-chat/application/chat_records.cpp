/*
 * Reads Preferences from JSON text or a parsed value and checks them against fixed lists and
 * ranges. Both readers turn a decoding failure into INVALID_DATA and leave the rules to
 * validate_preferences, so a caller must run that before relying on the values.
 */
#include "ai-chat/application/chat_records.hpp"

#include <algorithm>

#include "ai-core/json/record.hpp"
#include "ai-core/unicode.hpp"

namespace tavrin::chat {

namespace {

constexpr std::array<std::string_view, 15> known_locales{"cs", "da", "de", "en", "es", "fr", "hr", "it",
                                                         "lt", "nl", "pl", "pt", "ro", "sv", "auto"};
constexpr std::array<std::string_view, 3> known_themes{"dark", "light", "system"};
constexpr std::uint32_t max_output_budget = 131072;
constexpr std::size_t max_preferred_model_bytes = 160;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_acceptable_model_name(std::string_view text) {
  // The limit counts bytes, not characters: 80 two-byte characters fill it. An empty name skips
  // the loop and passes.
  if (text.size() > max_preferred_model_bytes) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = next_code_point(text, pos);
    if (!c || is_control(*c)) return false;
  }
  return true;
}

ChatResult<Preferences> from_decoded(std::expected<Preferences, json::DecodeFault> decoded) {
  if (!decoded) return std::unexpected(invalid_data_error(decoded.error()));
  return std::move(*decoded);
}

}  // namespace

ChatResult<Preferences> read_preferences(std::string_view json_text) {
  return from_decoded(json::read_json<Preferences>(json_text));
}

ChatResult<Preferences> read_preferences(const json::Value& value) {
  return from_decoded(json::from_value<Preferences>(value));
}

ChatResult<void> validate_preferences(const Preferences& preferences) {
  // A default Preferences passes: "auto" and "system" are listed, 1024 lies between 1 and 131072,
  // and the model name is empty. A budget of 0 or 131073 is refused.
  const bool valid = std::ranges::find(known_locales, preferences.locale) != known_locales.end() &&
                     std::ranges::find(known_themes, preferences.theme) != known_themes.end() &&
                     preferences.output_budget >= 1 && preferences.output_budget <= max_output_budget &&
                     is_acceptable_model_name(preferences.preferred_model);
  if (!valid) return chat_failure("INVALID_PREFERENCES");
  return {};
}

}  // namespace tavrin::chat

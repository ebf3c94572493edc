#include "ai-core/inference/request.hpp"

#include <array>
#include <utility>

#include "ai-core/unicode.hpp"

namespace tavrin {

namespace {

std::unexpected<ValidationError> invalid_metadata() { return std::unexpected(validation_error("INVALID_CLIENT_METADATA")); }

constexpr std::array<std::pair<std::string_view, Category>, 6> category_words{{
    {"analysis", Category::analysis},
    {"summary", Category::summary},
    {"transcription", Category::transcription},
    {"classification", Category::classification},
    {"conversation", Category::conversation},
    {"unspecified", Category::unspecified},
}};

std::optional<Category> category_of_word(std::string_view word) {
  for (const auto& [text, category] : category_words)
    if (text == word) return category;
  return std::nullopt;
}

// What the client declared before normalisation.
struct Declaration {
  std::optional<std::string> application;
  std::optional<Category> category;
};

std::expected<std::optional<std::string>, ValidationError> read_application(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return invalid_metadata();
  return std::string(value.get_string());
}

// A category word, null, or the word as the only key of an object whose
// value is null.
std::expected<std::optional<Category>, ValidationError> read_category(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  std::optional<Category> category;
  if (value.is_string()) {
    category = category_of_word(value.get_string());
  } else if (value.is_object() && value.get_object().size() == 1 && value.get_object().begin()->value().is_null()) {
    category = category_of_word(value.get_object().begin()->key());
  }
  if (!category) return invalid_metadata();
  return category;
}

std::expected<Declaration, ValidationError> read_declaration(const json::Value& value) {
  const json::Value null;
  const json::Value* application = &null;
  const json::Value* category = &null;
  if (value.is_object()) {
    for (const auto& m : value.get_object()) {
      if (m.key() == "application") {
        application = &m.value();
      } else if (m.key() == "category") {
        category = &m.value();
      } else {
        return invalid_metadata();
      }
    }
  } else if (value.is_array()) {
    const json::Array& list = value.get_array();
    if (list.size() > 2) return invalid_metadata();
    if (list.size() > 0) application = &list[0];
    if (list.size() > 1) category = &list[1];
  } else {
    return invalid_metadata();
  }
  auto name = read_application(*application);
  if (!name) return std::unexpected(name.error());
  auto word = read_category(*category);
  if (!word) return std::unexpected(word.error());
  return Declaration{std::move(*name), *word};
}

bool is_forbidden_in_application(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'/' || c == U'\\';
}

// The trimmed name, none when only white space; forbidden characters are
// refused wherever they stand, trimmed ends included.
std::expected<std::optional<std::string>, ValidationError> normalise_application(std::string_view name) {
  for (std::size_t pos = 0; pos < name.size();) {
    const auto c = next_code_point(name, pos);
    if (!c || is_forbidden_in_application(*c)) return invalid_metadata();
  }
  const std::string_view trimmed = trim_unicode_whitespace(name);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.size() > 128 || code_point_count(trimmed) > 64) return invalid_metadata();
  return std::string(trimmed);
}

}  // namespace

std::expected<std::optional<RequestMetadata>, ValidationError> parse_request_metadata(
    const std::optional<json::Value>& client_metadata) {
  if (!client_metadata || client_metadata->is_null()) return std::nullopt;
  auto declaration = read_declaration(*client_metadata);
  if (!declaration) return std::unexpected(declaration.error());
  RequestMetadata metadata;
  if (declaration->application) {
    auto application = normalise_application(*declaration->application);
    if (!application) return std::unexpected(application.error());
    metadata.application = std::move(*application);
  }
  if (declaration->category != Category::unspecified) metadata.category = declaration->category;
  if (!metadata.application && !metadata.category) return std::nullopt;
  return metadata;
}

std::expected<Provenance, ValidationError> resolve_provenance(const std::optional<std::string>& key_name,
                                                              const std::optional<RequestMetadata>& metadata) {
  Provenance provenance;
  const std::optional<std::string> declared = metadata ? metadata->application : std::nullopt;
  if (declared && key_name) {
    if (trim_unicode_whitespace(*key_name) != *declared)
      return std::unexpected(validation_error("APPLICATION_IDENTITY_MISMATCH"));
    provenance.application = *key_name;
    provenance.application_verification = ApplicationVerification::verified;
  } else if (declared) {
    provenance.application = *declared;
    provenance.application_verification = ApplicationVerification::declared;
  } else if (key_name) {
    provenance.application = *key_name;
    provenance.application_verification = ApplicationVerification::verified;
  }
  provenance.category = metadata && metadata->category ? *metadata->category : Category::unspecified;
  return provenance;
}

}  // namespace tavrin

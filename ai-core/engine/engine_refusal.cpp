/*
 * Sorts an engine's failed answer into one of two client errors and, separately, turns its body
 * into a short, single-line, valid UTF-8 text.
 */
#include "ai-core/engine/engine_refusal.hpp"

#include "ai-core/json/json.hpp"
#include "ai-core/unicode.hpp"

namespace tavrin {

ApiError engine_refusal_error(unsigned status, bool complete, bool well) {
  if ((status >= 400 && status <= 499) || (status >= 500 && complete && well))
    return ApiError{"ENGINE_REQUEST_REJECTED", 400};
  return ApiError{"ENGINE_UNAVAILABLE", 503};
}

std::string engine_refusal_message(std::string_view body) {
  std::string text;
  const auto parsed = json::parse_value(body);
  const json::Value* error = parsed ? json::member(*parsed, "error") : nullptr;
  const json::Value* message = error ? json::member(*error, "message") : nullptr;
  if (message && message->is_string())
    text = utf8_lossy(message->get_string());
  else
    text = utf8_lossy(body);
  // Bytes of multi-byte characters are negative where char is signed; the c >= 0 test keeps them
  // from being blanked as control characters.
  for (char& c : text)
    if ((c >= 0 && c < 0x20) || c == 0x7f) c = ' ';
  return std::string(utf8_prefix(trim_unicode_whitespace(text), engine_refusal_limit));
}

}  // namespace tavrin

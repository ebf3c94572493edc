/*
 * Checks the engine's answer to a token count and picks the HTTP status for a failed job's code.
 * Bytes go through parse_input_token_count, which hands the parsed value to read_input_token_count
 * and returns the whole answer, not the number.
 */
#include "ai-core/inference/input_token_count.hpp"

namespace tavrin {

namespace {

std::unexpected<ApiError> count_unavailable() { return fail(503, "COUNT_UNAVAILABLE"); }

}  // namespace

Result<std::uint64_t> read_input_token_count(const json::Value& answer) {
  const json::Object* object = answer.if_object();
  const json::Value* tokens = object ? object->if_contains("input_tokens") : nullptr;
  // Stays 0 when the member is missing, of another kind, zero or negative, so the one range check
  // below refuses all of these.
  std::uint64_t count = 0;
  if (tokens && tokens->is_uint64()) count = tokens->get_uint64();
  else if (tokens && tokens->is_int64() && tokens->get_int64() > 0) count = static_cast<std::uint64_t>(tokens->get_int64());
  if (count < 1 || count > largest_input_token_count) return count_unavailable();
  // The object pointer is not null here, since a count of at least 1 can come only from one of its
  // members.
  const json::Value* kind = object->if_contains("object");
  if (!kind || !kind->is_string() || kind->get_string() != "response.input_tokens") return count_unavailable();
  return count;
}

Result<json::Value> parse_input_token_count(std::string_view bytes) {
  auto value = json::parse_strict_json(bytes, input_token_answer_limit);
  if (!value) return count_unavailable();
  if (auto count = read_input_token_count(*value); !count) return std::unexpected(count.error());
  return std::move(*value);
}

ApiError api_error_for_job_failure(std::string_view code) {
  static constexpr std::string_view request_faults[] = {
      "INVALID_IMAGE",          "CONTEXT_EXCEEDED",        "COUNT_UNQUALIFIED",       "AMBIGUOUS_IMAGE_MARKER",
      "CAPABILITY_UNAVAILABLE", "UNSUPPORTED_IMAGE_COUNT", "ENGINE_REQUEST_REJECTED", "UNSUPPORTED_IMAGE_DETAIL",
  };
  // "CONTEXT_EXCEEDED" gives 400; a code not listed, such as "COUNT_UNAVAILABLE", falls through to
  // 503.
  for (std::string_view fault : request_faults)
    if (code == fault) return ApiError{std::string(code), 400};
  return ApiError{std::string(code), 503};
}

}  // namespace tavrin

#pragma once
// The engine's input-token count answer, and the status a route answers a
// failed job with.
#include <cstdint>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin {

inline constexpr std::uint64_t input_token_answer_limit = 65'536;
inline constexpr std::uint64_t largest_input_token_count = (std::uint64_t{1} << 53) - 1;

// `input_tokens` from 1 to 2^53-1 and `object` "response.input_tokens",
// else COUNT_UNAVAILABLE (503).
Result<std::uint64_t> read_input_token_count(const json::Value& answer);

// The answer read as strict JSON of at most 64 KiB and checked as above;
// every fault is COUNT_UNAVAILABLE (503).
Result<json::Value> parse_input_token_count(std::string_view bytes);

// The job's own code, 400 for the codes that blame the request, else 503.
ApiError api_error_for_job_failure(std::string_view code);

}  // namespace tavrin

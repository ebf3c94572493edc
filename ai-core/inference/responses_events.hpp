#pragma once
// The closing events of a Responses stream, from the finished object: each
// item and part is closed, and what the stream never announced is sent whole
// first; then the final event with the whole response.
#include <set>
#include <string>
#include <vector>

#include "ai-core/json/json.hpp"

namespace tavrin {

// In order, without "sequence_number".
std::vector<json::Value> responses_event_items(const json::Value& response,
                                               const std::set<std::string, std::less<>>& announced);

}  // namespace tavrin

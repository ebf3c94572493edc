/*
 * Holds the parts of the JSON rules that need no template: reading a file's leading bytes, with a
 * read error turned into a decode fault, and writing compact text only after a UTF-8 check.
 */
#include "ai-updater/contract/json_rules.hpp"

#include <vector>

#include "ai-platform/plain_file.hpp"

namespace tavrin::updater {

namespace {

// Walks the tree with its own stack instead of recursion, so deep nesting cannot exhaust the call
// stack. Keys are checked as well as values.
bool texts_are_utf8(const json::Value& value) {
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      const auto& s = v->get_string();
      if (!json::is_valid_utf8(std::string_view(s.data(), s.size()))) return false;
    } else if (v->is_array()) {
      for (const auto& element : v->get_array()) pending.push_back(&element);
    } else if (v->is_object()) {
      for (const auto& member : v->get_object()) {
        if (!json::is_valid_utf8(std::string_view(member.key().data(), member.key().size()))) return false;
        pending.push_back(&member.value());
      }
    }
  }
  return true;
}

}  // namespace

std::expected<std::string, json::DecodeFault> read_leading_bytes(const platform::UniqueFd& file, std::size_t limit) {
  auto bytes = platform::read_at_most(file, limit);
  if (!bytes) {
    // Recast as a decode fault so that read_bounded_json has one error type for reading and
    // decoding.
    json::DecodeFault fault;
    fault.category = json::FaultCategory::data;
    fault.message = "read error: " + bytes.error().message();
    return std::unexpected(std::move(fault));
  }
  return std::move(*bytes);
}

std::optional<std::string> write_compact_checked(const json::Value& value) {
  if (!texts_are_utf8(value)) return std::nullopt;
  return json::write_compact(value);
}

}  // namespace tavrin::updater

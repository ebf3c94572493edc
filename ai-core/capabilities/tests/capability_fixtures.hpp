#pragma once
// The capability-set fixtures beside these tests and single-member edits of them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/tests/test_helpers.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::capabilities::testing {

inline json::Value parse_json(std::string_view text) { return test_helpers::parse(text); }

// "accepted", or the refusal's code and status.
inline std::string verdict(const Result<void>& result) { return result ? "accepted" : api_error_text(result.error()); }

inline std::string fixture_text(std::string_view name) {
  std::ifstream in(::tavrin::test_paths::source_root().string() + "/ai-core/capabilities/tests/fixtures/" + std::string(name),
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline json::Value load_fixture(std::string_view name) { return parse_json(fixture_text(name)); }

// The parent of a JSON pointer's target and the last token.
inline std::pair<json::Value*, std::string> pointer_parent(json::Value& doc, std::string_view pointer) {
  const std::size_t last = pointer.rfind('/');
  std::string parent(pointer.substr(0, last));
  std::string token(pointer.substr(last + 1));
  boost::system::error_code ec;
  json::Value* at = parent.empty() ? &doc : doc.find_pointer(parent, ec);
  EXPECT_NE(at, nullptr) << pointer;
  return {at, token};
}

// Sets (or appends at "-") the member or element a pointer names.
inline void set_at(json::Value& doc, std::string_view pointer, json::Value value) {
  auto [parent, token] = pointer_parent(doc, pointer);
  if (parent == nullptr) return;
  if (parent->is_object()) {
    parent->get_object()[token] = std::move(value);
  } else if (token == "-") {
    parent->get_array().push_back(std::move(value));
  } else {
    parent->get_array().at(std::stoul(token)) = std::move(value);
  }
}

inline void erase_at(json::Value& doc, std::string_view pointer) {
  auto [parent, token] = pointer_parent(doc, pointer);
  if (parent == nullptr) return;
  if (parent->is_object()) {
    parent->get_object().erase(token);
  } else {
    auto& array = parent->get_array();
    array.erase(array.begin() + static_cast<std::ptrdiff_t>(std::stoul(token)));
  }
}

// One edit of a fixture: a pointer and the JSON text to put there, or
// nothing to remove the member.
struct Edit {
  std::string pointer;
  std::optional<std::string> value;
};

inline void apply(json::Value& doc, const Edit& edit) {
  if (edit.value) {
    set_at(doc, edit.pointer, parse_json(*edit.value));
  } else {
    erase_at(doc, edit.pointer);
  }
}

}  // namespace tavrin::capabilities::testing

#pragma once
// Small helpers that test files across the library share.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "ai-core/json/json.hpp"

namespace tavrin::test_helpers {

inline constexpr std::uint64_t mib = 1'048'576;

// A well-formed SHA-256 digest (that of no bytes).
inline const std::string empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The JSON text a test writes out, as a value; text that is not JSON fails the case.
inline json::Value parse(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

}  // namespace tavrin::test_helpers

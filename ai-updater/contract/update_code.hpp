#pragma once
// The updater's failures are bare upper-snake-case code texts.
#include <expected>
#include <string>

namespace tavrin::updater {

template <class T>
using CodeResult = std::expected<T, std::string>;

inline std::unexpected<std::string> code(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace tavrin::updater

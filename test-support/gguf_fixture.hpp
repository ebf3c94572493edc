#pragma once
// GGUF headers made to measure: the magic, a version, no tensors and the
// key-value pairs given, each value already in its encoded form.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::testing::gguf {

template <class T>
std::string raw(T value) {
  std::string bytes(sizeof(T), '\0');
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

inline std::string text(std::string_view value) { return raw<std::uint64_t>(value.size()) + std::string(value); }

// A pair's type and value: e.g. u32(4096), str("llama").
struct Value {
  std::uint32_t type;
  std::string bytes;
};
inline Value u32(std::uint32_t value) { return {4, raw(value)}; }
inline Value u64(std::uint64_t value) { return {10, raw(value)}; }
inline Value i32(std::int32_t value) { return {5, raw(value)}; }
inline Value str(std::string_view value) { return {8, text(value)}; }
// An array of strings, as the tokenizer's lists are.
inline Value strings(const std::vector<std::string>& values) {
  std::string bytes = raw<std::uint32_t>(8) + raw<std::uint64_t>(values.size());
  for (const auto& value : values) bytes += text(value);
  return {9, bytes};
}

inline std::string header(const std::vector<std::pair<std::string, Value>>& pairs, std::uint32_t version = 3) {
  std::string bytes = "GGUF" + raw(version) + raw<std::uint64_t>(0) + raw<std::uint64_t>(pairs.size());
  for (const auto& [key, value] : pairs) bytes += text(key) + raw(value.type) + value.bytes;
  return bytes;
}

// A header of `count` pairs of one byte each: longer than any model's.
inline std::string many_pairs(std::size_t count) {
  std::vector<std::pair<std::string, Value>> pairs(count, {"general.k", Value{0, std::string(1, '\0')}});
  return header(pairs);
}

// What a model file's header says of a llama model trained with `context`.
inline std::string model_header(std::uint32_t context) {
  return header({{"general.architecture", str("llama")},
                 {"general.name", str("tiny")},
                 {"llama.context_length", u32(context)},
                 {"tokenizer.ggml.tokens", strings({"<s>", "</s>", "hello"})}});
}

}  // namespace tavrin::testing::gguf

#pragma once
// GGUF files made to measure: a header of the magic, a version and the
// key-value pairs given, each value already in its encoded form; and whole
// model files, that header followed by tensors of 32-bit floats.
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
inline Value f32(float value) { return {6, raw(value)}; }
inline Value boolean(bool value) { return {7, std::string(1, value ? '\1' : '\0')}; }
inline Value str(std::string_view value) { return {8, text(value)}; }
// An array of strings, as the tokenizer's lists are.
inline Value strings(const std::vector<std::string>& values) {
  std::string bytes = raw<std::uint32_t>(8) + raw<std::uint64_t>(values.size());
  for (const auto& value : values) bytes += text(value);
  return {9, bytes};
}
// Arrays of numbers: the tokenizer's scores (f32) and token types (i32).
inline Value floats(const std::vector<float>& values) {
  std::string bytes = raw<std::uint32_t>(6) + raw<std::uint64_t>(values.size());
  for (float value : values) bytes += raw(value);
  return {9, bytes};
}
inline Value ints(const std::vector<std::int32_t>& values) {
  std::string bytes = raw<std::uint32_t>(5) + raw<std::uint64_t>(values.size());
  for (std::int32_t value : values) bytes += raw(value);
  return {9, bytes};
}

using Pairs = std::vector<std::pair<std::string, Value>>;

inline std::string header(const Pairs& pairs, std::uint32_t version = 3, std::uint64_t tensors = 0) {
  std::string bytes = "GGUF" + raw(version) + raw(tensors) + raw<std::uint64_t>(pairs.size());
  for (const auto& [key, value] : pairs) bytes += text(key) + raw(value.type) + value.bytes;
  return bytes;
}

// A tensor of 32-bit floats. `dims` counts as ggml does, the length of a row
// first: a matrix of `rows` rows of `columns` is {columns, rows}, its values
// row after row.
struct Tensor {
  std::string name;
  std::vector<std::uint64_t> dims;
  std::vector<float> values;
};

// A whole model file: the header, each tensor's name, shape, type and offset,
// then the tensors' values, each at a multiple of GGUF's default alignment.
inline std::string model_file(const Pairs& pairs, const std::vector<Tensor>& tensors) {
  constexpr std::size_t alignment = 32;
  const auto padding = [](std::size_t size) { return std::string((alignment - size % alignment) % alignment, '\0'); };
  std::string bytes = header(pairs, 3, tensors.size());
  std::string data;
  for (const Tensor& tensor : tensors) {
    bytes += text(tensor.name) + raw<std::uint32_t>(tensor.dims.size());
    for (std::uint64_t dim : tensor.dims) bytes += raw(dim);
    bytes += raw<std::uint32_t>(0) + raw<std::uint64_t>(data.size());  // type 0: F32
    data.append(reinterpret_cast<const char*>(tensor.values.data()), tensor.values.size() * sizeof(float));
    data += padding(data.size());
  }
  return bytes + padding(bytes.size()) + data;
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

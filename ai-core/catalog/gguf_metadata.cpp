#include "ai-core/catalog/gguf_metadata.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace tavrin {

namespace {

enum ValueType : std::uint32_t {
  u8 = 0, i8, u16, i16, u32, i32, f32, boolean, text, array, u64, i64, f64, type_count
};

// Arrays of arrays occur; deeper nesting than this is no header of a model.
constexpr int max_array_depth = 3;
constexpr std::string_view architecture_key = "general.architecture";
constexpr std::string_view context_suffix = ".context_length";

class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  template <class T>
  std::optional<T> number() {
    if (bytes_.size() < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, bytes_.data(), sizeof(T));  // GGUF is little-endian, as this machine
    bytes_.remove_prefix(sizeof(T));
    return value;
  }
  std::optional<std::string_view> string() {
    const auto length = number<std::uint64_t>();
    if (!length || *length > bytes_.size()) return std::nullopt;
    const std::string_view text = bytes_.substr(0, *length);
    bytes_.remove_prefix(*length);
    return text;
  }
  bool skip(std::uint64_t count) {
    if (count > bytes_.size()) return false;
    bytes_.remove_prefix(count);
    return true;
  }
  std::size_t left() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

std::size_t fixed_size(std::uint32_t type) {
  static constexpr std::array<std::size_t, type_count> sizes{1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
  return type < type_count ? sizes[type] : 0;
}

bool skip_value(Cursor& cursor, std::uint32_t type, int depth) {
  if (type >= type_count) return false;
  if (type == text) return cursor.string().has_value();
  if (type != array) return cursor.skip(fixed_size(type));
  if (depth >= max_array_depth) return false;
  const auto element = cursor.number<std::uint32_t>();
  const auto count = cursor.number<std::uint64_t>();
  if (!element || !count || *element >= type_count) return false;
  if (const std::size_t size = fixed_size(*element); size != 0)
    return *count <= cursor.left() / size && cursor.skip(*count * size);
  // Each string or array takes at least eight bytes: a count past that is a lie.
  if (*count > cursor.left() / 8) return false;
  for (std::uint64_t i = 0; i < *count; ++i)
    if (!skip_value(cursor, *element, depth + 1)) return false;
  return true;
}

// A non-negative whole number of any integer type.
std::optional<std::uint64_t> whole_number(Cursor& cursor, std::uint32_t type) {
  switch (type) {
    case u8: return cursor.number<std::uint8_t>();
    case u16: return cursor.number<std::uint16_t>();
    case u32: return cursor.number<std::uint32_t>();
    case u64: return cursor.number<std::uint64_t>();
    case i8: case i16: case i32: case i64: {
      std::optional<std::int64_t> value;
      if (type == i8) value = cursor.number<std::int8_t>();
      if (type == i16) value = cursor.number<std::int16_t>();
      if (type == i32) value = cursor.number<std::int32_t>();
      if (type == i64) value = cursor.number<std::int64_t>();
      if (!value || *value < 0) return std::nullopt;
      return static_cast<std::uint64_t>(*value);
    }
    default: return std::nullopt;
  }
}

}  // namespace

std::expected<std::uint64_t, GgufFault> read_gguf_context_length(std::string_view bytes) {
  Cursor cursor(bytes);
  const auto magic = cursor.number<std::uint32_t>();
  const auto version = cursor.number<std::uint32_t>();
  const auto tensors = cursor.number<std::uint64_t>();
  const auto pairs = cursor.number<std::uint64_t>();
  // "GGUF" read little-endian; version 1 had 32-bit lengths and is long gone.
  if (!magic || *magic != 0x46554747 || !version || (*version != 2 && *version != 3) || !tensors || !pairs)
    return std::unexpected(GgufFault::malformed);

  std::optional<std::string> architecture;
  // A context length seen before the architecture named its key.
  std::optional<std::pair<std::string, std::uint64_t>> early;
  for (std::uint64_t i = 0; i < *pairs; ++i) {
    const auto key = cursor.string();
    const auto type = cursor.number<std::uint32_t>();
    if (!key || !type) return std::unexpected(GgufFault::malformed);
    if (*key == architecture_key && *type == text) {
      const auto value = cursor.string();
      if (!value) return std::unexpected(GgufFault::malformed);
      architecture = std::string(*value);
      if (early && early->first == *architecture + std::string(context_suffix)) return early->second;
      continue;
    }
    if (key->ends_with(context_suffix) && key->find('.') == key->size() - context_suffix.size()) {
      const auto value = whole_number(cursor, *type);
      if (!value) return std::unexpected(GgufFault::malformed);
      if (architecture && *key == *architecture + std::string(context_suffix)) return *value;
      if (!architecture && !early) early.emplace(std::string(*key), *value);
      continue;
    }
    if (!skip_value(cursor, *type, 0)) return std::unexpected(GgufFault::malformed);
  }
  return std::unexpected(GgufFault::missing);
}

}  // namespace tavrin

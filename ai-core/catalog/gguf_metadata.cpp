/*
 * Walks a GGUF header once, front to back, and picks the model's architecture, context length,
 * pooling type and chat template out of its key-value pairs. read_gguf_header drives a Walk, which
 * turns the source's bytes into numbers, texts and skipped values and hands the first fault up.
 * The source holds the position, so a value has to be read or skipped in full before the next key
 * can be read. A number whose key comes before the architecture is named waits in a list until the
 * name settles whose it is.
 */
#include "ai-core/catalog/gguf_metadata.hpp"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace tavrin {

namespace {

enum ValueType : std::uint32_t {
  u8 = 0, i8, u16, i16, u32, i32, f32, boolean, text, array, u64, i64, f64, type_count
};

// Arrays of arrays occur; deeper nesting than this is no header of a model.
constexpr int max_array_depth = 3;
constexpr std::string_view architecture_key = "general.architecture";
constexpr std::string_view template_key = "tokenizer.chat_template";
constexpr std::string_view context_suffix = ".context_length";
constexpr std::string_view pooling_suffix = ".pooling_type";

template <class T>
using Read = std::expected<T, GgufFault>;

std::size_t fixed_size(std::uint32_t type) {
  // Indexed by ValueType, so the order must follow the enum. Zero marks text and array, whose
  // length stands in their own bytes, and is also the answer for an unknown type.
  static constexpr std::array<std::size_t, type_count> sizes{1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
  return type < type_count ? sizes[type] : 0;
}

class Walk {
 public:
  explicit Walk(GgufSource& source) : source_(source) {}

  template <class T>
  Read<T> number() {
    const std::string_view bytes = source_.take(sizeof(T));
    if (bytes.size() < sizeof(T)) return std::unexpected(GgufFault::truncated);
    // Copied rather than cast, since the bytes may lie at any address, aligned or not.
    T value;
    std::memcpy(&value, bytes.data(), sizeof(T));  // GGUF is little-endian, as this machine
    return value;
  }

  // A count of items of at least `item_bytes` each, judged against what is
  // left and then against the bound.
  Read<std::uint64_t> count(std::uint64_t item_bytes, std::uint64_t bound) {
    auto value = number<std::uint64_t>();
    if (!value) return value;
    // Dividing what is left avoids the overflow that multiplying a huge count could bring: with
    // 120 bytes left and 12 for a pair, at most 10 pairs pass. The bound comes second, so a count
    // the file cannot hold is truncated even when it is also too long.
    if (const auto left = source_.left(); left && *value > *left / item_bytes)
      return std::unexpected(GgufFault::truncated);
    if (*value > bound) return std::unexpected(GgufFault::too_long);
    return value;
  }

  Read<std::uint64_t> text_length() { return count(1, gguf_max_text_bytes); }

  Read<std::string> string() {
    auto length = text_length();
    if (!length) return std::unexpected(length.error());
    const std::string_view bytes = source_.take(static_cast<std::size_t>(*length));
    if (bytes.size() < *length) return std::unexpected(GgufFault::truncated);
    // Copied, as the source's view ends with its next call.
    return std::string(bytes);
  }

  Read<void> skip(std::uint64_t count) {
    if (!source_.skip(count)) return std::unexpected(GgufFault::truncated);
    return {};
  }

  Read<void> skip_value(std::uint32_t type, int depth) {
    if (type >= type_count) return std::unexpected(GgufFault::damaged);
    if (type == text) {
      auto length = text_length();
      if (!length) return std::unexpected(length.error());
      return skip(*length);
    }
    if (type != array) return skip(fixed_size(type));
    // A pair's own value is at depth 0, so three arrays may lie inside one another and a fourth is
    // damage.
    if (depth >= max_array_depth) return std::unexpected(GgufFault::damaged);
    const auto element = number<std::uint32_t>();
    if (!element) return std::unexpected(element.error());
    if (*element >= type_count) return std::unexpected(GgufFault::damaged);
    // Each string or array takes at least eight bytes.
    const std::size_t size = fixed_size(*element);
    const auto items = count(size != 0 ? size : 8, gguf_max_list_items);
    if (!items) return std::unexpected(items.error());
    // Cannot overflow: count has held the items to 16,777,216 and a size is at most 8, so the
    // product stays within 134,217,728 bytes.
    if (size != 0) return skip(*items * size);
    // Texts and nested arrays have no common size, so each is walked for its own length.
    for (std::uint64_t i = 0; i < *items; ++i)
      if (auto skipped = skip_value(*element, depth + 1); !skipped) return skipped;
    return {};
  }

  // A non-negative whole number of any integer type; nothing for another type.
  Read<std::optional<std::uint64_t>> whole_number(std::uint32_t type) {
    auto widen = [](auto value) -> Read<std::optional<std::uint64_t>> {
      if (!value) return std::unexpected(value.error());
      // The number's bytes are consumed before its sign is judged, so a caller that lets a
      // negative one go still stands at the next key.
      if constexpr (std::is_signed_v<typename decltype(value)::value_type>)
        if (*value < 0) return std::unexpected(GgufFault::damaged);
      return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*value));
    };
    switch (type) {
      case u8: return widen(number<std::uint8_t>());
      case u16: return widen(number<std::uint16_t>());
      case u32: return widen(number<std::uint32_t>());
      case u64: return widen(number<std::uint64_t>());
      case i8: return widen(number<std::int8_t>());
      case i16: return widen(number<std::int16_t>());
      case i32: return widen(number<std::int32_t>());
      case i64: return widen(number<std::int64_t>());
      // Floats, booleans, texts and arrays are passed over, which leaves the walk at the next key
      // without a number.
      default: {
        auto skipped = skip_value(type, 0);
        if (!skipped) return std::unexpected(skipped.error());
        return std::optional<std::uint64_t>();
      }
    }
  }

 private:
  GgufSource& source_;
};

// "<architecture>.context_length" or "<architecture>.pooling_type": the suffix, else empty.
std::string_view architecture_key_suffix(std::string_view key) {
  // The suffix has to start at the key's first dot: in "llama.context_length" that dot is at 5,
  // which is 20 - 15, while a key with another dot before the suffix is turned away.
  for (const std::string_view suffix : {context_suffix, pooling_suffix})
    if (key.ends_with(suffix) && key.find('.') == key.size() - suffix.size()) return suffix;
  return {};
}

// Takes any suffix but the context one for pooling, so it must be given only suffixes that
// architecture_key_suffix has matched.
void set_own(GgufHeader& found, std::string_view suffix, std::uint64_t value) {
  (suffix == context_suffix ? found.context_length : found.pooling_type) = value;
}

}  // namespace

std::string_view GgufBytes::take(std::size_t count) {
  // substr cuts the piece to what is there, so a take that runs short returns the rest and leaves
  // nothing.
  const std::string_view piece = bytes_.substr(0, count);
  bytes_.remove_prefix(piece.size());
  return piece;
}

std::optional<std::uint64_t> GgufBytes::left() const {
  // For the first bytes of a file the true remainder is unknown, so Walk::count then has only its
  // bound to go by.
  if (!whole_) return std::nullopt;
  return bytes_.size();
}

bool GgufBytes::skip(std::uint64_t count) {
  if (count > bytes_.size()) {
    // Drops the rest, as a short take does, so no later read can start in the middle of a value.
    bytes_ = {};
    return false;
  }
  bytes_.remove_prefix(static_cast<std::size_t>(count));
  return true;
}

std::expected<void, GgufFault> read_gguf_header(GgufSource& source, GgufHeader& found) {
  Walk walk(source);
  const auto magic = walk.number<std::uint32_t>();
  if (!magic) return std::unexpected(magic.error());
  // "GGUF" read little-endian; version 1 had 32-bit lengths and is long gone.
  if (*magic != 0x46554747) return std::unexpected(GgufFault::damaged);
  const auto version = walk.number<std::uint32_t>();
  if (!version) return std::unexpected(version.error());
  if (*version != 2 && *version != 3) return std::unexpected(GgufFault::damaged);
  // Read to get past it; the number of tensors is not used.
  const auto tensors = walk.number<std::uint64_t>();
  if (!tensors) return std::unexpected(tensors.error());
  // A pair takes at least a key's length and a type.
  const auto pairs = walk.count(12, gguf_max_pairs);
  if (!pairs) return std::unexpected(pairs.error());

  // Numbers of architecture keys seen before the architecture named itself.
  std::vector<std::pair<std::string, std::uint64_t>> early;
  for (std::uint64_t i = 0; i < *pairs; ++i) {
    if (found.architecture && found.context_length && found.chat_template) return {};
    auto key = walk.string();
    if (!key) return std::unexpected(key.error());
    const auto type = walk.number<std::uint32_t>();
    if (!type) return std::unexpected(type.error());
    if ((*key == architecture_key || *key == template_key) && *type == text) {
      auto value = walk.string();
      if (!value) return std::unexpected(value.error());
      if (*key == template_key) {
        found.chat_template = std::move(*value);
        continue;
      }
      found.architecture = std::move(*value);
      // The check for the dot keeps longer names apart: for "llama", the key
      // "llama4.context_length" has '4' at position 5 and is left out.
      for (const auto& [name, number] : early)
        if (name.starts_with(*found.architecture) && name.size() > found.architecture->size() &&
            name[found.architecture->size()] == '.')
          set_own(found, std::string_view(name).substr(found.architecture->size()), number);
      continue;
    }
    const std::string_view suffix = architecture_key_suffix(*key);
    if (suffix.empty()) {
      if (auto skipped = walk.skip_value(*type, 0); !skipped) return skipped;
      continue;
    }
    // Settled before the value is read, because the model's own key must hold a whole number,
    // while another architecture's may hold something else.
    const bool own = found.architecture && *key == *found.architecture + std::string(suffix);
    auto value = walk.whole_number(*type);
    // Another architecture's key (a projector's, say) may be of any type.
    if (!value && !own && value.error() == GgufFault::damaged) continue;
    if (!value) return std::unexpected(value.error());
    if (own && !*value) return std::unexpected(GgufFault::damaged);
    if (own) set_own(found, suffix, **value);
    if (!found.architecture && *value) early.emplace_back(std::move(*key), **value);
  }
  if (!found.architecture || !found.context_length) return std::unexpected(GgufFault::missing);
  return {};
}

// A plain search for the word wherever it stands in the template; a longer word that contains it
// counts too.
bool chat_template_takes_tools(std::string_view chat_template) {
  return chat_template.find("tools") != std::string_view::npos;
}

}  // namespace tavrin

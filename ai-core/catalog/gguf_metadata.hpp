#pragma once
// What a GGUF file's header says of its model: the architecture, the context
// it was trained with (`<general.architecture>.context_length`, of that
// architecture only), how it pools its output (`<architecture>.pooling_type`,
// an embedding's) and the chat template. The reader walks the key-value
// pairs as far as the header goes, pulling its bytes from a source, within
// bounds on the pairs and on each value rather than a window of bytes: a
// large vocabulary before the context is read through, not refused.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

enum class GgufFault {
  damaged,    // not GGUF, an unknown version or value type, nesting no header has
  truncated,  // the bytes end inside the header, or a count needs more bytes than are left
  too_long,   // more pairs, or a longer list or text, than any model's header holds
  missing,    // a whole header without the architecture or its context length
};

// The bytes the reader walks, in order.
class GgufSource {
 public:
  virtual ~GgufSource() = default;
  // The next `count` bytes, valid until the next call; fewer only where the bytes end.
  virtual std::string_view take(std::size_t count) = 0;
  // Passes over `count` bytes; false where fewer are left.
  virtual bool skip(std::uint64_t count) = 0;
  // How many bytes are left, where the bytes are the whole file: a count that
  // could not fit in them is damage, not a long header.
  virtual std::optional<std::uint64_t> left() const = 0;
};

// Bytes held in memory: a whole file, or only the first bytes of one.
class GgufBytes final : public GgufSource {
 public:
  explicit GgufBytes(std::string_view bytes, bool whole_file = true) : bytes_(bytes), whole_(whole_file) {}
  std::string_view take(std::size_t count) override;
  bool skip(std::uint64_t count) override;
  std::optional<std::uint64_t> left() const override;

 private:
  std::string_view bytes_;
  bool whole_;
};

struct GgufHeader {
  std::optional<std::string> architecture;
  std::optional<std::uint64_t> context_length;
  std::optional<std::string> chat_template;
  std::optional<std::uint64_t> pooling_type;
};

inline constexpr std::uint64_t gguf_max_pairs = 65'536;
inline constexpr std::uint64_t gguf_max_list_items = 16'777'216;
inline constexpr std::uint64_t gguf_max_text_bytes = 64ull << 20;

// Fills `found` as it walks, so that bytes that end early still tell what
// came before; stops once the three values are known. A success has the
// architecture and its context length; the template may be absent.
std::expected<void, GgufFault> read_gguf_header(GgufSource& source, GgufHeader& found);

// Whether a chat template renders the tools a request offers.
bool chat_template_takes_tools(std::string_view chat_template);

}  // namespace tavrin

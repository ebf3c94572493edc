#pragma once
// The one value read from a GGUF file's metadata: the context its model was
// trained with, `<general.architecture>.context_length`. The reader walks the
// key-value pairs of the header from the bytes it is given and no further.
#include <cstdint>
#include <expected>
#include <string_view>

namespace tavrin {

enum class GgufFault {
  malformed,  // not GGUF, an unknown version or value type, or a length past the end
  missing,    // a well-formed header without the architecture or its context length
};

// The header's first bytes suffice: the reader stops once both keys are seen.
std::expected<std::uint64_t, GgufFault> read_gguf_context_length(std::string_view bytes);

}  // namespace tavrin

// A GGUF file's first bytes, as the local installation reads them for the
// model's context. Whatever the bytes, the reader answers a number or a fault,
// and a header cut short never gives another number than the whole one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai-core/catalog/gguf_metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto whole = tavrin::read_gguf_context_length(input);
  const auto cut = tavrin::read_gguf_context_length(input.substr(0, size / 2));
  if (cut && (!whole || *cut != *whole)) std::abort();
  return 0;
}

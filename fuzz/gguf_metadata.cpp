// A GGUF file's header, as the installations read it for the model's context
// and chat template. Whatever the bytes, the reader answers a header or a
// fault, and a header cut short never tells another context than the whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai-core/catalog/gguf_metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  tavrin::GgufBytes whole_bytes(input);
  tavrin::GgufHeader whole;
  const auto read = tavrin::read_gguf_header(whole_bytes, whole);
  tavrin::GgufBytes cut_bytes(input.substr(0, size / 2));
  tavrin::GgufHeader cut;
  (void)tavrin::read_gguf_header(cut_bytes, cut);
  if (cut.context_length && read && cut.context_length != whole.context_length) std::abort();
  if (read && (!whole.architecture || !whole.context_length)) std::abort();
  return 0;
}

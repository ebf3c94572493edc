// A release archive's tar, as the engine's installation walks it once
// gunzipped. Whatever the bytes, the walk ends in an entry list or a fault,
// every entry's data lies within the bytes, and nothing is read twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai-core/catalog/tar_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavrin::TarBytes source(std::string_view(reinterpret_cast<const char*>(data), size));
  for (;;) {
    const std::size_t before = source.left();
    auto entry = tavrin::next_tar_entry(source);
    if (!entry || !*entry) break;
    if (source.left() >= before) std::abort();
    if (!tavrin::skip_tar_data(source, (*entry)->size)) break;
  }
  return 0;
}

// The check of a typed server address: what it accepts is an origin that
// passes the check again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ai-chat/transport/server_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto origin = tavrin::chat::validate_server_url(input);
  if (!origin) return 0;
  if (!origin->starts_with("http://") && !origin->starts_with("https://")) std::abort();
  const auto again = tavrin::chat::validate_server_url(*origin);
  if (!again || *again != *origin) {
    std::fprintf(stderr, "origin does not read back: %s\n", origin->c_str());
    std::abort();
  }
  return 0;
}

// Web addresses as the Host and Origin rules read them. A host the parser
// gives back is in its serialized form, so it must read back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai-core/web_address.hpp"

namespace {

using tavrin::WebAddress;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_host_reads_back(const WebAddress& url) {
  if (!url.host || url.host->empty() || url.scheme == "file" || !tavrin::default_port(url.scheme)) return;
  std::string text = url.scheme + "://" + *url.host;
  if (url.port) text += ":" + std::to_string(*url.port);
  text += "/";
  const auto again = tavrin::parse_web_address(text);
  if (!again) fail("serialized host does not parse", text);
  if (again->host != url.host || again->port != url.port) fail("serialized host reads back differently", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // An Origin header, or any absolute address.
  if (const auto url = tavrin::parse_web_address(input)) check_host_reads_back(*url);
  // A Host header, read the way the request guard reads it.
  if (const auto host = tavrin::parse_web_address("http://" + std::string(input))) {
    if (!host->host) fail("an http address without a host", input);
    check_host_reads_back(*host);
  }
  return 0;
}

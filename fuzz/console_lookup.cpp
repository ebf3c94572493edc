// The console's file lookup over the built tree, with any request path. A
// file it finds must be named by the same components, so no path can reach
// outside the tree or a file under another name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai-server/console/console_files.hpp"
#include "embedded/console.hpp"

namespace {

// The path's components, "\" read as "/", trailing separators dropped.
std::string components_of(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto& tree = tavrin::embedded::console();
  const auto* file = tavrin::server::find_console_file(tree, path);
  if (file && components_of(path) != file->path) {
    std::fprintf(stderr, "lookup of %.*s found %.*s\n", static_cast<int>(size), path.data(),
                 static_cast<int>(file->path.size()), file->path.data());
    std::abort();
  }
  const auto answer = tavrin::server::console_asset_response(tree, path);
  if ((answer.status == 200) != (file != nullptr)) std::abort();
  return 0;
}

#pragma once
// The engine of a public release archive (.zip or .tar.gz): its llama-server
// and the libraries beside it, wherever they lie in the archive, laid out in
// `runtime/` of a staging folder, then run once to see that it runs here.
// Blocking: run on the blocking pool.
#include <filesystem>
#include <string>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"

namespace tavrin::server {

// The files laid out, each with its size, digest and mode: llama-server as
// the executable. INVALID_PACKAGE (400) for an archive of neither kind or a
// damaged one; ENGINE_EXECUTABLE_MISSING (400) without a llama-server in it.
// Links to a library beside it are laid out as copies; nothing else of the
// archive is written, and nothing outside `staging`.
Result<std::vector<Artifact>> unpack_release_engine(const std::filesystem::path& archive,
                                                    const std::filesystem::path& staging);

// What `llama-server --version` said and whether it ended well: an engine
// built for a newer system ends at once with the loader's line.
struct EngineVersionCheck {
  bool runs = false;
  std::string output;  // its last lines, as it printed them
};
EngineVersionCheck check_engine_version(const std::filesystem::path& executable);

}  // namespace tavrin::server

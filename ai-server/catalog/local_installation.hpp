#pragma once
// An engine and a model laid out from files of this machine, for a build
// without a catalog service: the same folders, records, digests and modes an
// installation leaves, written beside a server that may be running, which
// reads installed components when it starts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ai-core/api_error.hpp"

namespace tavrin::server {

struct LocalModel {
  std::filesystem::path data_dir;
  std::filesystem::path engine;   // a llama-server executable
  std::filesystem::path weights;  // a GGUF file
  std::string id;
  std::string name;
  std::uint32_t context = 0;
};

struct LocalInstallation {
  std::string engine;  // the engine the model runs on
  bool engine_reused = false;
  // Whether a server holds the data directory now; nothing when that is not known.
  std::optional<bool> server_running;
};

// Refuses, leaving the data directory as it was, an invalid id, name or
// context; weights that are not GGUF; an engine that is not an executable
// file; a data directory that is missing, another account's, or in the middle
// of a storage move; an id already installed; and a root without room.
Result<LocalInstallation> install_local_model(const LocalModel& request);

}  // namespace tavrin::server

#pragma once
// An engine and a model laid out from files of this machine, for a build
// without a catalog service: the same folders, records, digests and modes an
// installation leaves, written beside a server that may be running, which
// reads installed components when it starts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai-core/api_error.hpp"

namespace tavrin::server {

struct LocalModel {
  std::filesystem::path data_dir;
  std::filesystem::path engine;   // a llama-server executable
  std::filesystem::path weights;  // a GGUF file
  std::optional<std::filesystem::path> projector;  // a GGUF file, for vision
  std::string id;
  std::string name;
  std::optional<std::uint32_t> context;  // nothing: the one the weights' header names
  // What clients may ask of it: text, tools, json_schema, vision. None: what
  // the weights' header shows, as the catalog reads it for a hub model (tools
  // when its chat template takes them, vision with a projector).
  std::vector<std::string> capabilities;
  // Lays the engine and model out in place of the model installed with the id.
  bool replace = false;
};

// Where the capabilities laid out come from.
enum class CapabilitySource { given, template_read, template_unreadable };

struct LocalInstallation {
  std::string engine;  // the engine the model runs on
  bool engine_reused = false;
  std::uint32_t context = 0;
  std::vector<std::string> capabilities;
  CapabilitySource capabilities_from = CapabilitySource::given;
  bool replaced = false;  // a model with the id was installed and is no more
  // Whether a server holds the data directory now; nothing when that is not known.
  std::optional<bool> server_running;
};

// Refuses, leaving the data directory as it was, an invalid id, name,
// context or capability; vision without a projector or a projector without
// vision; weights or a projector that are not GGUF, and weights whose header
// names no context when none is given; an engine that is not an executable
// file; a data directory that is missing, another account's, or in the middle
// of a storage move; an id already installed unless replaced, and a replace
// while a server runs on the data directory; and a root without room.
// A replace trades the model's folder for the new one in one step; the
// model's saved profile goes with the old one, and so does an engine that no
// other model or profile names any more.
Result<LocalInstallation> install_local_model(const LocalModel& request);

}  // namespace tavrin::server

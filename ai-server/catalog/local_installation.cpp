#include "ai-server/catalog/local_installation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/catalog/package_rules.hpp"
#include "ai-core/engine/inference_target.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/unicode.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/unique_fd.hpp"
#include "ai-platform/volumes.hpp"
#include "ai-server/catalog/installation_task.hpp"
#include "ai-server/component_storage/component_migration.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view gguf_magic = "GGUF";
constexpr std::string_view weights_path = "model.gguf";
constexpr std::string_view engine_id_prefix = "llama-server-";
constexpr std::size_t engine_id_digest_digits = 12;
// A file laid out by hand has no release of its own.
constexpr std::string_view local_version = "local";
constexpr std::uint32_t min_context = 512;
constexpr std::uint32_t max_context = 262'144;
// The two offer files and the folders' entries, beside the copies.
constexpr std::uint64_t record_room = 1 << 20;

Result<void> check_request(const LocalModel& request) {
  if (!is_valid_component_id(request.id)) return fail(400, "INVALID_COMPONENT_ID");
  if (request.name.empty() || request.name.size() > max_offer_name_bytes || !json::is_valid_utf8(request.name))
    return fail(400, "INVALID_NAME");
  if (request.context < min_context || request.context > max_context) return fail(400, "INVALID_CONTEXT");
  return {};
}

// A regular file that this account can read and that opens with GGUF's magic bytes.
Result<void> check_weights(const fs::path& weights) {
  const platform::UniqueFd fd(::open(weights.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return fail(400, "MODEL_UNREADABLE");
  std::array<char, gguf_magic.size()> head{};
  if (::pread(fd.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) ||
      std::string_view(head.data(), head.size()) != gguf_magic)
    return fail(400, "MODEL_NOT_GGUF");
  return {};
}

Result<void> check_engine(const fs::path& engine) {
  struct stat info {};
  if (::stat(engine.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(engine.c_str(), R_OK | X_OK) != 0)
    return fail(400, "ENGINE_NOT_EXECUTABLE");
  return {};
}

bool is_folder(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A folder a server has started on (it makes the component folders), owned
// by this account, with no storage move under way or left to finish.
Result<void> check_data_directory(const fs::path& data_dir) {
  struct stat info {};
  if (::stat(data_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail(404, "DATA_DIRECTORY_MISSING");
  if (info.st_uid != ::geteuid()) return fail(403, "DATA_DIRECTORY_FOREIGN");
  if (!is_folder(data_dir / "engines") || !is_folder(data_dir / "models")) return fail(404, "DATA_DIRECTORY_MISSING");
  if (something_at(data_dir / journal_file_name)) return fail(409, "COMPONENT_STORAGE_BUSY");
  return {};
}

bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// An installed engine for this machine whose executable has the digest.
const Offer* engine_with_executable(const std::vector<Offer>& installed, std::string_view sha256) {
  for (const Offer& offer : installed) {
    if (offer.kind != "engine" || !offer.executable || !offer_fits_machine(offer)) continue;
    for (const Artifact& artifact : offer.artifacts)
      if (artifact.path == *offer.executable && same_digest(artifact.sha256, sha256)) return &offer;
  }
  return nullptr;
}

Offer engine_offer(const std::string& sha256) {
  Offer engine;
  engine.id = std::string(engine_id_prefix) + sha256.substr(0, engine_id_digest_digits);
  engine.kind = "engine";
  engine.name = "llama-server " + sha256.substr(0, engine_id_digest_digits);
  engine.version = std::string(local_version);
  engine.platform = std::string(own_platform);
  engine.architecture = std::string(own_architecture());
  engine.backend = "cpu";
  engine.executable = std::string(engine_executable_path);
  return engine;
}

Offer model_offer(const LocalModel& request) {
  Offer model;
  model.id = request.id;
  model.kind = "model";
  model.name = request.name;
  model.version = std::string(local_version);
  model.weights = std::string(weights_path);
  model.context = request.context;
  return model;
}

// The component assembled in a staging folder: the file copied in, and the
// record that describes it beside it. The component's own digest is its one
// file's.
Result<void> assemble(StagingFolder& staging, const DataPaths& paths, Offer& offer, const fs::path& source,
                      std::string_view path, std::optional<std::uint32_t> mode) {
  const bool engine = offer.kind == "engine";
  if (auto made = make_staging_folder(staging, component_downloads_dir(paths, offer), engine ? "install-" : "model-");
      !made)
    return made;
  const fs::path copy = staging.path() / path;
  if (auto folder = platform::create_protected_directories(copy.parent_path()); !folder)
    return std::unexpected(storage_io_error(folder.error()));
  const Artifact shape{std::string(path), 0, "", mode};
  if (auto copied = copy_file_durably(source, copy, installed_file_mode(shape)); !copied) return copied;
  auto measured = hash_file_sha256(copy);
  if (!measured) return std::unexpected(measured.error());
  offer.artifacts = {Artifact{std::string(path), measured->first, measured->second, mode}};
  offer.download_bytes = measured->first;
  offer.sha256 = measured->second;
  if (auto valid = validate_offer(offer); !valid) return std::unexpected(api_error_from_validation(valid.error()));
  if (auto written = platform::write_file_atomically(staging.path() / "offer.json", offer_file_text(offer)); !written)
    return std::unexpected(storage_io_error(written.error()));
  return {};
}

// Moved into place; a folder that another hand put there meanwhile is taken.
Result<void> place(StagingFolder& staging, const fs::path& folder, std::string_view taken) {
  auto placed = move_into_place(staging, folder);
  if (!placed && something_at(folder)) return fail(409, taken);
  return placed;
}

Result<void> check_room(const fs::path& root, std::uint64_t needed) {
  auto free = platform::volume_free_space(root);
  if (!free) return std::unexpected(storage_io_error(free.error()));
  if (*free < needed) return fail(507, "STORAGE_SPACE_EXHAUSTED");
  return {};
}

Result<std::uint64_t> local_file_size(const fs::path& file) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  if (error) return std::unexpected(storage_io_error(error));
  return size;
}

}  // namespace

Result<LocalInstallation> install_local_model(const LocalModel& request) {
  if (auto valid = check_request(request); !valid) return std::unexpected(valid.error());
  if (auto weights = check_weights(request.weights); !weights) return std::unexpected(weights.error());
  if (auto engine = check_engine(request.engine); !engine) return std::unexpected(engine.error());
  if (auto folder = check_data_directory(request.data_dir); !folder) return std::unexpected(folder.error());

  auto layout = load_storage_layout(request.data_dir);
  if (!layout) return std::unexpected(layout.error());
  DataPaths paths;
  paths.data_dir = request.data_dir;
  paths.storage = std::move(*layout);
  auto installed = load_installed_components(paths);
  if (!installed) return std::unexpected(installed.error());

  Offer model = model_offer(request);
  const fs::path model_folder = installed_component_dir(paths, model);
  if (something_at(model_folder)) return fail(409, "ALREADY_INSTALLED");

  auto executable = hash_file_sha256(request.engine);
  if (!executable) return std::unexpected(executable.error());
  LocalInstallation done;
  Offer engine = engine_offer(executable->second);
  if (const Offer* same = engine_with_executable(*installed, executable->second)) {
    engine = *same;
    done.engine_reused = true;
  }
  const fs::path engine_folder = installed_component_dir(paths, engine);
  if (!done.engine_reused && something_at(engine_folder)) return fail(409, "ENGINE_ALREADY_INSTALLED");
  model.compatible_engines = {engine.id};
  done.engine = engine.id;

  auto weights_bytes = local_file_size(request.weights);
  if (!weights_bytes) return std::unexpected(weights_bytes.error());
  const std::uint64_t engine_bytes = done.engine_reused ? 0 : executable->first;
  if (auto room = check_room(component_downloads_dir(paths, model), *weights_bytes + engine_bytes + record_room); !room)
    return std::unexpected(room.error());

  StagingFolder engine_staging;
  if (!done.engine_reused)
    if (auto assembled = assemble(engine_staging, paths, engine, request.engine, engine_executable_path,
                                  executable_artifact_mode);
        !assembled)
      return std::unexpected(assembled.error());
  StagingFolder model_staging;
  if (auto assembled = assemble(model_staging, paths, model, request.weights, weights_path, std::nullopt); !assembled)
    return std::unexpected(assembled.error());

  if (!done.engine_reused)
    if (auto placed = place(engine_staging, engine_folder, "ENGINE_ALREADY_INSTALLED"); !placed)
      return std::unexpected(placed.error());
  if (auto placed = place(model_staging, model_folder, "ALREADY_INSTALLED"); !placed) {
    // The model never came: nor does an engine laid out for it alone.
    std::error_code ignored;
    if (!done.engine_reused) fs::remove_all(engine_folder, ignored);
    return std::unexpected(placed.error());
  }
  if (auto held = platform::instance_lock_held(request.data_dir)) done.server_running = *held;
  return done;
}

}  // namespace tavrin::server

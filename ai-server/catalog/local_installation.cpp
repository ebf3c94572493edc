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
#include "ai-core/catalog/public_offers.hpp"
#include "ai-core/engine/inference_target.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/unicode.hpp"
#include "ai-core/config/profile.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/unique_fd.hpp"
#include "ai-platform/volumes.hpp"
#include "ai-server/catalog/gguf_file.hpp"
#include "ai-server/catalog/installation_task.hpp"
#include "ai-server/component_storage/component_migration.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view gguf_magic = "GGUF";
constexpr std::string_view weights_path = "model.gguf";
constexpr std::string_view projector_path = "mmproj.gguf";
constexpr std::string_view engine_id_prefix = "llama-server-";
constexpr std::size_t engine_id_digest_digits = 12;
// A file laid out by hand has no release of its own.
constexpr std::string_view local_version = "local";
// The two offer files and the folders' entries, beside the copies.
constexpr std::uint64_t record_room = 1 << 20;
// In the order a record lists them, which is the order the server reads.
constexpr std::array<std::string_view, 4> capability_names{"text", "tools", "json_schema", "vision"};

bool requested(const LocalModel& request, std::string_view capability) {
  return std::find(request.capabilities.begin(), request.capabilities.end(), capability) != request.capabilities.end();
}

// Capabilities given are checked; none given are read from the header later.
Result<void> check_capabilities(const LocalModel& request) {
  if (request.capabilities.empty()) return {};
  for (const std::string& name : request.capabilities)
    if (std::find(capability_names.begin(), capability_names.end(), name) == capability_names.end())
      return fail(400, "INVALID_CAPABILITY");
  if (requested(request, "vision") && !request.projector) return fail(400, "VISION_WITHOUT_PROJECTOR");
  if (!requested(request, "vision") && request.projector) return fail(400, "PROJECTOR_WITHOUT_VISION");
  return {};
}

Result<void> check_request(const LocalModel& request) {
  if (!is_valid_component_id(request.id)) return fail(400, "INVALID_COMPONENT_ID");
  if (request.name.empty() || request.name.size() > max_offer_name_bytes || !json::is_valid_utf8(request.name))
    return fail(400, "INVALID_NAME");
  if (request.context && (*request.context < min_model_context || *request.context > max_model_context))
    return fail(400, "INVALID_CONTEXT");
  return check_capabilities(request);
}

// A regular file that this account can read and that opens with GGUF's magic
// bytes; `what` names it in the refusals: MODEL_UNREADABLE, PROJECTOR_NOT_GGUF.
Result<void> check_gguf_file(const fs::path& file, std::string_view what) {
  const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return fail(400, std::string(what) + "_UNREADABLE");
  std::array<char, gguf_magic.size()> head{};
  if (::pread(fd.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) ||
      std::string_view(head.data(), head.size()) != gguf_magic)
    return fail(400, std::string(what) + "_NOT_GGUF");
  return {};
}

// What the weights' header settles: the context, unless given (a header
// that cannot be read then refuses the model), and the capabilities, unless
// given (one that cannot be read then shows text alone).
Result<void> read_from_header(const LocalModel& request, LocalInstallation& done) {
  const bool capabilities_given = !request.capabilities.empty();
  if (request.context) done.context = *request.context;
  if (request.context && capabilities_given) {
    done.capabilities = request.capabilities;
    return {};
  }
  auto header = read_model_header(request.weights);
  if (!request.context) {
    if (!header) return std::unexpected(header.error());
    auto context = model_context(*header);
    if (!context) return std::unexpected(context.error());
    done.context = *context;
  }
  if (capabilities_given) {
    done.capabilities = request.capabilities;
  } else {
    done.capabilities = hub_model_capabilities(header ? header->chat_template : std::nullopt, request.projector.has_value());
    done.capabilities_from = header ? CapabilitySource::template_read : CapabilitySource::template_unreadable;
  }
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

Offer model_offer(const LocalModel& request, std::uint32_t context, const std::vector<std::string>& capabilities) {
  Offer model;
  model.id = request.id;
  model.kind = "model";
  model.name = request.name;
  model.version = std::string(local_version);
  model.weights = std::string(weights_path);
  if (request.projector) model.projector = std::string(projector_path);
  for (const std::string_view name : capability_names)
    if (std::find(capabilities.begin(), capabilities.end(), name) != capabilities.end())
      model.capabilities.emplace_back(name);
  model.context = context;
  return model;
}

// One file of a component: where it comes from, and its place and mode in it.
struct ComponentFile {
  fs::path source;
  std::string_view path;
  std::optional<std::uint32_t> mode;
};

// The component assembled in a staging folder: the files copied in, and the
// record that describes them beside them. The component's own digest is its
// first file's (the executable's, the weights').
Result<void> assemble(StagingFolder& staging, const DataPaths& paths, Offer& offer,
                      const std::vector<ComponentFile>& files) {
  const bool engine = offer.kind == "engine";
  if (auto made = make_staging_folder(staging, component_downloads_dir(paths, offer), engine ? "install-" : "model-");
      !made)
    return made;
  offer.artifacts.clear();
  for (const ComponentFile& file : files) {
    const fs::path copy = staging.path() / file.path;
    if (auto folder = platform::create_protected_directories(copy.parent_path()); !folder)
      return std::unexpected(storage_io_error(folder.error()));
    const Artifact shape{std::string(file.path), 0, "", file.mode};
    if (auto copied = copy_file_durably(file.source, copy, installed_file_mode(shape)); !copied) return copied;
    auto measured = hash_file_sha256(copy);
    if (!measured) return std::unexpected(measured.error());
    offer.artifacts.push_back(Artifact{std::string(file.path), measured->first, measured->second, file.mode});
  }
  offer.download_bytes = offer.artifacts.front().bytes;
  offer.sha256 = offer.artifacts.front().sha256;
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

// A replace finds the data directory free: a running server holds the old
// model's files and its profiles, and would write those back.
Result<void> check_no_server(const fs::path& data_dir) {
  auto held = platform::instance_lock_held(data_dir);
  if (!held) return std::unexpected(storage_io_error(held.error()));
  if (*held) return fail(409, "SERVER_RUNNING");
  return {};
}

// The new model in the place of the old one, whose saved profile names what
// it ran with and goes with it. A failure trades the folders back.
Result<void> swap_model(StagingFolder& staging, const fs::path& folder, const fs::path& data_dir,
                        const std::string& id) {
  if (auto swapped = platform::exchange_durably(staging.path(), folder); !swapped)
    return std::unexpected(storage_io_error(swapped.error()));
  auto profiles = load_state_file<Profiles>(data_dir, "profiles.json");
  Result<void> saved;
  if (!profiles) {
    saved = std::unexpected(profiles.error());
  } else if (*profiles && (*profiles)->erase(id) > 0) {
    saved = save_state_file(data_dir, "profiles.json", **profiles);
  }
  if (!saved) (void)platform::exchange_durably(staging.path(), folder);
  return saved;
}

// The engines the replaced model ran on that no other model lists and no
// profile names: laid out for it alone, they go with it.
void remove_orphaned_engines(const DataPaths& paths, const std::vector<Offer>& installed, const Offer& old_model,
                             const Offer& new_model) {
  const auto profiles = load_state_file<Profiles>(paths.data_dir, "profiles.json");
  if (!profiles) return;
  for (const std::string& engine : old_model.compatible_engines) {
    auto names = [&](const Offer& offer) {
      return offer.kind == "model" && offer.id != old_model.id &&
             std::find(offer.compatible_engines.begin(), offer.compatible_engines.end(), engine) !=
                 offer.compatible_engines.end();
    };
    if (engine == new_model.compatible_engines.front() || !engine.starts_with(engine_id_prefix) ||
        std::any_of(installed.begin(), installed.end(), names))
      continue;
    if (*profiles && std::any_of((*profiles)->begin(), (*profiles)->end(),
                                 [&](const auto& saved) { return saved.second.engine == engine; }))
      continue;
    const auto offer = std::find_if(installed.begin(), installed.end(), [&](const Offer& candidate) {
      return candidate.kind == "engine" && candidate.id == engine && candidate.version == local_version;
    });
    if (offer == installed.end()) continue;
    // What stays behind is an engine no model runs on: not worth a refusal.
    std::error_code ignored;
    fs::remove_all(installed_component_dir(paths, *offer), ignored);
  }
}

}  // namespace

Result<LocalInstallation> install_local_model(const LocalModel& request) {
  if (auto valid = check_request(request); !valid) return std::unexpected(valid.error());
  if (auto weights = check_gguf_file(request.weights, "MODEL"); !weights) return std::unexpected(weights.error());
  if (request.projector)
    if (auto projector = check_gguf_file(*request.projector, "PROJECTOR"); !projector)
      return std::unexpected(projector.error());
  if (auto engine = check_engine(request.engine); !engine) return std::unexpected(engine.error());
  if (auto folder = check_data_directory(request.data_dir); !folder) return std::unexpected(folder.error());
  if (request.replace)
    if (auto free = check_no_server(request.data_dir); !free) return std::unexpected(free.error());
  LocalInstallation done;
  if (auto read = read_from_header(request, done); !read) return std::unexpected(read.error());

  auto layout = load_storage_layout(request.data_dir);
  if (!layout) return std::unexpected(layout.error());
  DataPaths paths;
  paths.data_dir = request.data_dir;
  paths.storage = std::move(*layout);
  auto installed = load_installed_components(paths);
  if (!installed) return std::unexpected(installed.error());

  Offer model = model_offer(request, done.context, done.capabilities);
  done.capabilities = model.capabilities;  // in the record's order
  const fs::path model_folder = installed_component_dir(paths, model);
  done.replaced = something_at(model_folder);
  if (done.replaced && !request.replace) return fail(409, "ALREADY_INSTALLED");
  const auto old_model = std::find_if(installed->begin(), installed->end(), [&](const Offer& offer) {
    return offer.kind == "model" && offer.id == request.id;
  });

  auto executable = hash_file_sha256(request.engine);
  if (!executable) return std::unexpected(executable.error());
  Offer engine = engine_offer(executable->second);
  if (const Offer* same = engine_with_executable(*installed, executable->second)) {
    engine = *same;
    done.engine_reused = true;
  }
  const fs::path engine_folder = installed_component_dir(paths, engine);
  if (!done.engine_reused && something_at(engine_folder)) return fail(409, "ENGINE_ALREADY_INSTALLED");
  model.compatible_engines = {engine.id};
  done.engine = engine.id;

  std::vector<ComponentFile> model_files{{request.weights, weights_path, std::nullopt}};
  if (request.projector) model_files.push_back({*request.projector, projector_path, std::nullopt});
  std::uint64_t needed = record_room + (done.engine_reused ? 0 : executable->first);
  for (const ComponentFile& file : model_files) {
    auto bytes = local_file_size(file.source);
    if (!bytes) return std::unexpected(bytes.error());
    needed += *bytes;
  }
  if (auto room = check_room(component_downloads_dir(paths, model), needed); !room) return std::unexpected(room.error());

  StagingFolder engine_staging;
  if (!done.engine_reused)
    if (auto assembled =
            assemble(engine_staging, paths, engine, {{request.engine, engine_executable_path, executable_artifact_mode}});
        !assembled)
      return std::unexpected(assembled.error());
  StagingFolder model_staging;
  if (auto assembled = assemble(model_staging, paths, model, model_files); !assembled)
    return std::unexpected(assembled.error());

  if (!done.engine_reused)
    if (auto placed = place(engine_staging, engine_folder, "ENGINE_ALREADY_INSTALLED"); !placed)
      return std::unexpected(placed.error());
  auto placed = done.replaced ? swap_model(model_staging, model_folder, request.data_dir, request.id)
                              : place(model_staging, model_folder, "ALREADY_INSTALLED");
  if (!placed) {
    // The model never came: nor does an engine laid out for it alone.
    std::error_code ignored;
    if (!done.engine_reused) fs::remove_all(engine_folder, ignored);
    return std::unexpected(placed.error());
  }
  // The staging folder holds the old model now, and removes it as it goes.
  if (done.replaced && old_model != installed->end()) remove_orphaned_engines(paths, *installed, *old_model, model);
  if (auto held = platform::instance_lock_held(request.data_dir)) done.server_running = *held;
  return done;
}

}  // namespace tavrin::server

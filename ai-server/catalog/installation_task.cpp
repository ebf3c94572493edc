/*
 * Installs one component: checks that it may be installed, downloads it, proves the bytes,
 * assembles the files in a staging folder and moves that folder into place. run_installation holds
 * the component lock throughout and hands over to install_file_set or install_package; the latter
 * passes a release archive on to install_release_engine. Each of these ends in publish, which
 * moves the folder and then registers the component. An earlier failure removes the staging folder
 * but can leave the download files, from which a later attempt resumes. Long disk work runs on the
 * blocking pool.
 */
#include "ai-server/catalog/installation_task.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/catalog/chat_architectures.hpp"
#include "ai-core/catalog/package_rules.hpp"
#include "ai-core/catalog/public_offers.hpp"
#include "ai-platform/blocking_pool.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/last_error.hpp"
#include "ai-platform/unique_fd.hpp"
#include "ai-server/catalog/catalog_source.hpp"
#include "ai-server/catalog/gguf_file.hpp"
#include "ai-server/catalog/installation_capacity.hpp"
#include "ai-server/catalog/package_verification.hpp"
#include "ai-server/catalog/release_engine.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/startup/path_containment.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Six characters out of 62 give about 56.8 billion names, so even a second attempt is rare; the
// limit only keeps the loop from running on.
constexpr int staging_name_attempts = 16;

using platform::last_error;

// make_staging_folder must be called with one of these prefixes, otherwise the start-up sweep
// would not recognise a folder left behind.
constexpr std::string_view staging_prefixes[] = {"install-", "model-"};

// A lock on the folder itself, taken without waiting: the start-up sweep
// leaves alone a staging folder whose installation still runs (another
// server may share a storage root).
platform::UniqueFd lock_folder(const fs::path& folder) {
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The lock lives as long as the descriptor and ends with the process, so a crashed installation
  // does not keep its folder locked. An empty result means that the folder could not be opened or
  // that another holds it.
  if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) fd.reset();
  return fd;
}

// Accepts just the shape staging_folder_name makes, a known prefix and six letters or digits:
// "install-Ab3dE9" passes, "install-Ab3" does not. The sweep deletes by this test, so a looser one
// could take other folders.
bool is_staging_folder_name(std::string_view name) {
  for (std::string_view prefix : staging_prefixes) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    const std::string_view tail = name.substr(prefix.size());
    return std::all_of(tail.begin(), tail.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
  }
  return false;
}

void remove_staging_folders_in(const fs::path& downloads) {
  if (!require_unlinked_path(downloads)) return;
  std::error_code error;
  // Both the constructor and increment report through the error code, so a downloads folder that
  // is absent or unreadable ends the sweep quietly instead of throwing.
  for (fs::directory_iterator it(downloads, error), end; !error && it != end; it.increment(error)) {
    if (!is_staging_folder_name(it->path().filename().string())) continue;
    // O_NOFOLLOW: a link of that name is not a staging folder.
    const platform::UniqueFd lock = lock_folder(it->path());
    // No lock means that the installation may still be running. When it is obtained it stays held
    // until the end of this pass, while the folder is deleted.
    if (!lock) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// Runs one blocking step on the pool and gives back the step's own result type, with
// storage_unavailable_error() as the fallback.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_pool(F work) {
  return platform::run_blocking_or(std::move(work), storage_unavailable_error());
}

// P10 to P12, F7 to F9.
asio::awaitable<Result<void>> publish(AppState& state, StagingFolder& staging, const fs::path& final_folder,
                                      const Offer& offer) {
  // The staging folder is taken by reference, so callers must keep theirs alive until publish has
  // ended, as they do by awaiting it.
  auto move = [&staging, final_folder] { return move_into_place(staging, final_folder); };
  auto moving = on_pool(std::move(move));
  auto moved = co_await std::move(moving);
  if (!moved) co_return std::unexpected(moved.error());
  // Registered only after the move, so the state never lists a component whose folder is not yet
  // in place.
  co_return register_installed_component(state, offer);
}

// The engine of a release archive proved by its digest: unpacked, run once,
// then its record lists the files it was unpacked into.
asio::awaitable<Result<void>> install_release_engine(AppState& state, const std::string& operation_id, Offer offer,
                                                     const fs::path& part, const fs::path& final_folder) {
  StagingFolder staging;
  if (auto made = make_staging_folder(staging, component_downloads_dir(*state.paths, offer), "install-"); !made)
    co_return std::unexpected(made.error());
  const fs::path folder = staging.path();
  // The archive proved is the one published: what it holds will not change
  // with another download, so it goes when it is no engine that runs here.
  const auto give_up = [&state, &offer] { remove_download_cache_files(*state.paths, offer); };
  auto unpack = [part, folder] { return unpack_release_engine(part, folder); };
  auto unpacking = on_pool(std::move(unpack));
  auto artifacts = co_await std::move(unpacking);
  if (!artifacts) {
    // A status of 400 blames the archive itself, so it is dropped. After any other error, such as
    // one of storage, it stays for the next attempt.
    if (artifacts.error().status == 400) give_up();
    co_return std::unexpected(artifacts.error());
  }
  auto version = [executable = folder / engine_executable_path]() -> Result<EngineVersionCheck> {
    return check_engine_version(executable);
  };
  auto checking = on_pool(std::move(version));
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(checked.error());
  // Differs from the error above: here the check was made and the engine does not run. Its output
  // is kept with the operation to show why, and the archive is dropped because it would fail
  // again.
  if (!checked->runs) {
    note_operation_output(state, operation_id, std::move(checked->output));
    give_up();
    co_return fail(400, "ENGINE_CANNOT_RUN");
  }
  // The file list is known only now that the archive is unpacked. It must be set before the offer
  // is validated, written to offer.json and registered.
  offer.artifacts = std::move(*artifacts);
  if (auto valid = validate_offer(offer); !valid) co_return std::unexpected(api_error_from_validation(valid.error()));
  // Written inside the staging folder, so that the record arrives in the final place together with
  // the files.
  if (auto written = platform::write_file_atomically(folder / "offer.json", offer_file_text(offer)); !written)
    co_return std::unexpected(storage_io_error(written.error()));
  if (auto reported = advance_operation_progress(state, operation_id, "publishing", offer.download_bytes); !reported)
    co_return std::unexpected(reported.error());
  auto published = co_await publish(state, staging, final_folder, offer);
  co_return published;
}

// Fetches one archive, proves its signature and only then unpacks it. Progress is reported before
// each stage, and an error from such a report ends the installation.
asio::awaitable<Result<void>> install_package(AppState& state, const std::string& operation_id, const Offer& offer,
                                              const fs::path& final_folder, DownloadLimits limits) {
  auto route = catalog_source(state).package_route(state, offer);
  if (!route) co_return std::unexpected(route.error());
  const fs::path part = download_cache_file(*state.paths, offer, offer.sha256);
  if (auto made = platform::create_protected_directories(part.parent_path()); !made)
    co_return std::unexpected(storage_io_error(made.error()));
  // The 0 is the progress already made before this file; a package has just one, while
  // install_file_set passes a running base here.
  auto request = routed_download(operation_id, std::move(*route), part, offer.download_bytes, 0,
                                 DownloadProfile::package, limits);
  auto downloaded = co_await download_to_part_file(state, std::move(request));
  if (!downloaded) co_return std::unexpected(downloaded.error());
  if (auto reported = advance_operation_progress(state, operation_id, "verifying", *downloaded); !reported)
    co_return std::unexpected(reported.error());

  auto settings = state.keldo;
  // Runs before anything is unpacked. A file that fails is deleted, so the next attempt does not
  // resume or reuse its bytes; should the deletion fail, the caller still gets the verdict.
  auto prove = [settings, part, offer]() -> Result<void> {
    auto verdict = verify_package_signature(*settings, part, offer);
    if (!verdict) {
      std::error_code ignored;
      fs::remove(part, ignored);
    }
    return verdict;
  };
  auto proving = on_pool(std::move(prove));
  auto proved = co_await std::move(proving);
  if (!proved) co_return std::unexpected(proved.error());
  if (auto reported = advance_operation_progress(state, operation_id, "installing", offer.download_bytes); !reported)
    co_return std::unexpected(reported.error());
  // A release archive takes its own path, because its file list is made from what it unpacks to
  // instead of being checked against the offer.
  if (offer.distribution == release_engine_distribution) {
    auto installed = co_await install_release_engine(state, operation_id, offer, part, final_folder);
    co_return installed;
  }

  // Created after the proof, so a refused archive never causes a staging folder to be made.
  StagingFolder staging;
  if (auto made = make_staging_folder(staging, component_downloads_dir(*state.paths, offer), "install-"); !made)
    co_return std::unexpected(made.error());
  const fs::path folder = staging.path();
  auto unpack = [part, folder, offer] { return verify_package(part, folder, offer); };
  auto unpacking = on_pool(std::move(unpack));
  auto unpacked = co_await std::move(unpacking);
  if (!unpacked) co_return std::unexpected(unpacked.error());
  if (auto reported = advance_operation_progress(state, operation_id, "publishing", offer.download_bytes); !reported)
    co_return std::unexpected(reported.error());
  auto published = co_await publish(state, staging, final_folder, offer);
  co_return published;
}

// F4.5: a second name for the proved download file, else a flushed copy.
Result<void> place_artifact(const fs::path& part, const fs::path& staging, const Artifact& artifact) {
  // An artifact's path may contain subfolders, which must exist before a link or a copy can be
  // made.
  const fs::path destination = staging / artifact.path;
  if (auto made = platform::create_protected_directories(destination.parent_path()); !made)
    return std::unexpected(storage_io_error(made.error()));
  // The link fails across file systems or where links are not supported, and the copy takes over.
  // Once linked, deleting the download file later removes only one of two names and the staged
  // file stays.
  if (::link(part.c_str(), destination.c_str()) == 0) return {};
  return copy_file_durably(part, destination, 0600);
}

// A hub model as its downloaded header tells it: the context it was trained
// with, and tools when its template takes them. MODEL_NOT_CHAT (400) for a
// file the engine does not run as a chat model: of such an architecture, or
// an embedding's that pools its output.
Result<Offer> with_header_facts(const fs::path& weights, Offer offer) {
  GgufHeader read;
  // What was read of the header is looked at before the call's own result. A file recognised as no
  // chat model is thus reported as MODEL_NOT_CHAT even if reading its header also gave an error.
  auto header = read_model_header(weights, &read);
  if ((read.architecture && !runs_as_chat_model(*read.architecture)) || pools_output(read.pooling_type))
    return fail(400, "MODEL_NOT_CHAT");
  if (!header) return std::unexpected(header.error());
  auto context = model_context(*header);
  if (!context) return std::unexpected(context.error());
  offer.context = *context;
  // Kept equal to the offer's context, so that the two places do not disagree.
  if (offer.model_info) offer.model_info->maximum_context = *context;
  offer.capabilities = hub_model_capabilities(header->chat_template, offer.projector.has_value());
  // The offer was changed from a file's content, so it must pass the rules again before it is
  // recorded.
  if (auto valid = validate_offer(offer); !valid) return std::unexpected(api_error_from_validation(valid.error()));
  return offer;
}

// The bytes a download file kept for one artifact; none for one longer than it.
std::uint64_t kept_part_bytes(const DataPaths& paths, const Offer& offer, const std::string& digest,
                              std::uint64_t expected) {
  struct stat info {};
  if (::stat(download_cache_file(paths, offer, digest).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  const auto length = static_cast<std::uint64_t>(info.st_size);
  // With 1000 bytes expected, a file of 400 counts 400 and one of 1000 counts in full, but one of
  // 1200 counts 0, since it cannot be a beginning of this download.
  return length <= expected ? length : 0;
}

// Takes the artifacts one after another, and each is downloaded, proved and placed before the next
// begins. The record is written when all are in the staging folder.
asio::awaitable<Result<void>> install_file_set(AppState& state, const std::string& operation_id, Offer offer,
                                               const fs::path& final_folder, DownloadLimits limits) {
  StagingFolder staging;
  if (auto made = make_staging_folder(staging, component_downloads_dir(*state.paths, offer), "model-"); !made)
    co_return std::unexpected(made.error());
  const CatalogSource& source = catalog_source(state);
  // What later files kept stays counted while earlier ones download, so that
  // the shown progress never goes back below what the step began with.
  std::uint64_t kept_later = kept_download_bytes(*state.paths, offer);
  std::uint64_t completed = 0;
  for (const auto& artifact : offer.artifacts) {
    const std::uint64_t kept_here = kept_part_bytes(*state.paths, offer, artifact.sha256, artifact.bytes);
    // The file may have changed since the sum was taken, and an unsigned subtraction below zero
    // would wrap to a huge number; the minimum prevents that.
    kept_later -= std::min(kept_later, kept_here);
    // Take two files of 1000 bytes with 300 and 500 kept. The first starts from a base of 500 and
    // reports 800; the second starts from a base of 1000 and reports 1500.
    const std::uint64_t base = completed + kept_later;
    if (auto reported = advance_operation_progress(state, operation_id, "downloading", base + kept_here); !reported)
      co_return std::unexpected(reported.error());
    auto route = source.artifact_route(state, offer, artifact);
    if (!route) co_return std::unexpected(route.error());
    const fs::path part = download_cache_file(*state.paths, offer, artifact.sha256);
    if (auto made = platform::create_protected_directories(part.parent_path()); !made)
      co_return std::unexpected(storage_io_error(made.error()));
    auto request = routed_download(operation_id, std::move(*route), part, artifact.bytes, base,
                                   DownloadProfile::artifact, limits);
    auto downloaded = co_await download_to_part_file(state, std::move(request));
    if (!downloaded) co_return std::unexpected(downloaded.error());
    const fs::path folder = staging.path();
    auto place = [part, folder, artifact]() -> Result<void> {
      // The digest is proved before the file gets a name in the staging folder, so a damaged
      // download cannot be published.
      auto matches = verify_file_digest(part, artifact.bytes, artifact.sha256);
      if (!matches) return std::unexpected(matches.error());
      if (!*matches) {
        // A bad file left in place would be taken up again by the next attempt. That is why a
        // failed deletion is reported as a storage error of its own.
        std::error_code error;
        fs::remove(part, error);
        if (error) return std::unexpected(storage_io_error(error));
        return std::unexpected(api_error_bad_request("INTEGRITY_FAILED"));
      }
      return place_artifact(part, folder, artifact);
    };
    auto placing = on_pool(std::move(place));
    auto placed = co_await std::move(placing);
    if (!placed) co_return std::unexpected(placed.error());
    // Adds the full size whether the bytes were fetched now or kept from before, so the sum ends
    // at the size of the whole set.
    completed += artifact.bytes;
  }
  if (auto reported = advance_operation_progress(state, operation_id, "publishing", completed); !reported)
    co_return std::unexpected(reported.error());
  if (offer.distribution == hub_files_distribution) {
    // Files that are no model the server runs are of no use kept: they go.
    auto describe = [weights = staging.path() / *offer.weights, offer, paths = state.paths]() -> Result<Offer> {
      auto described = with_header_facts(weights, offer);
      if (!described) remove_download_cache_files(*paths, offer);
      return described;
    };
    auto describing = on_pool(std::move(describe));
    auto described = co_await std::move(describing);
    if (!described) co_return std::unexpected(described.error());
    // Replaced before the record is written, so that offer.json and the registered component both
    // carry what the header says.
    offer = std::move(*described);
  }
  if (auto written = platform::write_file_atomically(staging.path() / "offer.json", offer_file_text(offer)); !written)
    co_return std::unexpected(storage_io_error(written.error()));
  auto published = co_await publish(state, staging, final_folder, offer);
  co_return published;
}

}  // namespace

// Runs on each early return of an installation, so the failing paths need no cleanup of their own.
// A destructor has no way to report an error; what remains is left to the start-up sweep.
StagingFolder::~StagingFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Result<void> make_staging_folder(StagingFolder& staging, const fs::path& downloads, std::string_view prefix) {
  if (auto made = platform::create_protected_directories(downloads); !made)
    return std::unexpected(storage_io_error(made.error()));
  // mkdir both tests and claims the name in one step, so two installations cannot end up with the
  // same folder. Only EEXIST leads to another name; other errors would come back with any name.
  for (int attempt = 0; attempt < staging_name_attempts; ++attempt) {
    const fs::path candidate = downloads / staging_folder_name(prefix);
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      auto lock = lock_folder(candidate);
      if (!lock) {
        const auto error = last_error();
        ::rmdir(candidate.c_str());
        return std::unexpected(storage_io_error(error));
      }
      // The staging object takes over the path and the lock together, so the folder stays marked
      // as in use for as long as the object holds it.
      staging.hold(candidate, std::move(lock));
      return {};
    }
    if (errno != EEXIST) return std::unexpected(storage_io_error(last_error()));
  }
  // Reached when every attempt met an existing name.
  return std::unexpected(storage_io_error(std::error_code(EEXIST, std::generic_category())));
}

// Puts the complete folder in its final place. The parent is created first because the move needs
// it to exist, and published() is called only after the move succeeded, so a failed move still
// leaves the cleanup to the destructor.
Result<void> move_into_place(StagingFolder& staging, const fs::path& final_folder) {
  if (auto unlinked = require_unlinked_path(final_folder); !unlinked) return std::unexpected(unlinked.error());
  if (auto made = platform::create_protected_directories(final_folder.parent_path()); !made)
    return std::unexpected(storage_io_error(made.error()));
  if (auto renamed = platform::move_file_durably(staging.path(), final_folder); !renamed)
    return std::unexpected(storage_io_error(renamed.error()));
  staging.published();
  return {};
}

Result<void> copy_file_durably(const fs::path& from, const fs::path& to, std::uint32_t mode) {
  std::error_code error;
  // With copy_options::none an existing target is an error and is not overwritten.
  fs::copy_file(from, to, fs::copy_options::none, error);
  if (error) return std::unexpected(storage_io_error(error));
  // A read-only descriptor is enough for both fchmod and fsync, and both then act on the very file
  // that was opened.
  const platform::UniqueFd fd(::open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(storage_io_error(last_error()));
  // The copy takes the source's mode; the umask does not decide either.
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) return std::unexpected(storage_io_error(last_error()));
  return {};
}

std::uint64_t kept_download_bytes(const DataPaths& paths, const Offer& offer) {
  if (!is_file_set_offer(offer)) return kept_part_bytes(paths, offer, offer.sha256, offer.download_bytes);
  std::uint64_t sum = 0;
  for (const auto& artifact : offer.artifacts) sum += kept_part_bytes(paths, offer, artifact.sha256, artifact.bytes);
  return sum;
}

// An installed component counts as its whole download, although its download files were removed:
// for 5000 bytes the answer is 5000, not 0. The digest must match too, since another build under
// the same id saves nothing.
std::uint64_t installation_bytes_kept(const AppState& state, const Offer& offer) {
  bool installed = false;
  {
    std::lock_guard lock(state.shared->mutex);
    const auto& components = state.shared->value.installed;
    installed = std::any_of(components.begin(), components.end(), [&](const Offer& component) {
      return component.id == offer.id && component.sha256 == offer.sha256;
    });
  }
  return installed ? offer.download_bytes : kept_download_bytes(*state.paths, offer);
}

// A file counts as well as a folder, and whether it is registered as installed does not matter.
bool something_at(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

void remove_interrupted_installations(const fs::path& data_dir, const Layout& layout) {
  // A set, since several locations may name the same root, which is then swept once. The data
  // folder is always included, even if the layout points elsewhere.
  std::set<fs::path> roots{data_dir, fs::path(layout.root)};
  for (const auto& [key, root] : layout.locations) roots.emplace(root);
  for (const auto& root : roots) remove_staging_folders_in(root / "downloads");
}

std::string staging_folder_name(std::string_view prefix) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name(prefix);
  // Each accepted byte picks one character: 65 gives 65 % 62 = 3, the letter D. A byte of 248 or
  // more is dropped and the loop draws again, as it does when no random byte could be had.
  while (name.size() < prefix.size() + 6) {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1) continue;
    // 248 is the largest multiple of 62 that fits: no letter is favoured.
    if (byte < 248) name.push_back(alphabet[byte % alphabet.size()]);
  }
  return name;
}

asio::awaitable<Result<void>> run_installation(AppState& state, std::string operation_id, Offer offer,
                                               DownloadLimits limits) {
  // Held until the coroutine ends, so installations run one at a time and what the checks below
  // find is not changed by another one midway.
  auto lock = state.component_lock;
  auto guard = co_await lock->lock();
  {
    std::lock_guard shared(state.shared->mutex);
    // The same id and digest is a success with nothing to do, so a repeated request does no harm.
    for (const auto& installed : state.shared->value.installed)
      if (installed.id == offer.id && installed.sha256 == offer.sha256) co_return Result<void>{};
  }
  // A model is not tied to a platform here; its engine is. An engine is tested again at this point
  // because the function does not depend on a plan having been made.
  if (offer.kind != "model") {
    if ((offer.platform && *offer.platform != own_platform) ||
        (offer.architecture && *offer.architecture != own_architecture()))
      co_return std::unexpected(api_error_bad_request("PLATFORM_MISMATCH"));
    if (offer.kind == "release") co_return std::unexpected(api_error_bad_request("USE_PROGRAM_UPDATE"));
  }
  // Space is measured again for this component alone, since the disk may have filled up in the
  // meantime. Only "insufficient" stops the installation; "unknown" goes on.
  std::vector<Offer> alone{offer};
  auto capacity = co_await assess_installation_capacity_async(state, std::move(alone), std::nullopt);
  if (!capacity) co_return std::unexpected(capacity.error());
  if (capacity->status == "insufficient") co_return fail(507, "INSTALLATION_SPACE_REQUIRED");
  const fs::path final_folder = installed_component_dir(*state.paths, offer);
  // Also stops at a folder that is present but not registered, before anything is downloaded.
  if (something_at(final_folder)) co_return std::unexpected(api_error_conflict("ALREADY_INSTALLED"));
  Result<void> installed;
  if (is_file_set_offer(offer)) {
    auto installing = install_file_set(state, operation_id, offer, final_folder, limits);
    installed = co_await std::move(installing);
  } else {
    auto installing = install_package(state, operation_id, offer, final_folder, limits);
    installed = co_await std::move(installing);
  }
  // Installed, its download files would be a second copy of it.
  if (installed) remove_download_cache_files(*state.paths, offer);
  // After a failure the download files are not cleared here, so what was fetched can serve the
  // next attempt unless a step above dropped it.
  co_return installed;
}

}  // namespace tavrin::server

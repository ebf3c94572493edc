/*
 * Works out how much more disk space an installation may take at its peak and compares it with
 * what is free. assess_installation_capacity charges each component's files to its installation
 * folder and each download to the downloads folder; assess_volume_capacity adds every charge to
 * the record of the volume that holds the folder. Charges that share a volume are therefore judged
 * by their sum, and the overall status is drawn from the volumes at the end. A failed measurement
 * becomes the status "unknown" and does not stop the assessment.
 */
#include "ai-server/catalog/installation_capacity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <openssl/evp.h>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/saturating.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/blocking_pool.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t digest_buffer = 65'536;
constexpr const char* space_required = "INSTALLATION_SPACE_REQUIRED";
constexpr const char* measurement_unavailable = "STORAGE_MEASUREMENT_UNAVAILABLE";


// Gives nothing on overflow, where saturating_add would give a capped number. The peak is compared
// with free space, so it must be exact or absent. The test subtracts first, so it cannot wrap
// itself.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  if (a > UINT64_MAX - b) return std::nullopt;
  return a + b;
}

// Clearing the peak makes this lasting: assess_volume_capacity adds only to a peak that is
// present, so one failed measurement keeps the volume unknown whatever is charged to it later.
void set_unknown(CapacityVolume& volume) {
  volume.required_peak_additional_bytes.reset();
  volume.status = "unknown";
  volume.reason = measurement_unavailable;
}

// The SHA-256 of a whole file, or nothing on a read failure.
std::optional<std::string> file_digest(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, which ends
  // as a file without a digest.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::vector<char> buffer(digest_buffer);
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is repeated; without this a signal would count as a failed
    // read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[32];
  unsigned length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  // Tested only after the context is finished and freed, so a failed read leaks nothing and the
  // digest of a partly read file is never returned.
  if (failed) return std::nullopt;
  return lower_hex(digest, length);
}

// What one download file means for the space: bytes still to fetch, bytes the disk must still
// take, bytes a partial file can resume from and bytes of a complete file. The default value has
// measured false, which says that nothing could be concluded.
struct CacheMeasure {
  std::uint64_t missing = 0;
  std::uint64_t peak = 0;
  bool measured = false;
  std::uint64_t resume = 0;
  std::uint64_t reusable = 0;
};

// Tells an absent, a partial and a complete file apart. Of 1000 bytes, an absent file misses 1000;
// one of 400 bytes misses 600 and resumes 400; one of 1000 with the right digest misses none and
// has 1000 reusable. Anything else is returned as unmeasured.
CacheMeasure measure_cache_file(const fs::path& path, std::uint64_t size, const std::string& digest) {
  if (!require_unlinked_path(path)) return {};
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Only ENOENT proves that the file is absent; after another error its state is not known.
    if (errno == ENOENT) return {size, size, true};
    return {};
  }
  if (!S_ISREG(info.st_mode)) return {};
  const auto length = static_cast<std::uint64_t>(info.st_size);
  // A download that starts over truncates this same file first: what it holds is never held twice.
  if (length < size) return {size - length, size - length, true, length, 0};
  // More bytes than expected cannot be the beginning of this download, so the file counts neither
  // as resumable nor as complete.
  if (length > size) return {};
  // Hashing reads the whole file, so it is left until the length matches exactly.
  auto actual = file_digest(path);
  if (!actual || *actual != digest) return {};
  return {0, 0, true, 0, size};
}

// One file to fetch. Its digest is also part of the name of its download file.
struct DownloadEntry {
  std::string digest;
  std::uint64_t size = 0;
};

// A file set is fetched artifact by artifact; any other offer is one archive with the offer's own
// digest and size.
std::vector<DownloadEntry> download_entries(const Offer& offer) {
  if (is_file_set_offer(offer)) {
    std::vector<DownloadEntry> entries;
    for (const auto& artifact : offer.artifacts) entries.push_back({artifact.sha256, artifact.bytes});
    return entries;
  }
  return {{offer.sha256, offer.download_bytes}};
}

// False also covers a path that exists but is no directory. Nothing is returned when stat fails
// for another reason, such as a folder that may not be searched.
std::optional<bool> directory_exists(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::nullopt;
}

// Whether the nearest existing folders of the two take one file under both names.
bool links_between(const platform::VolumeProbe& probe, const fs::path& from, const fs::path& to) {
  // Without a way to test for links the files are assumed to be copied, which gives the larger
  // estimate.
  if (!probe.hard_link) return false;
  const auto source = nearest_existing_directory(from);
  const auto target = nearest_existing_directory(to);
  return source && target && probe.hard_link(*source, *target);
}

// Zero is tested before the free space, so a volume that needs nothing is "not_required" even if
// its free space is unknown. A peak equal to the free space still fits: 500 of 500 is sufficient,
// 501 is not.
void settle_status(CapacityVolume& volume) {
  if (!volume.required_peak_additional_bytes) return set_unknown(volume);
  const std::uint64_t peak = *volume.required_peak_additional_bytes;
  volume.reason.reset();
  if (peak == 0) {
    volume.status = "not_required";
  } else if (!volume.available_bytes) {
    volume.status = "unknown";
    volume.reason = measurement_unavailable;
  } else if (peak > *volume.available_bytes) {
    volume.status = "insufficient";
    volume.reason = space_required;
  } else {
    volume.status = "sufficient";
  }
}

}  // namespace

// With the digest in the name, a new file under the same offer id starts its own download instead
// of resuming the bytes of the old one.
fs::path download_cache_file(const DataPaths& paths, const Offer& offer, const std::string& digest) {
  return downloads_dir(paths) / (offer.id + "-" + digest + ".part");
}

void remove_download_cache_files(const DataPaths& paths, const Offer& offer) {
  for (const auto& entry : download_entries(offer)) {
    std::error_code ignored;
    fs::remove(download_cache_file(paths, offer, entry.digest), ignored);
  }
}

std::expected<fs::path, std::error_code> nearest_existing_directory(const fs::path& path) {
  std::error_code error;
  fs::path current = fs::absolute(path, error);
  if (error) return std::unexpected(error);
  // Climbs until a directory is found: if only /data exists, /data/models/x gives /data. ENOTDIR
  // also climbs, since it means that a file stands where a parent folder was expected. Other
  // errors end the search.
  for (;;) {
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) return current;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // The root has no relative part, which ends the loop there; its parent would be the root
    // again.
    if (!current.has_relative_path()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    current = current.parent_path();
  }
}

void assess_volume_capacity(CapacityVolumes& volumes, const platform::VolumeProbe& probe, const fs::path& path,
                            const std::string& role, std::uint64_t installed, std::uint64_t temporary,
                            std::uint64_t reserve, bool measured, std::uint64_t peak) {
  platform::VolumeInfo facts;
  std::optional<std::string> key;
  std::optional<std::uint64_t> available;
  if (auto directory = nearest_existing_directory(path)) {
    facts = probe.info(*directory);
    auto guid = probe.guid_path(*directory);
    auto free = probe.free_space(*directory);
    // Both facts are needed. A volume without its free space could not be judged, so it is then
    // treated like one that was not recognised.
    if (guid && free) {
      key = *guid;
      available = *free;
    }
  }
  // Each unrecognised folder adds an entry, so the map's size gives a fresh number every time. Two
  // such folders are never merged, as nothing shows that they share a disk.
  if (!key) key = "unknown-" + std::to_string(volumes.size());
  auto found = volumes.find(*key);
  if (found == volumes.end()) {
    CapacityVolume volume;
    volume.id = "volume-" + std::to_string(volumes.size() + 1);
    // The free space is the figure read when the volume is first met; later charges are set
    // against that same figure.
    volume.available_bytes = available;
    volume.required_peak_additional_bytes = 0;
    volume.status = "not_required";
    found = volumes.emplace(*key, std::move(volume)).first;
  }
  CapacityVolume& volume = found->second;
  if (std::find(volume.roles.begin(), volume.roles.end(), role) == volume.roles.end()) volume.roles.push_back(role);
  // These three are figures for display and may be capped. Only the peak decides the status, and
  // it becomes unknown if it overflows.
  volume.installed_bytes = saturating_add(volume.installed_bytes, installed);
  volume.temporary_bytes = saturating_add(volume.temporary_bytes, temporary);
  volume.reserve_bytes = saturating_add(volume.reserve_bytes, reserve);
  if (measured && volume.required_peak_additional_bytes) {
    volume.required_peak_additional_bytes = checked_add(*volume.required_peak_additional_bytes, peak);
    settle_status(volume);
  } else {
    set_unknown(volume);
  }
  // The names come from the first folder that supplied a mount path and are not replaced
  // afterwards.
  if (!volume.mount_path) {
    volume.display_name = facts.display;
    volume.label = facts.label;
    volume.mount_path = facts.mount;
  }
  // A path that is not absolute or not valid UTF-8 is left empty, since it could not be written as
  // JSON text.
  std::optional<std::string> shown;
  if (path.is_absolute() && json::is_valid_utf8(path.native())) shown = display_path(path);
  for (const auto& location : volume.locations)
    if (location.role == role && location.path == shown) return;
  volume.locations.push_back(CapacityLocation{role, shown, directory_exists(path), facts.mount});
}

InstallationCapacity assess_installation_capacity(const DataPaths& paths, const std::vector<Offer>& offers,
                                                  const std::optional<Offer>& reused_engine,
                                                  const platform::VolumeProbe& probe, std::uint64_t now) {
  InstallationCapacity capacity;
  CapacityVolumes volumes;
  // Artifacts of one offer with the same digest share a download file, which must be charged only
  // once.
  std::set<fs::path> cache_paths;
  std::optional<std::uint64_t> missing = 0;
  bool file_sets = false, copied = false;
  for (const auto& offer : offers) {
    std::uint64_t installed = 0;
    for (const auto& artifact : offer.artifacts) installed = saturating_add(installed, artifact.bytes);
    // The reserve grows with the number of files: for three artifacts it is 1,048,576 + 3 * 8,192
    // = 1,073,152 bytes.
    const std::uint64_t reserve =
        saturating_add(capacity_component_reserve, capacity_artifact_reserve * offer.artifacts.size());
    capacity.installed_bytes = saturating_add(capacity.installed_bytes, installed);
    capacity.reserve_bytes = saturating_add(capacity.reserve_bytes, reserve);
    // A file fetched alone takes its place as a second name of its download: one copy,
    // where a link can be made. A package is unpacked beside its archive.
    const bool linked = is_file_set_offer(offer) && links_between(probe, downloads_dir(paths), component_downloads_dir(paths, offer));
    file_sets = file_sets || is_file_set_offer(offer);
    copied = copied || (is_file_set_offer(offer) && !linked);
    // Linked files are already charged as downloads, so only the reserve is added here. For a new
    // file of 1000 bytes on a single volume the peak is 1000 plus the reserve when linked, and
    // 2000 plus the reserve when copied.
    const auto component_peak = linked ? std::optional(reserve) : checked_add(installed, reserve);
    assess_volume_capacity(volumes, probe, installed_component_dir(paths, offer),
                           offer.kind == "engine" ? "engine_installation" : "model_installation", installed, 0,
                           reserve, component_peak.has_value(), component_peak.value_or(0));
    for (const auto& entry : download_entries(offer)) {
      const fs::path cache = download_cache_file(paths, offer, entry.digest);
      if (!cache_paths.insert(cache).second) continue;
      const CacheMeasure measure = measure_cache_file(cache, entry.size, entry.digest);
      capacity.resume_bytes = saturating_add(capacity.resume_bytes, measure.resume);
      capacity.reusable_download_bytes = saturating_add(capacity.reusable_download_bytes, measure.reusable);
      // The temporary figure takes the whole size even if part of it is on disk already; the peak
      // takes only what is lacking.
      capacity.temporary_bytes = saturating_add(capacity.temporary_bytes, entry.size);
      if (missing && measure.measured) missing = checked_add(*missing, measure.missing);
      else missing.reset();
      assess_volume_capacity(volumes, probe, downloads_dir(paths), "download_cache", 0, entry.size, 0,
                             measure.measured, measure.peak);
    }
  }
  // Adds no bytes, but makes the engine's volume and folder appear in the result.
  if (reused_engine)
    assess_volume_capacity(volumes, probe, installed_component_dir(paths, *reused_engine), "reused_engine", 0, 0, 0,
                           true, 0);
  bool insufficient = false, unknown = false, all_not_required = true;
  std::optional<std::uint64_t> peak = 0;
  for (auto& [key, volume] : volumes) {
    insufficient = insufficient || volume.status == "insufficient";
    unknown = unknown || volume.status == "unknown";
    all_not_required = all_not_required && volume.status == "not_required";
    // The total is given only if every volume has a peak and their sum does not overflow.
    if (peak && volume.required_peak_additional_bytes) peak = checked_add(*peak, *volume.required_peak_additional_bytes);
    else peak.reset();
    capacity.volumes.push_back(volume);
  }
  // A volume that is surely too small outweighs one that could not be measured.
  if (insufficient) {
    capacity.status = "insufficient";
    capacity.reason = space_required;
  } else if (unknown) {
    capacity.status = "unknown";
    capacity.reason = measurement_unavailable;
  } else {
    capacity.status = all_not_required ? "not_required" : "sufficient";
  }
  capacity.required_peak_additional_bytes = peak;
  capacity.missing_download_bytes = missing;
  capacity.measured_at = now;
  // One copied file set decides the wording for all of them; packages installed beside file sets
  // do not change it.
  capacity.assessment_basis = !file_sets ? "unpacked_package" : copied ? "copied_download" : "linked_download";
  return capacity;
}

boost::asio::awaitable<Result<InstallationCapacity>> assess_installation_capacity_async(
    const AppState& state, std::vector<Offer> offers, std::optional<Offer> reused_engine) {
  // The task owns copies of all it uses and keeps no reference to state. The clock is read on the
  // pool, so the time stamp is that of the measurement.
  auto assess = [paths = state.paths, probe = state.volumes, clock = state.clock, offers = std::move(offers),
                 reused = std::move(reused_engine)] {
    return assess_installation_capacity(*paths, offers, reused, *probe, clock());
  };
  auto pending = platform::run_blocking(std::move(assess));
  auto outcome = co_await std::move(pending);
  if (!outcome) co_return std::unexpected(storage_unavailable_error());
  co_return std::move(*outcome);
}

}  // namespace tavrin::server

/*
 * Turns a downloaded engine archive, zip or gzipped tar, into a staged runtime folder and a
 * measured list of artifacts, and can run the resulting executable to see whether it starts. The
 * first bytes of the archive pick the format. Both formats are first reduced to one list of
 * entries, from which the executable and the libraries beside it are chosen; the chosen files are
 * then written, and links become full copies under their own names. Hashing comes last, because it
 * reads the files from staging. Names are matched across the whole list, so nothing is written
 * until the listing is complete.
 */
#include "ai-server/catalog/release_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "ai-core/catalog/package_rules.hpp"
#include "ai-core/catalog/tar_archive.hpp"
#include "ai-core/safe_path.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/last_error.hpp"
#include "ai-platform/process_launcher.hpp"
#include "ai-platform/unique_fd.hpp"
#include "ai-server/catalog/installation_task.hpp"
#include "ai-server/component_storage/component_migration.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

using platform::last_error;

constexpr std::string_view executable_name = "llama-server";
constexpr std::string_view runtime_folder = "runtime";
// More than any release holds: what an archive claims beyond it is not unpacked.
constexpr std::uint64_t max_unpacked_bytes = 4ull << 30;
// The listing holds every entry in memory, so its length is bounded: a zip is refused by its count
// up front, a tar while it is being walked.
constexpr std::size_t max_entries = 100'000;
constexpr std::size_t max_link_target = 4096;
constexpr int max_link_hops = 8;
constexpr std::size_t archive_block = 1 << 16;
constexpr std::chrono::seconds version_limit{30};
constexpr std::size_t version_output_cap = 64 << 10;
constexpr std::size_t version_output_kept = 4096;

// The one answer for an archive that is malformed, of an unknown format or over a limit. Failures
// of the local disk go through storage_io_error instead, so the two causes stay distinguishable to
// the caller.
ApiError unreadable_archive() { return api_error_bad_request("INVALID_PACKAGE"); }

// The common form of a zip or tar entry, which lets the selection ignore the format. The size is
// what the archive declares, not what was unpacked. Hard links come from tar only, and the index
// stays 0 there because a tar is read in sequence.
struct ArchiveItem {
  std::string name;
  enum class Kind { file, symbolic_link, hard_link, other } kind = Kind::other;
  std::uint64_t size = 0;
  std::string link;
  zip_uint64_t index = 0;  // in a zip
};

// Matches plain and versioned names: "libx.so" by its ending, "libx.so.1" by the ".so." inside it.
// A name such as "libx.sorted" matches neither test.
bool is_library(std::string_view name) {
  return name.ends_with(".so") || name.find(".so.") != std::string_view::npos;
}

// Writes what `read` gives (0 at the end) into a new file with `mode`, flushed.
Result<std::uint64_t> write_new_file(const fs::path& path, std::uint32_t mode,
                                     const std::function<Result<std::size_t>(char*, std::size_t)>& read) {
  // O_EXCL makes an existing file an error rather than something to overwrite, so staging must not
  // already hold this name.
  const platform::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return std::unexpected(storage_io_error(last_error()));
  // The umask does not decide what an executable is.
  if (::fchmod(out.get(), mode) != 0) return std::unexpected(storage_io_error(last_error()));
  auto block = std::make_unique<char[]>(archive_block);
  std::uint64_t written = 0;
  for (;;) {
    auto got = read(block.get(), archive_block);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    written += *got;
    // Tested before the block is written, so the file on disk never grows past the limit even when
    // the declared size was smaller than the real data.
    if (written > max_unpacked_bytes) return std::unexpected(unreadable_archive());
    for (std::size_t at = 0; at < *got;) {
      // A write may accept only part of the block; the loop continues from where it stopped, and
      // an interrupted call is repeated without moving forward.
      const ssize_t n = ::write(out.get(), block.get() + at, *got - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(storage_io_error(last_error()));
      at += static_cast<std::size_t>(n);
    }
  }
  if (::fsync(out.get()) != 0) return std::unexpected(storage_io_error(last_error()));
  return written;
}

// ---------------------------------------------------------------- zip

struct ZipCloser {
  // Discarding closes the archive without writing anything back, which suits one that is only
  // read.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// Reads a symbolic link's target, which a zip stores as the entry's data. The buffer is one byte
// longer than the limit so that an overlong target shows itself: 4096 bytes are accepted, while
// 4097 are refused instead of being cut to a different name.
Result<std::string> read_small_entry(zip_t* archive, zip_uint64_t index) {
  const ZipFile file(zip_fopen_index(archive, index, 0));
  if (!file) return std::unexpected(unreadable_archive());
  std::string text(max_link_target + 1, '\0');
  const zip_int64_t n = zip_fread(file.get(), text.data(), text.size());
  if (n < 0 || static_cast<std::size_t>(n) > max_link_target) return std::unexpected(unreadable_archive());
  text.resize(static_cast<std::size_t>(n));
  return text;
}

Result<std::vector<ArchiveItem>> zip_items(zip_t* archive) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > max_entries) return std::unexpected(unreadable_archive());
  std::vector<ArchiveItem> items;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    const char* name = zip_get_name(archive, index, 0);
    // The size must be present because unpack_zip later compares it with the number of bytes
    // actually written.
    if (!name || zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
      return std::unexpected(unreadable_archive());
    // Each entry starts as a regular file and is reclassified below only if its name or mode says
    // otherwise. An entry whose attributes give no Unix mode therefore stays a file, unless its
    // name ends in a slash.
    ArchiveItem item{name, ArchiveItem::Kind::file, stat.size, {}, index};
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
      return std::unexpected(unreadable_archive());
    const auto mode = zip_entry_mode(system, attributes);
    if (item.name.ends_with('/') || (mode && S_ISDIR(*mode))) {
      item.kind = ArchiveItem::Kind::other;
    } else if (mode && S_ISLNK(*mode)) {
      auto target = read_small_entry(archive, index);
      if (!target) return std::unexpected(target.error());
      item.kind = ArchiveItem::Kind::symbolic_link;
      item.link = std::move(*target);
    } else if (mode && !S_ISREG(*mode)) {
      item.kind = ArchiveItem::Kind::other;
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Streams one entry to its new path. The entry's handle is local, so it is closed before the
// archive that it belongs to.
Result<std::uint64_t> extract_zip_item(zip_t* archive, const ArchiveItem& item, const fs::path& to, std::uint32_t mode) {
  const ZipFile file(zip_fopen_index(archive, item.index, 0));
  if (!file) return std::unexpected(unreadable_archive());
  auto read = [&](char* into, std::size_t size) -> Result<std::size_t> {
    const zip_int64_t n = zip_fread(file.get(), into, size);
    if (n < 0) return std::unexpected(unreadable_archive());
    return static_cast<std::size_t>(n);
  };
  return write_new_file(to, mode, read);
}

// ---------------------------------------------------------------- tar.gz

// The archive's tar through zlib's gzip reader, which takes every member.
class GzipSource final : public TarSource {
 public:
  static std::optional<GzipSource> open(const fs::path& archive) {
    const int fd = ::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // On success the descriptor belongs to the gzFile and gzclose closes it too; on failure it is
    // still ours and has to be closed here.
    gzFile file = gzdopen(fd, "rb");
    if (!file) {
      ::close(fd);
      return std::nullopt;
    }
    return GzipSource(file);
  }
  // The source is moved out of open() into the optional, so the old object gives up its handle;
  // otherwise its destructor would close the file under the new one. The buffer starts afresh,
  // which is fine before the first take.
  GzipSource(GzipSource&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}
  GzipSource(const GzipSource&) = delete;
  ~GzipSource() {
    if (file_) gzclose(file_);
  }

  // Returns up to `count` bytes as a view of the internal buffer, valid only until the next call.
  // A short or empty view means the end of the data or an error, and failed() tells which.
  std::string_view take(std::size_t count) override {
    buffer_.resize(count);
    std::size_t filled = 0;
    while (filled < count && !failed_) {
      // gzread takes an unsigned length but returns an int, so one request is capped at 1 << 30 to
      // keep the count representable; larger takes go round the loop again.
      const int n = gzread(file_, buffer_.data() + filled, static_cast<unsigned>(std::min<std::size_t>(count - filled, 1 << 30)));
      if (n < 0) failed_ = true;
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    buffer_.resize(filled);
    return buffer_;
  }
  bool failed() const { return failed_; }

 private:
  explicit GzipSource(gzFile file) : file_(file) {}
  gzFile file_;
  std::string buffer_;
  bool failed_ = false;
};

// Tar writes names as `tar -C dir .` made them: "./build/bin/...".
std::string without_dot_prefix(std::string name) {
  while (name.starts_with("./")) name.erase(0, 2);
  return name;
}

// Type '7', a contiguous file, is read as an ordinary one. Directories, devices and other types
// fall to `other`, which is never unpacked.
ArchiveItem::Kind tar_kind(char type) {
  switch (type) {
    case '0': case '7': return ArchiveItem::Kind::file;
    case '1': return ArchiveItem::Kind::hard_link;
    case '2': return ArchiveItem::Kind::symbolic_link;
    default: return ArchiveItem::Kind::other;
  }
}

// One walk over the tar: `on_item` sees each entry and may read its data
// (returning how much it read); the rest of the data is passed over.
Result<void> walk_tar(const fs::path& archive, const std::function<Result<std::uint64_t>(const ArchiveItem&, TarSource&)>& on_item) {
  auto source = GzipSource::open(archive);
  if (!source) return std::unexpected(storage_io_error(last_error()));
  for (std::size_t count = 0;; ++count) {
    auto entry = next_tar_entry(*source);
    if (!entry || source->failed() || count > max_entries) return std::unexpected(unreadable_archive());
    if (!*entry) return {};
    // A hard link's target is a full archive name, so it loses its "./" just as entry names do, or
    // the lookup would miss it. A symbolic link's target is relative to its own folder and is kept
    // as written.
    const ArchiveItem item{without_dot_prefix((*entry)->name), tar_kind((*entry)->type), (*entry)->size,
                    (*entry)->type == '1' ? without_dot_prefix((*entry)->link) : (*entry)->link, 0};
    auto read = on_item(item, *source);
    if (!read) return std::unexpected(read.error());
    // The callback's count must be exact: the skip starts from it, and a wrong number would make
    // the next header be read from the middle of file data.
    if (auto rest = skip_tar_data(*source, (*entry)->size, *read); !rest || source->failed())
      return std::unexpected(unreadable_archive());
  }
}

Result<std::vector<ArchiveItem>> tar_items(const fs::path& archive) {
  std::vector<ArchiveItem> items;
  auto walked = walk_tar(archive, [&](const ArchiveItem& item, TarSource&) -> Result<std::uint64_t> {
    items.push_back(item);
    return 0;
  });
  if (!walked) return std::unexpected(walked.error());
  return items;
}

// ---------------------------------------------------------------- selection

struct EngineFiles {
  // Each file of the archive to unpack, and the names it is laid out under.
  std::map<std::string, std::vector<std::string>> files;
};

// Exact match on the full archive name; when a name occurs twice, the first entry wins.
const ArchiveItem* find_item(const std::vector<ArchiveItem>& items, std::string_view name) {
  for (const auto& item : items)
    if (item.name == name) return &item;
  return nullptr;
}

// The file a name leads to through links inside the executable's folder.
const ArchiveItem* resolve_link(const std::vector<ArchiveItem>& items, const ArchiveItem& start, std::string_view folder) {
  const ArchiveItem* item = &start;
  // The bound also ends link cycles. Hop 0 looks at the starting entry, so a chain of eight links
  // still reaches its file, and a ninth link gives null.
  for (int hop = 0; hop <= max_link_hops && item; ++hop) {
    if (item->kind == ArchiveItem::Kind::file) return item;
    if (item->kind == ArchiveItem::Kind::symbolic_link) {
      // A target with a slash could point outside the folder, so only bare names are followed. The
      // folder is joined to the target without a separator and must already end in one unless it
      // is empty.
      if (item->link.find('/') != std::string::npos) return nullptr;
      item = find_item(items, std::string(folder) + item->link);
    } else if (item->kind == ArchiveItem::Kind::hard_link) {
      item = find_item(items, item->link);
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

// Picks the executable, then the libraries in the same folder, grouped by the file that each name
// resolves to. If "libx.so" links to "libx.so.1", both names land under the key of the latter, in
// archive order, and the data is unpacked once. The executable with the shortest full name wins,
// the earlier one on a tie.
Result<EngineFiles> choose_files(const std::vector<ArchiveItem>& items) {
  const ArchiveItem* executable = nullptr;
  for (const auto& item : items)
    if (path_file_name(item.name) == executable_name && item.kind != ArchiveItem::Kind::other && is_safe_relative_path(item.name) &&
        (!executable || item.name.size() < executable->name.size()))
      executable = &item;
  if (!executable) return fail(400, "ENGINE_EXECUTABLE_MISSING");
  const std::string_view folder = path_folder(executable->name);
  EngineFiles layout;
  for (const auto& item : items) {
    const std::string_view name = path_file_name(item.name);
    if (path_folder(item.name) != folder || !is_safe_relative_path(item.name) || !is_safe_relative_path(name)) continue;
    if (name != executable_name && !is_library(name)) continue;
    const ArchiveItem* file = resolve_link(items, item, folder);
    if (!file) {
      // A library link that leads nowhere is left out, but an engine without its executable is
      // refused.
      if (&item == executable) return fail(400, "ENGINE_EXECUTABLE_MISSING");
      continue;
    }
    // The archive's own path serves only as a key. Output paths are built from the last part of
    // the name, which was checked above.
    layout.files[file->name].emplace_back(name);
  }
  return layout;
}

// Gives the artifact its path and mode, with size and hash to be filled in by finish_layout. The
// mode 420 is octal 0644: 6*64 + 4*8 + 4.
Artifact artifact_shape(std::string_view name) {
  return Artifact{std::string(runtime_folder) + "/" + std::string(name), 0, "",
                  name == executable_name ? executable_artifact_mode : 420};
}

// The copies beyond the first name of a file, then every file measured.
Result<std::vector<Artifact>> finish_layout(const EngineFiles& layout, const fs::path& staging) {
  std::vector<Artifact> artifacts;
  for (const auto& [source, names] : layout.files)
    for (std::size_t i = 0; i < names.size(); ++i) {
      Artifact artifact = artifact_shape(names[i]);
      const fs::path path = staging / artifact.path;
      // Unpacking wrote only the first name, so this must run after it. Later names are copied
      // from that one, giving an installed folder without links.
      if (i > 0)
        if (auto copied = copy_file_durably(staging / artifact_shape(names[0]).path, path, installed_file_mode(artifact));
            !copied)
          return std::unexpected(copied.error());
      auto measured = hash_file_sha256(path);
      if (!measured) return std::unexpected(measured.error());
      artifact.bytes = measured->first;
      artifact.sha256 = measured->second;
      artifacts.push_back(std::move(artifact));
    }
  // The executable first, as an engine's record lists it.
  std::stable_partition(artifacts.begin(), artifacts.end(),
                        [](const Artifact& a) { return a.path == engine_executable_path; });
  return artifacts;
}

// The archive's entries as listed, and the files of the engine among them.
Result<void> take_listing(Result<std::vector<ArchiveItem>> listed, std::vector<ArchiveItem>& items, EngineFiles& layout) {
  // The entries are moved into the caller's list before the choice is made, since the selection
  // works with pointers into that list.
  if (!listed) return std::unexpected(listed.error());
  items = std::move(*listed);
  auto chosen = choose_files(items);
  if (!chosen) return std::unexpected(chosen.error());
  layout = std::move(*chosen);
  return {};
}

Result<void> unpack_zip(const fs::path& archive, const fs::path& staging, std::vector<ArchiveItem>& items, EngineFiles& layout) {
  int error = 0;
  // ZIP_CHECKCONS asks libzip for stricter consistency checks, so a zip whose records disagree is
  // refused on opening.
  Zip zip(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!zip) return std::unexpected(unreadable_archive());
  if (auto taken = take_listing(zip_items(zip.get()), items, layout); !taken) return taken;
  std::uint64_t total = 0;
  for (const auto& [source, names] : layout.files) {
    // Found without a null check because every key of the layout is the name of an entry in this
    // same list.
    const ArchiveItem* item = find_item(items, source);
    const Artifact shape = artifact_shape(names.front());
    auto written = extract_zip_item(zip.get(), *item, staging / shape.path, installed_file_mode(shape));
    if (!written) return std::unexpected(written.error());
    // Catches an entry whose data differs from its declared size, and a sum over the limit
    // although each file alone was within it.
    if (*written != item->size || (total += *written) > max_unpacked_bytes) return std::unexpected(unreadable_archive());
  }
  return {};
}

// Needs two walks, since a tar has no index and a link or library may come before the executable
// that decides which folder counts.
Result<void> unpack_tar(const fs::path& archive, const fs::path& staging, std::vector<ArchiveItem>& items, EngineFiles& layout) {
  if (auto taken = take_listing(tar_items(archive), items, layout); !taken) return taken;
  std::uint64_t total = 0;
  // A second walk writes the chosen files; each name is written once.
  std::map<std::string, bool> done;
  auto walked = walk_tar(archive, [&](const ArchiveItem& item, TarSource& source) -> Result<std::uint64_t> {
    const auto wanted = layout.files.find(item.name);
    if (item.kind != ArchiveItem::Kind::file || wanted == layout.files.end() || done[item.name]) return 0;
    done[item.name] = true;
    // Here the declared size is added before writing, so an oversized entry is refused before its
    // file is created.
    if ((total += item.size) > max_unpacked_bytes) return std::unexpected(unreadable_archive());
    std::uint64_t left = item.size;
    const Artifact shape = artifact_shape(wanted->second.front());
    auto read = [&](char* into, std::size_t size) -> Result<std::size_t> {
      // Never asks for more than the entry still holds, since further bytes belong to what follows
      // it in the tar. An entry of 100,000 bytes is taken as 65,536, then 34,464, then nothing,
      // which ends the file.
      const std::string_view piece = source.take(static_cast<std::size_t>(std::min<std::uint64_t>(size, left)));
      left -= piece.size();
      // An empty piece is a normal end only when nothing is left; otherwise the archive stopped in
      // the middle of the file.
      if (piece.empty() && left > 0) return std::unexpected(unreadable_archive());
      std::memcpy(into, piece.data(), piece.size());
      return piece.size();
    };
    auto written = write_new_file(staging / shape.path, installed_file_mode(shape), read);
    if (!written) return std::unexpected(written.error());
    return *written;
  });
  if (!walked) return std::unexpected(walked.error());
  return {};
}

// Keeps the end of the output, at most 4096 bytes, so the first line kept may be cut. Trailing
// line breaks are trimmed after that.
std::string last_lines(std::string_view output) {
  if (output.size() > version_output_kept) output = output.substr(output.size() - version_output_kept);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
  return std::string(output);
}

}  // namespace

Result<std::vector<Artifact>> unpack_release_engine(const fs::path& archive, const fs::path& staging) {
  char magic[4] = {};
  {
    const platform::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(storage_io_error(last_error()));
    // Two bytes are enough to recognise gzip. In a shorter read the remaining bytes stay zero, so
    // they cannot complete the zip signature.
    if (::pread(fd.get(), magic, sizeof magic, 0) < 2) return std::unexpected(unreadable_archive());
  }
  // The runtime folder has to exist before unpacking, because write_new_file creates files but no
  // folders.
  if (auto made = platform::create_protected_directories(staging / runtime_folder); !made)
    return std::unexpected(storage_io_error(made.error()));
  std::vector<ArchiveItem> items;
  EngineFiles layout;
  Result<void> unpacked;
  if (std::string_view(magic, 4) == "PK\x03\x04") {
    unpacked = unpack_zip(archive, staging, items, layout);
  } else if (static_cast<unsigned char>(magic[0]) == 0x1f && static_cast<unsigned char>(magic[1]) == 0x8b) {
    // The casts above matter where char is signed: 0x8b would then be negative and never equal the
    // constant.
    unpacked = unpack_tar(archive, staging, items, layout);
  } else {
    return std::unexpected(unreadable_archive());
  }
  if (!unpacked) return std::unexpected(unpacked.error());
  return finish_layout(layout, staging);
}

// Runs the executable from its own folder with `--version`, under a time limit and an output cap.
// The check passes only if an exit status exists and reports success; a launch that fails returns
// the error's message in place of the output.
EngineVersionCheck check_engine_version(const fs::path& executable) {
  platform::LaunchOptions options;
  options.program = executable;
  options.arguments = {"--version"};
  options.working_directory = executable.parent_path();
  options.environment = platform::engine_environment(executable.parent_path());
  options.capture_stdout = true;
  options.capture_stderr = true;
  auto run = platform::run_captured(options, version_limit, version_output_cap);
  if (!run) return {false, run.error().message()};
  return {run->status && run->status->success(), last_lines(run->output)};
}

}  // namespace tavrin::server

/*
 * Judges a package by reading its tar stream once, front to back, with no file unpacked to disk.
 * verify_release_bundle starts dpkg, DpkgArchive offers its output pipe as a TarSource, and
 * read_package_files turns the entries into digests and the text of bundle.json. These results
 * count only once finish() has closed the stream and seen dpkg exit with 0. The manifest is then
 * decoded, and check_bundle compares it with the collected digests through callbacks.
 */
#include "ai-updater/chat/release_bundle.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <optional>
#include <string>

#include "ai-core/catalog/tar_archive.hpp"
#include "ai-core/tokens.hpp"
#include "ai-updater/chat/installed_bundle.hpp"
#include "ai-updater/contract/json_rules.hpp"
#include "ai-updater/platform/child_processes.hpp"
#include "ai-updater/platform/failure_cause.hpp"

namespace tavrin::updater {
namespace fs = std::filesystem;

namespace {

// Bounds what read_entry holds at a time, so a large program is hashed without being in memory
// whole: 150000 bytes go as 65536, 65536 and 18928.
constexpr std::size_t piece_size = 65536;
constexpr std::size_t kept_error_bytes = 4096;

// The archive as dpkg writes it on its standard output, read as it comes;
// its error output is drained meanwhile (its last words kept), so that
// neither pipe fills while the other is read.
class DpkgArchive final : public TarSource {
 public:
  explicit DpkgArchive(StartedProgram& program) : program_(program) {}

  // Gives fewer than `count` bytes only when the stream has ended or failed, so an empty piece
  // means no more data. The view points into buffer_ and is good only until the next call.
  std::string_view take(std::size_t count) override {
    buffer_.resize(count);
    std::size_t got = 0;
    while (got < count && !ended_) {
      // poll ignores a negative descriptor, so an error pipe already at its end does not wake this
      // loop again and again.
      pollfd ends[2] = {{program_.output.get(), POLLIN, 0}, {errors_open_ ? program_.errors.get() : -1, POLLIN, 0}};
      if (::poll(ends, 2, -1) < 0) {
        if (errno == EINTR) continue;
        failed_ = ended_ = true;
        break;
      }
      if (ends[1].revents != 0) drain_errors();
      // A hang-up also sets revents, so the end of the archive is seen by the read below returning
      // 0.
      if (ends[0].revents == 0) continue;
      const ssize_t n = ::read(program_.output.get(), buffer_.data() + got, count - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed_ = true;
      if (n <= 0) ended_ = true;
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    return std::string_view(buffer_.data(), got);
  }

  // Closes the archive's pipe (a dpkg still writing then ends) and waits
  // for dpkg: whether it read the whole package.
  bool finish() {
    program_.output = platform::UniqueFd();
    while (errors_open_) drain_errors();
    // Waiting comes last: a dpkg blocked on a full error pipe would never exit.
    const auto status = wait_for_program(program_.pid);
    return !failed_ && status && *status == 0;
  }
  const std::string& errors() const { return errors_; }

 private:
  void drain_errors() {
    std::array<char, 4096> chunk;
    const ssize_t n = ::read(program_.errors.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) return;
    // A failed read closes the error output like its end does; failed_ stays as it is, since only
    // the wording of a cause is lost.
    if (n <= 0) {
      errors_open_ = false;
      return;
    }
    errors_.append(chunk.data(), static_cast<std::size_t>(n));
    // With 4000 bytes kept and 500 new ones, the oldest 404 go.
    if (errors_.size() > kept_error_bytes) errors_.erase(0, errors_.size() - kept_error_bytes);
  }

  // Must outlive this object; finish() replaces its output descriptor.
  StartedProgram& program_;
  std::string buffer_;
  std::string errors_;
  bool errors_open_ = true;
  bool ended_ = false;
  bool failed_ = false;
};

// What the package holds in the installation folder: bundle.json's first
// bytes, and the digest of each other plain file there.
struct PackageFiles {
  // An empty bundle.json is an empty string here, not none, so it is not reported as missing.
  std::optional<std::string> bundle;
  std::map<std::string, std::string> digests;  // file name -> SHA-256
};

// An entry's name without its leading "./" or "/".
std::string_view archive_path(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.starts_with('/')) name.remove_prefix(1);
  return name;
}

// The data of the entry, read to its end: its digest, and its first bytes
// when `keep` is given. None when the archive ends inside it.
std::optional<std::string> read_entry(TarSource& source, std::uint64_t size, std::string* keep) {
  Sha256Stream digest;
  for (std::uint64_t left = size; left > 0;) {
    // The minimum is taken in 64 bits before the cast, so a huge entry size cannot be cut short by
    // it.
    const std::string_view piece = source.take(static_cast<std::size_t>(std::min<std::uint64_t>(left, piece_size)));
    if (piece.empty()) return std::nullopt;
    digest.update(piece);
    // Bytes past bundle_limit are hashed but not kept, so the digest covers the whole entry even
    // when the text is cut.
    if (keep != nullptr && keep->size() < bundle_limit)
      keep->append(piece.substr(0, std::min(piece.size(), bundle_limit - keep->size())));
    left -= piece.size();
  }
  // Tar fills an entry up to whole 512-byte blocks: 1000 bytes of data are followed by 24 more
  // before the next header.
  if (!skip_tar_data(source, size, size)) return std::nullopt;
  return digest.hex();
}

// The package's files in `folder` (relative, as the archive names them).
CodeResult<PackageFiles> read_package_files(TarSource& source, const fs::path& folder) {
  PackageFiles files;
  // For "/opt/x" this is "opt/x/"; the closing slash keeps "opt/x-old/a" from matching.
  const std::string prefix = folder.relative_path().string() + "/";
  for (;;) {
    auto entry = next_tar_entry(source);
    if (!entry) return code("UPDATE_BUNDLE_INVALID");
    if (!*entry) return files;
    const std::string_view path = archive_path((*entry)->name);
    // The tar types of regular files. A link under a program's name gets no digest and so counts
    // as absent.
    const bool plain = (*entry)->type == '0' || (*entry)->type == '\0' || (*entry)->type == '7';
    const std::string_view name = path.starts_with(prefix) ? path.substr(prefix.size()) : std::string_view();
    // An empty name is an entry outside the folder or the folder itself; a slash means a
    // subfolder.
    if (!plain || name.empty() || name.find('/') != std::string_view::npos) {
      // Even an unwanted entry's data must be consumed, or the next header would be read from the
      // middle of it.
      if (!skip_tar_data(source, (*entry)->size)) return code("UPDATE_BUNDLE_INVALID");
      continue;
    }
    std::string text;
    const bool is_bundle = name == "bundle.json";
    auto digest = read_entry(source, (*entry)->size, is_bundle ? &text : nullptr);
    if (!digest) return code("UPDATE_BUNDLE_INVALID");
    if (is_bundle) files.bundle = std::move(text);
    // When a name occurs twice the later entry replaces the earlier, for the digest and the bundle
    // text alike.
    files.digests[std::string(name)] = std::move(*digest);
  }
}

}  // namespace

CodeResult<void> verify_release_bundle(const fs::path& package, const fs::path& folder, std::string_view version) {
  const std::string shown = "the package of " + std::string(version);
  const auto dpkg = child_program("dpkg");
  if (!dpkg) {
    note_failure_cause("dpkg, which reads " + shown + ", is not on the PATH");
    return code("UPDATE_BUNDLE_INVALID");
  }
  auto started = start_program_with_output(*dpkg, {"--fsys-tarfile", package.native()}, reduced_environment());
  if (!started) {
    note_failure_cause("dpkg, which reads " + shown + ", cannot start");
    return code("UPDATE_BUNDLE_INVALID");
  }
  DpkgArchive archive(*started);
  auto files = read_package_files(archive, folder);
  // Called even when reading failed, so that dpkg is waited for and its error output is complete
  // before errors() is used.
  const bool read = archive.finish();
  if (!files || !read) {
    std::string said = archive.errors();
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    // Inner line breaks become spaces, keeping the noted cause on one line.
    std::replace(said.begin(), said.end(), '\n', ' ');
    note_failure_cause("the files of " + shown + " cannot be read" + (said.empty() ? "" : ": " + said));
    return code("UPDATE_BUNDLE_INVALID");
  }
  const std::string in_package = " in " + shown;
  const std::string manifest = (folder / "bundle.json").string();
  if (!files->bundle) {
    note_failure_cause(manifest + " is not" + in_package);
    return code("UPDATE_BUNDLE_MISSING");
  }
  auto bundle = decode_record<Bundle>(*files->bundle);
  if (!bundle) {
    note_failure_cause(manifest + in_package + " is no bundle of the known form");
    return code("UPDATE_BUNDLE_INVALID");
  }
  // The callbacks capture locals by reference, so bundle_files must not be used after this
  // function returns.
  const BundleFiles bundle_files{
      manifest + in_package, [&](const std::string& name) { return (folder / name).string() + in_package; },
      [&](const std::string& name) -> CodeResult<std::string> {
        const auto found = files->digests.find(name);
        if (found != files->digests.end()) return found->second;
        note_failure_cause((folder / name).string() + " is not" + in_package);
        return code("UPDATE_BUNDLE_INCOMPLETE");
      }};
  return check_bundle(*bundle, version, bundle_files);
}

}  // namespace tavrin::updater

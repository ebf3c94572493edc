/*
 * Proves a downloaded zip against its offer and unpacks it into a staging folder. One entry point
 * reads the package file through once for its size, SHA-256 and, unless it is an engine package,
 * its minisign signature. The other opens the file again as an archive, checks the entry count and
 * identity, and extracts the entries one by one below a folder descriptor. That second step looks
 * at neither the signature nor the digest of the whole file, so a caller needs both. A failure
 * midway leaves in staging what was already written.
 */
#include "ai-server/catalog/package_verification.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/catalog/package_rules.hpp"
#include "ai-core/safe_path.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/last_error.hpp"
#include "ai-platform/process_launcher.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

using platform::UniqueFd;

using platform::last_error;

// The codes keep causes apart: INTEGRITY_FAILED for a size or digest that differs from the offer,
// INVALID_PACKAGE for an archive that cannot be read as one, INVALID_PACKAGE_PATH for an entry
// whose name or mode is refused.
ApiError integrity_failed() { return api_error_bad_request("INTEGRITY_FAILED"); }
ApiError invalid_signature() { return api_error_bad_request("INVALID_SIGNATURE"); }
ApiError invalid_package() { return api_error_bad_request("INVALID_PACKAGE"); }
ApiError invalid_package_path() { return api_error_bad_request("INVALID_PACKAGE_PATH"); }

// Proved by size and digest alone: the service's engine packages, and the
// public release archives whose digest the release list publishes.
bool is_engine_package(const Offer& offer) {
  return offer.distribution == engine_distribution || offer.distribution == release_engine_distribution;
}

// The digest is lowercase hex, because it is compared as text with the digests in the offer.
struct Measured {
  std::uint64_t bytes = 0;
  std::string sha256;
};

// Reads an open file to its end through SHA-256, each block also handed to `also`.
Result<Measured> measure(int fd, const std::function<void(std::string_view)>& also = {}) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(storage_unavailable_error());
  auto block = std::make_unique<char[]>(package_read_block);
  Measured measured;
  while (true) {
    const ssize_t n = ::read(fd, block.get(), package_read_block);
    if (n == 0) break;
    if (n < 0) {
      // A read broken off by a signal has consumed nothing, so it is simply tried again.
      if (errno == EINTR) continue;
      return std::unexpected(storage_io_error(last_error()));
    }
    measured.bytes += static_cast<std::uint64_t>(n);
    EVP_DigestUpdate(ctx.get(), block.get(), static_cast<std::size_t>(n));
    if (also) also(std::string_view(block.get(), static_cast<std::size_t>(n)));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  measured.sha256 = lower_hex(digest, length);
  return measured;
}

// O_NOFOLLOW refuses a link only as the last part of the path; links in the folders above it are
// still followed.
Result<UniqueFd> open_package(const fs::path& package) {
  const int fd = ::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(storage_io_error(last_error()));
  return UniqueFd(fd);
}

Result<void> matches_offer(const Measured& measured, const Offer& offer) {
  if (measured.bytes != offer.download_bytes || measured.sha256 != offer.sha256) return std::unexpected(integrity_failed());
  return {};
}

// ---------------------------------------------------------------- archive

struct ArchiveCloser {
  // The archive is only read, so it is discarded: zip_close would be the call that writes changes
  // back.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// Damaged or truncated data is the package's fault; a failing disk is not.
ApiError entry_read_error(zip_file_t* file) {
  zip_error_t* error = zip_file_get_error(file);
  const int code = zip_error_code_zip(error);
  if (code == ZIP_ER_READ || code == ZIP_ER_SEEK || code == ZIP_ER_MEMORY) {
    // libzip can report an error without a system code, and an error code of 0 would read as
    // success, so EIO takes its place.
    const int system = zip_error_code_system(error);
    return storage_io_error({system != 0 ? system : EIO, std::generic_category()});
  }
  return invalid_package();
}

Result<Archive> open_archive(const fs::path& package) {
  auto fd = open_package(package);
  if (!fd) return std::unexpected(fd.error());
  int error = 0;
  // ZIP_CHECKCONS has libzip compare the archive's headers with each other and refuse one that
  // contradicts itself. When opening fails the descriptor is still ours, and `fd` closes it.
  zip_t* archive = zip_fdopen(fd->get(), ZIP_CHECKCONS, &error);
  if (!archive) {
    if (error == ZIP_ER_READ || error == ZIP_ER_SEEK) return std::unexpected(storage_io_error(std::error_code(EIO, std::generic_category())));
    return std::unexpected(invalid_package());
  }
  // The archive owns the descriptor from here on.
  (void)fd->release();
  return Archive(archive);
}

// Reads package.json whole and compares its parsed value with the identity built from the offer.
// It runs before staging is made, so a package meant for another offer leaves nothing on disk.
Result<void> check_identity(zip_t* archive, const Offer& offer) {
  const zip_int64_t index = zip_name_locate(archive, "package.json", 0);
  if (index < 0) return fail(400, "PACKAGE_IDENTITY_MISSING");
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
    return fail(400, "PACKAGE_IDENTITY_MISSING");
  Entry entry(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!entry) return fail(400, "PACKAGE_IDENTITY_MISSING");
  // The size comes from the archive itself, so it is held to the cap before a buffer of that size
  // is allocated.
  if (stat.size > package_identity_cap) return std::unexpected(invalid_package());
  std::string text(static_cast<std::size_t>(stat.size), '\0');
  std::size_t filled = 0;
  char probe = 0;
  while (true) {
    // One byte more than declared is read to see the data ends where it says.
    char* into = filled < text.size() ? text.data() + filled : &probe;
    // With 10 bytes declared, reads of 6 and 4 fill the text and the next one asks for a single
    // byte into `probe`. Getting 0 ends the loop; getting 1 means there is more data than
    // declared, and the package is refused. A declared size of 0 goes straight to the probe.
    const std::size_t want = filled < text.size() ? text.size() - filled : 1;
    const zip_int64_t n = zip_fread(entry.get(), into, want);
    if (n < 0) return std::unexpected(entry_read_error(entry.get()));
    if (n == 0) break;
    if (filled >= text.size()) return std::unexpected(invalid_package());
    filled += static_cast<std::size_t>(n);
  }
  // Data that ended before the declared size is refused too, so zero padding never reaches the
  // parser.
  if (filled != text.size()) return std::unexpected(invalid_package());
  auto parsed = json::parse_value(text);
  if (!parsed) return std::unexpected(invalid_package());
  if (!same_identity_value(*parsed, package_identity_of_offer(offer))) return fail(400, "PACKAGE_IDENTITY_MISMATCH");
  return {};
}

// Opens (making when missing) each folder of `relative` below `root`,
// never through a link; the descriptor of the last one.
Result<UniqueFd> open_parent_folders(int root, std::string_view relative, std::string& leaf) {
  // A duplicate is walked instead of `root` itself, since `current` closes what it holds as it
  // moves down and the caller still needs its descriptor for the next entries.
  UniqueFd current(::dup(root));
  if (current.get() < 0) return std::unexpected(storage_io_error(last_error()));
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    // For `bin/lib/a.so` the loop enters `bin`, then `lib`, and leaves `a.so` in `leaf`. A name
    // without a slash returns the duplicate of the root at once. `..` is not refused here: the
    // path has to have passed is_safe_relative_path, as check_and_extract sees to.
    if (slash == std::string_view::npos) {
      leaf = std::string(relative.substr(start));
      return current;
    }
    const std::string segment(relative.substr(start, slash - start));
    // An existing name is accepted because entries share folders. If it is a file or a link rather
    // than a folder, the openat below fails on it.
    if (::mkdirat(current.get(), segment.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(storage_io_error(last_error()));
    const int next = ::openat(current.get(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(storage_io_error(last_error()));
    current = UniqueFd(next);
    start = slash + 1;
  }
}

// A write may take only part of the data, so the rest is offered again until nothing is left.
Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(storage_io_error(last_error()));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Steps 9 to 13 for one artifact entry: the file made new below the
// staging folder, the copy bounded by the declared size, then read back.
Result<void> extract_entry(zip_file_t* entry, int staging, const Artifact& artifact) {
  std::string leaf;
  auto parent = open_parent_folders(staging, artifact.path, leaf);
  if (!parent) return std::unexpected(parent.error());
  const std::uint32_t mode = installed_file_mode(artifact);
  // O_EXCL makes a file already present an error instead of overwriting it, so staging must not
  // hold leftovers of an earlier attempt under the same names.
  const int raw = ::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (raw < 0) return std::unexpected(storage_io_error(last_error()));
  UniqueFd out(raw);
  // The umask does not decide what an executable is.
  if (::fchmod(out.get(), mode) != 0) return std::unexpected(storage_io_error(last_error()));
  auto block = std::make_unique<char[]>(package_read_block);
  std::uint64_t count = 0;
  while (true) {
    const zip_int64_t n = zip_fread(entry, block.get(), package_read_block);
    if (n < 0) return std::unexpected(entry_read_error(entry));
    if (n == 0) break;
    count += static_cast<std::uint64_t>(n);
    // Checked before the block is written, so the file never grows past its declared size whatever
    // the entry unpacks to. With 10 bytes declared, a second block of 8 brings the count to 16 and
    // stops before it is written.
    if (count > artifact.bytes) return std::unexpected(integrity_failed());
    if (auto written = write_all(out.get(), block.get(), static_cast<std::size_t>(n)); !written) return written;
  }
  // An entry that ends early is refused here, before the cost of syncing and reading back.
  if (count != artifact.bytes) return std::unexpected(integrity_failed());
  if (::fsync(out.get()) != 0) return std::unexpected(storage_io_error(last_error()));
  out.reset();
  // The digest is taken from the file as it reads back, not from the blocks handed to write, so it
  // covers what was stored. Opening below the same parent descriptor keeps it in the folder just
  // written to.
  const int back = ::openat(parent->get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (back < 0) return std::unexpected(storage_io_error(last_error()));
  UniqueFd reread(back);
  auto measured = measure(reread.get());
  if (!measured) return std::unexpected(measured.error());
  if (measured->bytes != artifact.bytes || measured->sha256 != artifact.sha256) return std::unexpected(integrity_failed());
  return {};
}

// The name and mode are settled before anything is created. Only a name that the offer declares,
// with the same size, reaches extract_entry.
Result<void> check_and_extract(zip_t* archive, zip_uint64_t index, int staging, const Offer& offer,
                               std::set<std::string>& seen) {
  Entry entry(zip_fopen_index(archive, index, 0));
  if (!entry) return std::unexpected(invalid_package());
  const char* raw_name = zip_get_name(archive, index, 0);
  if (!raw_name) return std::unexpected(invalid_package());
  const std::string name(raw_name);
  // libzip lets two entries carry one name. Refusing the second is also what lets the entry count
  // in verify_package prove that no artifact is missing.
  if (!seen.insert(name).second) return std::unexpected(invalid_package_path());
  if (!is_safe_relative_path(name)) return std::unexpected(invalid_package_path());
  // A trailing separator marks a folder entry. Folders are made from the paths of the files, so an
  // archive has no need of them.
  if (name.ends_with('/') || name.ends_with('\\')) return std::unexpected(invalid_package_path());
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
    return std::unexpected(invalid_package());
  // An entry whose attributes give no mode passes. The archive's mode is only tested, never
  // applied: the extracted file takes its mode from the offer through installed_file_mode.
  if (const auto mode = zip_entry_mode(system, attributes); mode && (*mode & forbidden_entry_mode_bits))
    return std::unexpected(invalid_package_path());
  // check_identity has already compared this entry, and it is not written to staging. In an engine
  // package the name has no special role and must be declared like any other artifact.
  if (name == "package.json" && !is_engine_package(offer)) return {};
  const Artifact* artifact = find_named_entry(offer.artifacts, name);
  if (!artifact) return fail(400, "UNDECLARED_ARTIFACT");
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
    return std::unexpected(invalid_package());
  // This is the size the archive claims, compared before a file is made. extract_entry still
  // counts the bytes that really come out.
  if (stat.size != artifact->bytes) return std::unexpected(integrity_failed());
  return extract_entry(entry.get(), staging, *artifact);
}

}  // namespace

// The setting holds the minisign key text wrapped in base64. A key that cannot be read answers 503
// rather than 400, because the fault lies in the server's settings and not in the package.
Result<platform::MinisignPublicKey> trusted_package_key(const KeldoSettings& settings) {
  std::string_view text = settings.package_key;
  // Only one final newline is dropped; any other stray character is left for the strict decoder to
  // judge.
  if (text.ends_with('\n')) text.remove_suffix(1);
  const auto decoded = base64_decode_strict(text);
  if (!decoded || !json::is_valid_utf8(*decoded)) return fail(503, "INVALID_PUBLIC_KEY");
  auto key = platform::parse_minisign_public_key(*decoded);
  if (!key) return fail(503, "INVALID_PUBLIC_KEY");
  return *key;
}

Result<void> verify_package_signature(const KeldoSettings& settings, const fs::path& package, const Offer& offer) {
  // Engine packages return from this branch, so neither the offer's signature nor the configured
  // key is consulted for them.
  if (is_engine_package(offer)) {
    auto fd = open_package(package);
    if (!fd) return std::unexpected(fd.error());
    auto measured = measure(fd->get());
    if (!measured) return std::unexpected(measured.error());
    return matches_offer(*measured, offer);
  }
  // The signature and key are parsed before the file is opened, so a malformed one fails without
  // reading a package that may be large.
  const auto decoded = base64_decode_strict(offer.signature);
  if (!decoded || !json::is_valid_utf8(*decoded)) return std::unexpected(invalid_signature());
  const auto signature = platform::parse_minisign_signature(*decoded);
  if (!signature) return std::unexpected(invalid_signature());
  auto key = trusted_package_key(settings);
  if (!key) return std::unexpected(key.error());
  auto stream = platform::MinisignStream::start(*key, *signature);
  if (!stream) return std::unexpected(invalid_signature());
  auto fd = open_package(package);
  if (!fd) return std::unexpected(fd.error());
  // The signature and the digest are fed from the same read, so both speak of the same bytes.
  auto measured = measure(fd->get(), [&](std::string_view block) { stream->update(block); });
  if (!measured) return std::unexpected(measured.error());
  // The signature is judged before size and digest, so a package that fails both reports
  // INVALID_SIGNATURE.
  if (!stream->finish()) return std::unexpected(invalid_signature());
  return matches_offer(*measured, offer);
}

// The offer is validated first because its paths, sizes and modes steer everything after it. All
// checks that need no extraction come before staging is created.
Result<void> verify_package(const fs::path& package, const fs::path& staging, const Offer& offer) {
  if (auto valid = validate_offer(offer); !valid) return std::unexpected(api_error_from_validation(valid.error()));
  const bool engine = is_engine_package(offer);
  // For a Linux engine the mode decides whether the installed program can run, so every artifact
  // has to state one and the executable has to carry the executable mode.
  if (engine && offer.platform == "linux") {
    for (const auto& artifact : offer.artifacts)
      if (!artifact.mode) return fail(400, "INVALID_ARTIFACT_MODE");
    if (offer.executable) {
      const Artifact* executable = find_named_entry(offer.artifacts, *offer.executable);
      if (executable && executable->mode != executable_artifact_mode) return fail(400, "INVALID_ARTIFACT_MODE");
    }
  }
  auto archive = open_archive(package);
  if (!archive) return std::unexpected(archive.error());
  const zip_int64_t entries = zip_get_num_entries(archive->get(), 0);
  // The extra entry is package.json, which engine packages do not need. An offer of 3 artifacts
  // wants 4 entries; as each name must be declared and none may repeat, an exact count means all 3
  // are there.
  const std::size_t wanted = offer.artifacts.size() + (engine ? 0 : 1);
  if (entries < 0 || static_cast<std::size_t>(entries) != wanted) return fail(400, "INVALID_PACKAGE_CONTENTS");
  if (!engine)
    if (auto identity = check_identity(archive->get(), offer); !identity) return identity;
  if (auto made = platform::create_protected_directories(staging); !made)
    return std::unexpected(storage_io_error(made.error()));
  // Entries are created relative to this descriptor, so they land in the folder opened here even
  // if its path is renamed meanwhile.
  const int raw = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return std::unexpected(storage_io_error(last_error()));
  const UniqueFd folder(raw);
  std::set<std::string> seen;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(entries); ++index)
    if (auto entry = check_and_extract(archive->get(), index, folder.get(), offer, seen); !entry) return entry;
  // Written last, so an offer.json put here means that every entry before it was extracted and
  // matched.
  if (auto written = platform::write_file_atomically(staging / "offer.json", offer_file_text(offer)); !written)
    return std::unexpected(storage_io_error(written.error()));
  return {};
}

// Compares the names exactly, case included. The pointer leads into the caller's vector and lasts
// only as long as that vector is unchanged; null means no artifact has the name.
const Artifact* find_named_entry(const std::vector<Artifact>& artifacts, std::string_view name) {
  for (const auto& artifact : artifacts)
    if (artifact.path == name) return &artifact;
  return nullptr;
}

}  // namespace tavrin::server

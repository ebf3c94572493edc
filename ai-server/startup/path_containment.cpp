/*
 * Resolves relative paths strictly inside a root and checks a file's size and digest. The two
 * functions are independent; both report a failed system call as a storage error, apart from a
 * path that is refused (INVALID_PATH) or a file that differs (false).
 */
#include "ai-server/startup/path_containment.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "ai-core/safe_path.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/last_error.hpp"
#include "ai-platform/volumes.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

ApiError invalid_path() { return {"INVALID_PATH", 400}; }

using platform::last_error;

}  // namespace

Result<fs::path> resolve_path_under_root(const fs::path& root, std::string_view relative) {
  if (!is_safe_relative_path(relative)) return std::unexpected(invalid_path());
  // Joined only after the check: with an absolute right-hand side, this operator would drop the
  // root altogether.
  const fs::path joined = root / relative;
  std::error_code error;
  const fs::path canonical_root = fs::canonical(root, error);
  if (error) return std::unexpected(storage_io_error(error));
  const fs::path canonical = fs::canonical(joined, error);
  if (error) return std::unexpected(storage_io_error(error));
  auto r = canonical_root.begin();
  auto c = canonical.begin();
  for (; r != canonical_root.end(); ++r, ++c) {
    // Compared element by element, since a plain text prefix would take /srv/data2 for something
    // under /srv/data.
    if (c == canonical.end() || *r != *c) return std::unexpected(invalid_path());
  }
  // The canonical path has its links already resolved, so a link that stays inside the root would
  // pass the test above. This walk looks at each part as written: for "a/b" it checks root/a, then
  // root/a/b. The root itself is not tested and may be a link or a mount point.
  fs::path walk = root;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t slash = relative.find('/', start);
    walk /= relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    struct stat info {};
    if (::lstat(walk.c_str(), &info) != 0) return std::unexpected(storage_io_error(last_error()));
    if (S_ISLNK(info.st_mode)) return std::unexpected(invalid_path());
    // A mount point on the way counts as a link: it can lead anywhere, a
    // bind mount of this same file system included.
    auto mount_root = platform::is_mount_root(walk);
    if (!mount_root) return std::unexpected(storage_io_error(mount_root.error()));
    if (*mount_root) return std::unexpected(invalid_path());
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return canonical;
}

Result<bool> verify_file_digest(const fs::path& path, std::uint64_t bytes, std::string_view sha256) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(storage_io_error(last_error()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::uint64_t count = 0;
  char block[8192];
  while (true) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before the close, which may change errno.
      const auto error = last_error();
      ::close(fd);
      return std::unexpected(storage_io_error(error));
    }
    count += static_cast<std::uint64_t>(n);
    EVP_DigestUpdate(ctx.get(), block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A wrong length settles the answer without finishing the digest.
  if (count != bytes) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  // The comparison is exact, so an expected digest in upper-case hex does not match.
  return lower_hex(digest, length) == sha256;
}

}  // namespace tavrin::server

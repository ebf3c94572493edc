/*
 * Appends diagnostic events as JSON lines and rotates the log by renaming. An event passes the
 * settings check, then under one process-wide lock the folder is made, a full log is moved aside
 * and the line is written. The first step that fails skips the rest, and the event is lost with
 * only a note on standard error.
 */
#include "ai-server/startup/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "ai-core/json/json.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

std::mutex& diagnostic_lock() {
  static std::mutex lock;
  return lock;
}

// The size is checked before the append, so a file may pass the limit by its last line. A failed
// stat, as on the first event, counts as nothing to rotate.
bool rotate_if_full(const fs::path& folder) {
  struct stat info {};
  if (::stat((folder / "server.jsonl").c_str(), &info) != 0) return true;
  if (static_cast<std::uint64_t>(info.st_size) < diagnostic_rotate_bytes) return true;
  // Oldest first: 2 is removed, 1 becomes 2, then the current log becomes 1, so each name is free
  // before it is taken. ENOENT is normal until two rotations have happened.
  if (::unlink((folder / "server.2.jsonl").c_str()) != 0 && errno != ENOENT) return false;
  if (::rename((folder / "server.1.jsonl").c_str(), (folder / "server.2.jsonl").c_str()) != 0 && errno != ENOENT)
    return false;
  return ::rename((folder / "server.jsonl").c_str(), (folder / "server.1.jsonl").c_str()) == 0;
}

bool append_line(const fs::path& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < line.size()) {
    // A write may take only part of the line; the loop goes on from the first byte not yet
    // written.
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

}  // namespace

void append_diagnostic_event(const fs::path& data_dir, std::uint64_t timestamp, std::string_view event,
                             std::optional<std::string_view> model, std::optional<std::string_view> engine,
                             std::optional<std::string_view> code, std::optional<std::string_view> output) {
  // Held across rotation and append, so no other thread can rename the log between the size check
  // and the write.
  std::lock_guard lock(diagnostic_lock());
  const fs::path folder = data_dir / "diagnostics";
  json::Object line;
  line["timestamp"] = timestamp;
  line["event"] = event;
  line["model"] = json::text_or_null(model);
  line["engine"] = json::text_or_null(engine);
  line["code"] = json::text_or_null(code);
  if (output) line["output"] = *output;
  const bool written = platform::create_protected_directories(folder).has_value() && rotate_if_full(folder) &&
                       append_line(folder / "server.jsonl", json::write_compact(json::Value(std::move(line))) + "\n");
  if (!written) {
    std::fputs("DIAGNOSTIC_WRITE_FAILED\n", stderr);
    std::fflush(stderr);
  }
}

void write_diagnostic_event(const AppState& state, std::string_view event, std::optional<std::string_view> model,
                            std::optional<std::string_view> engine, std::optional<std::string_view> code,
                            std::optional<std::string_view> output) {
  // With logging off, neither the clock nor the disk is touched.
  if (!state.settings().diagnostic_logs) return;
  append_diagnostic_event(state.data_dir(), state.clock(), event, model, engine, code, output);
}

}  // namespace tavrin::server

#include "ai-updater/platform/service_log.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "ai-platform/data_paths.hpp"
#include "ai-platform/shared_library.hpp"
#include "ai-updater/platform/updater_settings.hpp"

namespace tavrin::updater {

namespace {

using JournalSend = decltype(&::sd_journal_sendv);

// Whether standard error is the stream named by JOURNAL_STREAM ("device:inode").
bool error_output_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char rest = 0;
  if (stream == nullptr || std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat info {};
  return ::fstat(2, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

std::atomic<bool> journal_too{false};

// libsystemd's sender, opened at the first line that goes to the journal.
JournalSend library_sender() {
  static const JournalSend send = []() -> JournalSend {
    std::string error;
    void* library = platform::open_shared_library("libsystemd.so.0", error);
    JournalSend found = nullptr;
    if (library == nullptr || !platform::resolve_function(library, "sd_journal_sendv", found)) return nullptr;
    return found;
  }();
  return send;
}

// The sender where the log goes to the journal in place of the error output; null elsewhere.
JournalSend journal_sender() { return error_output_is_journal() ? library_sender() : nullptr; }

// One entry: the line, at the stream's priority (info), under the name the
// stream gives the updater, filed under its unit.
bool send_entry(JournalSend send, std::string_view line) {
  static const std::string unit = "OBJECT_SYSTEMD_UNIT=" + std::string(updater_service) + ".service";
  const std::string message = "MESSAGE=" + std::string(line);
  constexpr std::string_view identifier = "SYSLOG_IDENTIFIER=tavrin-ai-updater";
  constexpr std::string_view priority = "PRIORITY=6";
  const auto field = [](std::string_view text) { return iovec{const_cast<char*>(text.data()), text.size()}; };
  const iovec fields[] = {field(message), field(identifier), field(priority), field(unit)};
  return send(fields, 4) >= 0;
}

}  // namespace

void log_to_journal_too() { journal_too.store(true); }

void log_text(std::string_view text) {
  JournalSend send = journal_sender();
  const bool in_place = send != nullptr;
  if (!in_place) {
    (void)platform::write_all(2, text);
    // Where no journal runs, the error output has it all.
    send = journal_too.load() ? library_sender() : nullptr;
  }
  while (send != nullptr && !text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A line the journal does not take still reaches the stream.
    if (!send_entry(send, line) && in_place) (void)platform::write_all(2, std::string(line) + "\n");
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
}

void log_line(std::string_view line) { log_text(std::string(line) + "\n"); }

std::string duration_text(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  if (ms >= 60'000 && ms % 60'000 == 0) return std::to_string(ms / 60'000) + (ms == 60'000 ? " minute" : " minutes");
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string clock_text(std::chrono::system_clock::time_point moment) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
  std::tm parts{};
  char text[16] = {};
  if (::gmtime_r(&seconds, &parts) == nullptr || std::strftime(text, sizeof text, "%H:%M:%S", &parts) == 0) return "?";
  return std::string(text) + " UTC";
}

}  // namespace tavrin::updater

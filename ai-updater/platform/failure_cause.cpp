/*
 * Keeps one failure cause per thread: a new note overwrites the earlier one, and taking it leaves
 * an empty string, so one cause is handed out once.
 */
#include "ai-updater/platform/failure_cause.hpp"

#include <cerrno>

namespace tavrin::updater {

namespace {

thread_local std::string noted;

}  // namespace

void note_failure_cause(const std::filesystem::path& file, std::error_code error) {
  noted = file.string() + ": " + error.message();
}

void note_failure_cause(std::string cause) { noted = std::move(cause); }

std::unexpected<std::string> failed_on(const std::filesystem::path& file, std::string_view failure) {
  // errno is read first, before another call can change it.
  note_failure_cause(file, std::error_code(errno, std::generic_category()));
  return std::unexpected(std::string(failure));
}

std::string take_failure_cause() { return std::exchange(noted, {}); }

}  // namespace tavrin::updater

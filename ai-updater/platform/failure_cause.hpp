#pragma once
// Why the last step of this thread's work failed, as its journal line tells
// it: the file and the system's error. Noted where a call on a file fails,
// taken by the step that says in the journal what failed. A code names the
// failure for the server; the line names its cause for the administrator.
#include <filesystem>
#include <string>
#include <system_error>

#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

void note_failure_cause(const std::filesystem::path& file, std::error_code error);
// A cause in words, where no system call failed: "/opt/x/tavrin-ai-chat is not in the package".
void note_failure_cause(std::string cause);
// The cause noted of `errno` as it stands now, and `failure` as the code.
std::unexpected<std::string> failed_on(const std::filesystem::path& file, std::string_view failure);
// "<file>: <the system's words>", or empty when none was noted; clears it.
std::string take_failure_cause();

}  // namespace tavrin::updater

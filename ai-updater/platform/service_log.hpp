#pragma once
// The updater's log: standard error, which systemd gives the service's
// journal (`journalctl -u TavrinAIServerUpdater`). A worker and the dpkg it
// runs keep the service's stream after the service has stopped, so their
// lines land there too; a command line's stays its caller's.
#include <chrono>
#include <string>
#include <string_view>

namespace tavrin::updater {

// One line for an administrator, in words with the code where there is one;
// written whole, with its line feed, so that lines of processes sharing the
// stream never mix.
void log_line(std::string_view line);

// A wait as a line says it: "2 minutes", "90 s", "500 ms".
std::string duration_text(std::chrono::milliseconds wait);

}  // namespace tavrin::updater

#pragma once
// The updater's log, which an administrator reads with `journalctl -u
// TavrinAIServerUpdater`. Where standard error is the journal's stream that
// systemd gave the service (JOURNAL_STREAM names it), each line is sent to
// the journal itself, naming the updater's unit: the journal files a
// stream's lines under the unit of the process that writes them, and a
// worker runs in a scope of its own, outside that unit. Elsewhere (a
// command line, a package's script) the lines go to standard error, and so
// does a line that the journal refuses.
#include <chrono>
#include <string>
#include <string_view>

namespace tavrin::updater {

// One line for an administrator, in words with the code where there is one;
// written whole, so that lines of processes sharing the stream never mix.
void log_line(std::string_view line);

// From now on this process's lines also go to the journal where one runs,
// filed as the service's are, beside standard error: for a command that a
// package's script runs, whose error output the script shows and keeps, so
// that the journal tells what it told as the updater's own route does.
void log_to_journal_too();

// Whole lines, each ended by a line feed, as log_line writes them; another
// program's output that this process copies into its log.
void log_text(std::string_view text);

// A wait as a line says it: "2 minutes", "90 s", "500 ms".
std::string duration_text(std::chrono::milliseconds wait);

// A moment as a line says it, in UTC: "20:41:07 UTC".
std::string clock_text(std::chrono::system_clock::time_point moment);

}  // namespace tavrin::updater

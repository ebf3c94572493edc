// The journal beside jobs.json, as a start reads it, torn, damaged or not:
// whatever it applied, written out again as lines, reads back whole to the
// same records, and with any one of its bytes changed never reads whole
// (torn only where the change took the last line's end). And as a start
// reads it after a stop between a fold's new jobs.json and the removal of
// its segments: lines applied again over a table that already holds them
// leave the records of the lines applied once, and in their order while no
// job comes back after leaving.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ai-core/jobs/job_journal.hpp"
#include "ai-core/jobs/job_records.hpp"
#include "ai-core/json/record.hpp"

namespace job_journal_fuzz {

// The id a removal line names, read as the journal's own reader reads it.
struct RemovalLine {
  tavrin::json::Value job;
  std::optional<std::string> removed;
  tavrin::json::Value crc32c;

  static constexpr std::array<std::string_view, 3> omitted_when_absent{"job", "removed", "crc32c"};
};
BOOST_DESCRIBE_STRUCT(RemovalLine, (), (job, removed, crc32c))

}  // namespace job_journal_fuzz

namespace {

using namespace tavrin;
using job_journal_fuzz::RemovalLine;

std::vector<KeptJobRecord> replayed(std::vector<KeptJobRecord> table, std::string_view text) {
  JobJournalReplay replay(std::move(table));
  (void)replay.apply(text);
  return std::move(replay).take();
}

std::string sorted_text(std::vector<KeptJobRecord> records) {
  std::sort(records.begin(), records.end(), [](const KeptJobRecord& a, const KeptJobRecord& b) { return a.id < b.id; });
  return jobs_file_text(records);
}

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<KeptJobRecord> records = replayed({}, text);
  std::string lines;
  for (const KeptJobRecord& record : records) append_job_entry(lines, record);
  JobJournalReplay again({});
  if (again.apply(lines) != JournalEnd::whole) fail("written journal does not read back", lines);
  if (jobs_file_text(std::move(again).take()) != jobs_file_text(records)) fail("journal changed on reading back", lines);
  if (!lines.empty()) {
    // One byte changed, where and to what the input says.
    const std::size_t at = std::hash<std::string_view>{}(text) % lines.size();
    std::string changed = lines;
    changed[at] = static_cast<char>(static_cast<unsigned char>(changed[at]) + 1 + (size > 0 ? data[0] % 255 : 0));
    JobJournalReplay damaged({});
    const JournalEnd end = damaged.apply(changed);
    if (end == JournalEnd::whole || (end == JournalEnd::torn && at != lines.size() - 1))
      fail("a changed byte went unnoticed", changed);
  }

  // The ends of the lines that apply, and whether a job comes back after a
  // line removed it.
  std::vector<std::size_t> ends{0};
  bool returns = false;
  std::unordered_set<std::string> left;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', end + 1)) {
    const std::string_view line = text.substr(ends.back(), end + 1 - ends.back());
    JobJournalReplay one({});
    if (one.apply(line) != JournalEnd::whole) break;
    const std::vector<KeptJobRecord> put = std::move(one).take();
    if (!put.empty()) {
      returns = returns || left.contains(put.front().id);
    } else if (auto removal = json::read_json<RemovalLine>(line.substr(0, line.size() - 1)); removal && removal->removed) {
      left.insert(*removal->removed);
    } else {
      fail("a removal line that names no job", line);
    }
    ends.push_back(end + 1);
  }
  // A jobs.json folded from the lines up to `from`, then from `from` up to
  // `held`; the lines from `from` on applied again over it.
  const std::size_t count = ends.size() - 1;
  for (const std::size_t from : {std::size_t{0}, count / 2}) {
    const std::vector<KeptJobRecord> before = replayed({}, text.substr(0, ends[from]));
    for (std::size_t held = from; held <= count; held += std::max<std::size_t>(1, count / 16)) {
      const std::vector<KeptJobRecord> folded = replayed(before, text.substr(ends[from], ends[held] - ends[from]));
      const std::vector<KeptJobRecord> read = replayed(folded, text.substr(ends[from]));
      if (sorted_text(read) != sorted_text(records)) fail("lines applied again change the records", text);
      if (!returns && jobs_file_text(read) != jobs_file_text(records))
        fail("lines applied again change the records' order", text);
    }
  }
  return 0;
}

// The journal beside jobs.json, as a start reads it, torn, damaged or not:
// whatever it applied, written out again as lines in their places, reads
// back whole to the same records, and with any one of its bytes changed
// never reads whole: the change is told as a line lost, whatever it hit.
// And as a start reads it after a stop between a fold's new jobs.json and
// the removal of its segments: lines applied again over a table that
// already holds them leave the records of the lines applied once, and in
// their order while no job comes back after leaving, whether the reader
// knows the last line the table holds or not.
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

// What one line names, read as the journal's own reader reads it.
struct NamedLine {
  tavrin::json::Value seq;
  std::optional<tavrin::KeptJobRecord> job;
  std::optional<std::string> removed;
  tavrin::json::Value crc32c;

  static constexpr std::array<std::string_view, 4> omitted_when_absent{"seq", "job", "removed", "crc32c"};
};
BOOST_DESCRIBE_STRUCT(NamedLine, (), (seq, job, removed, crc32c))

}  // namespace job_journal_fuzz

namespace {

using namespace tavrin;
using job_journal_fuzz::NamedLine;

struct Replayed {
  std::vector<KeptJobRecord> records;
  std::vector<SegmentVerdict> verdicts;
};

Replayed replayed(std::vector<KeptJobRecord> table, std::string_view text, std::uint64_t written = 0,
                  std::optional<std::uint64_t> folded = std::nullopt) {
  JobJournalReplay replay(std::move(table), folded);
  replay.apply(text);
  Replayed out;
  out.verdicts = replay.finish(written);
  out.records = std::move(replay).take();
  return out;
}

bool whole(const Replayed& read) {
  return std::none_of(read.verdicts.begin(), read.verdicts.end(),
                      [](const SegmentVerdict& v) { return v.damaged || v.lost > 0; });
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
  const std::vector<KeptJobRecord> records = replayed({}, text).records;
  std::string lines;
  std::uint64_t count = 0;
  for (const KeptJobRecord& record : records) append_journal_line(lines, ++count, job_entry_body(record));
  const Replayed again = replayed({}, lines, count);
  if (!whole(again)) fail("written journal does not read back", lines);
  if (jobs_file_text(again.records) != jobs_file_text(records)) fail("journal changed on reading back", lines);
  if (!lines.empty()) {
    // One byte changed, where and to what the input says.
    const std::size_t at = std::hash<std::string_view>{}(text) % lines.size();
    std::string changed = lines;
    changed[at] = static_cast<char>(static_cast<unsigned char>(changed[at]) + 1 + (size > 0 ? data[0] % 255 : 0));
    const Replayed damaged = replayed({}, changed, count);
    std::uint64_t lost = 0;
    for (const SegmentVerdict& v : damaged.verdicts) lost += v.lost;
    if (lost == 0) fail("a changed byte went unnoticed", changed);
  }

  // The ends of the lines that apply, their places, and whether a job comes
  // back after a line removed it.
  std::vector<std::size_t> ends{0};
  std::vector<std::uint64_t> places;
  bool returns = false;
  std::unordered_set<std::string> left;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', end + 1)) {
    const std::string_view line = text.substr(ends.back(), end + 1 - ends.back());
    const Replayed one = replayed({}, line);
    if (!whole(one)) break;
    const auto named = json::read_json<NamedLine>(line.substr(0, line.size() - 1));
    if (!named) fail("a line applied that names nothing", line);
    if (!one.records.empty()) {
      returns = returns || left.contains(one.records.front().id);
    } else if (named->removed) {
      left.insert(*named->removed);
    } else {
      fail("a removal line that names no job", line);
    }
    places.push_back(named->seq.is_uint64() ? named->seq.get_uint64()
                                            : named->seq.is_int64() ? static_cast<std::uint64_t>(named->seq.get_int64())
                                                                    : 0);
    ends.push_back(end + 1);
  }
  // Lines in rising places one after another, or none with a place.
  const std::size_t whole_lines = ends.size() - 1;
  bool placed = !places.empty() && places.front() > 0;
  for (std::size_t i = 1; placed && i < places.size(); ++i) placed = places[i] == places[i - 1] + 1;
  const bool unplaced = std::all_of(places.begin(), places.end(), [](std::uint64_t p) { return p == 0; });
  if (!placed && !unplaced) return 0;
  const Replayed all = replayed({}, text.substr(0, ends[whole_lines]));
  // A jobs.json folded from the lines up to `from`, then from `from` up to
  // `held`; the lines from `from` on applied again over it, the last line it
  // holds known to the reader or not.
  for (const std::size_t from : {std::size_t{0}, whole_lines / 2}) {
    const std::vector<KeptJobRecord> before = replayed({}, text.substr(0, ends[from])).records;
    for (std::size_t held = from; held <= whole_lines; held += std::max<std::size_t>(1, whole_lines / 16)) {
      const std::vector<KeptJobRecord> folded =
          replayed(before, text.substr(ends[from], ends[held] - ends[from])).records;
      for (const bool known : {false, true}) {
        if (known && !placed) continue;
        const std::optional<std::uint64_t> last =
            known ? std::optional<std::uint64_t>(held == 0 ? places.front() - 1 : places[held - 1]) : std::nullopt;
        const Replayed read = replayed(folded, text.substr(ends[from], ends[whole_lines] - ends[from]), 0, last);
        if (!whole(read)) fail("lines applied again read as damage", text);
        if (sorted_text(read.records) != sorted_text(all.records)) fail("lines applied again change the records", text);
        if (!returns && jobs_file_text(read.records) != jobs_file_text(all.records))
          fail("lines applied again change the records' order", text);
      }
    }
  }
  return 0;
}

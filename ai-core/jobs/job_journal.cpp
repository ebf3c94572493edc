#include "ai-core/jobs/job_journal.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "ai-core/json/record.hpp"

namespace tavrin {

namespace {

struct JournalLine {
  std::optional<std::uint64_t> seq;
  std::optional<KeptJobRecord> job;
  std::optional<std::string> removed;
  std::optional<std::string> crc32c;

  static constexpr std::array<std::string_view, 4> omitted_when_absent{"seq", "job", "removed", "crc32c"};
};
BOOST_DESCRIBE_STRUCT(JournalLine, (), (seq, job, removed, crc32c))

// A line ends in its seal: the CRC-32C of the bytes before it, as eight
// lower-case hex digits, in the last member of the line's object.
constexpr std::string_view seal_opening = R"(,"crc32c":")";
constexpr std::size_t seal_digits = 8;
constexpr std::string_view seal_closing = R"("})";
constexpr std::size_t seal_size = seal_opening.size() + seal_digits + seal_closing.size();

// Ends the line begun at `start` of `out`: its seal and its line end.
void seal_line(std::string& out, std::size_t start) {
  const auto digits = record_seal(std::string_view(out).substr(start));
  out += seal_opening;
  out.append(digits.data(), digits.size());
  out += seal_closing;
  out += '\n';
}

// What a line holds before its seal, when it is sealed and its seal is
// right; the whole line when it is not sealed; none when its seal differs.
std::optional<std::string_view> unsealed(std::string_view text, bool& sealed) {
  sealed = text.size() > seal_size && text.ends_with(seal_closing) &&
           text.substr(text.size() - seal_size, seal_opening.size()) == seal_opening;
  if (!sealed) return text;
  const std::string_view held = text.substr(0, text.size() - seal_size);
  const auto digits = record_seal(held);
  if (text.substr(held.size() + seal_opening.size(), seal_digits) != std::string_view(digits.data(), digits.size()))
    return std::nullopt;
  return held;
}

// One line without its end: a record or a removal, exactly one of them;
// with a place and sealed, or (an older server's) without a place and
// sealed, or without either.
std::optional<JournalLine> read_line(std::string_view text) {
  bool sealed = false;
  if (!unsealed(text, sealed)) return std::nullopt;
  auto line = json::read_json<JournalLine>(text);
  if (!line || line->job.has_value() == line->removed.has_value() || line->crc32c.has_value() != sealed ||
      (line->seq && !sealed) || (line->seq && *line->seq == 0))
    return std::nullopt;
  return std::move(*line);
}

// Whether `tail`, the text after the last line end, may be the start of a
// line: a line is compact JSON, which holds no control character.
bool may_be_cut_short(std::string_view tail) {
  return tail.front() == '{' &&
         std::none_of(tail.begin(), tail.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

}  // namespace

std::string job_entry_body(const KeptJobRecord& record) {
  std::string body = R"("job":)";
  json::append_compact(body, json::to_value(record));
  return body;
}

std::string removal_entry_body(std::string_view id) {
  std::string body = R"("removed":)";
  json::append_compact(body, json::Value(id));
  return body;
}

void append_journal_line(std::string& out, std::uint64_t seq, std::string_view body) {
  const std::size_t start = out.size();
  out += R"({"seq":)";
  out += std::to_string(seq);
  out += ',';
  out += body;
  seal_line(out, start);
}

JobJournalReplay::JobJournalReplay(std::vector<KeptJobRecord> records, std::optional<std::uint64_t> folded)
    : folded_(folded), last_(folded.value_or(0)) {
  records_.reserve(records.size());
  for (KeptJobRecord& record : records) {
    // The first of each id is the one found: a later twin is kept, never replaced.
    positions_.try_emplace(record.id, records_.size());
    records_.emplace_back(std::move(record));
  }
}

void JobJournalReplay::put(KeptJobRecord record) {
  if (auto found = positions_.find(record.id); found != positions_.end()) {
    records_[found->second] = std::move(record);
    return;
  }
  positions_.emplace(record.id, records_.size());
  records_.emplace_back(std::move(record));
}

void JobJournalReplay::remove(const std::string& id) {
  const auto found = positions_.find(id);
  if (found == positions_.end()) return;
  records_[found->second].reset();
  positions_.erase(found);
}

void JobJournalReplay::gap_before(std::uint64_t seq, Segment& holder) {
  if (seq <= last_ + 1) return;
  holder.verdict.lost += seq - last_ - 1;
  holder.verdict.damaged = true;
}

void JobJournalReplay::missing() {
  Segment segment;
  segment.verdict.damaged = true;
  segment.verdict.missing = true;
  // The lines it held are judged by the first line after it.
  segment.open_tail = true;
  segment.placed = true;
  segments_.push_back(segment);
}

void JobJournalReplay::apply(std::string_view text) {
  segments_.emplace_back();
  const std::size_t index = segments_.size() - 1;
  // Lines that did not read since the last one that did.
  std::uint64_t unread = 0;
  bool any_read = false;
  // The last line of this segment read: lines stand in rising places.
  std::uint64_t segment_last = 0;
  const auto fail_unread = [&] {
    Segment& segment = segments_[index];
    segment.verdict.lost += unread;
    if (unread > 0) segment.verdict.damaged = true;
    unread = 0;
  };
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      // A last line cut short: an older server's segment tells by its bytes alone.
      const bool placed = segments_[index].placed || (!any_read && last_ > 0);
      if (!placed && unread == 0 && may_be_cut_short(text)) break;
      ++unread;
      break;
    }
    auto line = read_line(text.substr(0, end));
    text.remove_prefix(end + 1);
    Segment& segment = segments_[index];
    // An older server's line after lines that have places stands out of its place.
    if (!line || (!line->seq && (segment.placed || last_ > 0))) {
      ++unread;
      continue;
    }
    if (line->seq) {
      const std::uint64_t seq = *line->seq;
      if (!any_read) {
        // The segment's first line: one written again after a write that
        // failed may repeat lines before it; one that skips lines shows
        // they were lost, with the segment before when it ended in a tail.
        if (last_ > 0 || folded_) {
          Segment& holder = unread == 0 && index > 0 && segments_[index - 1].open_tail ? segments_[index - 1] : segment;
          gap_before(seq, holder);
        } else {
          // Nothing before it tells where the journal began: the lines that
          // did not read are lost, at least.
          segment.verdict.lost += unread;
        }
        if (index > 0) segments_[index - 1].open_tail = false;
      } else if (seq <= segment_last) {
        ++unread;  // out of its place
        continue;
      } else {
        gap_before(seq, segment);
      }
      if (unread > 0) segment.verdict.damaged = true;
      unread = 0;
      segment.placed = true;
      any_read = true;
      segment_last = seq;
      const bool held = folded_ && seq <= *folded_;
      last_ = std::max(last_, seq);
      if (held) continue;  // jobs.json holds it already
    } else {
      fail_unread();
      any_read = true;
    }
    if (line->job)
      put(std::move(*line->job));
    else
      remove(*line->removed);
  }
  Segment& segment = segments_[index];
  if (unread == 0) return;
  if (segment.placed || (!any_read && last_ > 0)) {
    // Lines with places: the tail is judged by what comes after it.
    segment.placed = true;
    segment.open_tail = true;
    return;
  }
  fail_unread();
}

std::vector<SegmentVerdict> JobJournalReplay::finish(std::uint64_t written) {
  if (!segments_.empty() && written > last_) {
    Segment& last = segments_.back();
    last.verdict.lost += written - last_;
    last.verdict.damaged = true;
  }
  std::vector<SegmentVerdict> verdicts;
  verdicts.reserve(segments_.size());
  for (const Segment& segment : segments_) verdicts.push_back(segment.verdict);
  return verdicts;
}

std::vector<KeptJobRecord> JobJournalReplay::take() && {
  std::vector<KeptJobRecord> records;
  records.reserve(positions_.size());
  for (auto& record : records_)
    if (record) records.push_back(std::move(*record));
  return records;
}

std::string job_journal_mark_text(const JobJournalMark& mark) {
  std::string text;
  json::append_compact(text, json::to_value(mark));
  text.pop_back();  // the closing brace: the seal goes before it
  seal_line(text, 0);
  return text;
}

std::optional<JobJournalMark> read_job_journal_mark(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  bool sealed = false;
  const auto held = unsealed(text, sealed);
  if (!held || !sealed) return std::nullopt;
  auto mark = json::read_json<JobJournalMark>(std::string(*held) + "}");
  if (!mark || mark->next_records.has_value() != mark->next_folded.has_value()) return std::nullopt;
  return *mark;
}

}  // namespace tavrin

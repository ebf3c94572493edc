#include "ai-core/jobs/job_journal.hpp"

#include "ai-core/json/record.hpp"

namespace tavrin {

namespace {

struct JournalLine {
  std::optional<Metadata> job;
  std::optional<std::string> removed;

  static constexpr std::array<std::string_view, 2> omitted_when_absent{"job", "removed"};
};
BOOST_DESCRIBE_STRUCT(JournalLine, (), (job, removed))

// One line without its end: a record or a removal, exactly one of them.
std::optional<JournalLine> read_line(std::string_view text) {
  auto line = json::read_json<JournalLine>(text);
  if (!line || line->job.has_value() == line->removed.has_value()) return std::nullopt;
  return std::move(*line);
}

// Whether a whole line of `text` reads.
bool any_line_reads(std::string_view text) {
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    if (read_line(text.substr(0, end))) return true;
    text.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

void append_job_entry(std::string& out, const Metadata& record) {
  out += R"({"job":)";
  write_job_metadata(record, out);
  out += "}\n";
}

void append_removal_entry(std::string& out, std::string_view id) {
  out += R"({"removed":)";
  json::append_compact(out, json::Value(id));
  out += "}\n";
}

JobJournalReplay::JobJournalReplay(std::vector<Metadata> records) {
  records_.reserve(records.size());
  for (Metadata& record : records) {
    // The first of each id is the one found: a later twin is kept, never replaced.
    positions_.try_emplace(record.id, records_.size());
    records_.emplace_back(std::move(record));
  }
}

void JobJournalReplay::put(Metadata record) {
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

JournalEnd JobJournalReplay::apply(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return JournalEnd::torn;
    auto line = read_line(text.substr(0, end));
    if (!line) return any_line_reads(text.substr(end + 1)) ? JournalEnd::damaged : JournalEnd::torn;
    if (line->job)
      put(std::move(*line->job));
    else
      remove(*line->removed);
    text.remove_prefix(end + 1);
  }
  return JournalEnd::whole;
}

std::vector<Metadata> JobJournalReplay::take() && {
  std::vector<Metadata> records;
  records.reserve(positions_.size());
  for (auto& record : records_)
    if (record) records.push_back(std::move(*record));
  return records;
}

}  // namespace tavrin

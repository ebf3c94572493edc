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

bool JobJournalReplay::apply(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    auto line = json::read_json<JournalLine>(text.substr(0, end));
    if (!line || line->job.has_value() == line->removed.has_value()) return false;
    if (line->job)
      put(std::move(*line->job));
    else
      remove(*line->removed);
    text.remove_prefix(end + 1);
  }
  return true;
}

std::vector<Metadata> JobJournalReplay::take() && {
  std::vector<Metadata> records;
  records.reserve(positions_.size());
  for (auto& record : records_)
    if (record) records.push_back(std::move(*record));
  return records;
}

}  // namespace tavrin

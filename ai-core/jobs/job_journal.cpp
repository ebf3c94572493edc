#include "ai-core/jobs/job_journal.hpp"

#include <boost/crc.hpp>

#include <algorithm>
#include <array>
#include <cstdint>

#include "ai-core/json/record.hpp"

namespace tavrin {

namespace {

struct JournalLine {
  std::optional<KeptJobRecord> job;
  std::optional<std::string> removed;
  std::optional<std::string> crc32c;

  static constexpr std::array<std::string_view, 3> omitted_when_absent{"job", "removed", "crc32c"};
};
BOOST_DESCRIBE_STRUCT(JournalLine, (), (job, removed, crc32c))

// A line ends in its seal: the CRC-32C of the bytes before it, as eight
// lower-case hex digits, in the last member of the line's object.
constexpr std::string_view seal_opening = R"(,"crc32c":")";
constexpr std::size_t seal_digits = 8;
constexpr std::string_view seal_closing = R"("})";
constexpr std::size_t seal_size = seal_opening.size() + seal_digits + seal_closing.size();

std::array<char, seal_digits> seal_of(std::string_view sealed) {
  boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> crc;
  crc.process_bytes(sealed.data(), sealed.size());
  std::uint32_t value = crc.checksum();
  std::array<char, seal_digits> digits{};
  for (std::size_t i = seal_digits; i-- > 0; value >>= 4) digits[i] = "0123456789abcdef"[value & 0xf];
  return digits;
}

// Ends the line begun at `start` of `out`: its seal and its line end.
void seal_line(std::string& out, std::size_t start) {
  const auto digits = seal_of(std::string_view(out).substr(start));
  out += seal_opening;
  out.append(digits.data(), digits.size());
  out += seal_closing;
  out += '\n';
}

// One line without its end: a record or a removal, exactly one of them,
// sealed and its seal right, or without a seal at all.
std::optional<JournalLine> read_line(std::string_view text) {
  const bool sealed = text.size() > seal_size && text.ends_with(seal_closing) &&
                      text.substr(text.size() - seal_size, seal_opening.size()) == seal_opening;
  if (sealed) {
    const std::string_view held = text.substr(0, text.size() - seal_size);
    const auto digits = seal_of(held);
    if (text.substr(held.size() + seal_opening.size(), seal_digits) != std::string_view(digits.data(), digits.size()))
      return std::nullopt;
  }
  auto line = json::read_json<JournalLine>(text);
  if (!line || line->job.has_value() == line->removed.has_value() || line->crc32c.has_value() != sealed)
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

void append_job_entry(std::string& out, const KeptJobRecord& record) {
  const std::size_t start = out.size();
  out += R"({"job":)";
  json::append_compact(out, json::to_value(record));
  seal_line(out, start);
}

void append_removal_entry(std::string& out, std::string_view id) {
  const std::size_t start = out.size();
  out += R"({"removed":)";
  json::append_compact(out, json::Value(id));
  seal_line(out, start);
}

JobJournalReplay::JobJournalReplay(std::vector<KeptJobRecord> records) {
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

JournalEnd JobJournalReplay::apply(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return may_be_cut_short(text) ? JournalEnd::torn : JournalEnd::damaged;
    auto line = read_line(text.substr(0, end));
    if (!line) return JournalEnd::damaged;
    if (line->job)
      put(std::move(*line->job));
    else
      remove(*line->removed);
    text.remove_prefix(end + 1);
  }
  return JournalEnd::whole;
}

std::vector<KeptJobRecord> JobJournalReplay::take() && {
  std::vector<KeptJobRecord> records;
  records.reserve(positions_.size());
  for (auto& record : records_)
    if (record) records.push_back(std::move(*record));
  return records;
}

}  // namespace tavrin

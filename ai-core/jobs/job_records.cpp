/*
 * Turns job records into the text of jobs.json and back, with a checksum in each record. Writing
 * goes through one emitter, which hands out sealed pieces; building the whole text and comparing
 * it with existing bytes are two consumers of it, so they cannot disagree on layout. Reading first
 * tries the text as one array and, when that fails, drops what it gathered and salvages record by
 * record. Seals cover raw bytes, so the writer's exact indentation is part of the format the
 * reader depends on.
 */
#include "ai-core/jobs/job_records.hpp"

#include <boost/crc.hpp>

#include <algorithm>

namespace tavrin {

json::Value request_metadata_value(const RequestMetadata& metadata) { return json::to_value(metadata); }

json::Value provenance_value(const Provenance& provenance) { return json::to_value(provenance); }

json::Value job_status_value(JobStatus status) { return json::to_value(status); }

// Takes the base record, so a KeptJobRecord passed here gives a value without its `unread` member.
json::Value job_metadata_value(const Metadata& metadata) { return json::to_value(metadata); }

void write_job_metadata(const Metadata& metadata, std::string& out) {
  json::append_compact(out, json::to_value(metadata));
}

// Seals are not judged here: `crc32c` is no member of the record, so it is skipped like other
// unknown members.
std::expected<std::vector<KeptJobRecord>, json::DecodeFault> parse_job_list(std::string_view bytes) {
  return json::read_json<std::vector<KeptJobRecord>>(bytes);
}

namespace {

// The end of a record's text in jobs.json: its seal, then the record's closing brace.
constexpr std::string_view record_seal_opening = ",\n    \"crc32c\": \"";
constexpr std::string_view record_seal_closing = "\"\n  }";
// 17 + 8 + 5 = 30 bytes; the 8 must stay the digit count of record_seal.
constexpr std::size_t record_seal_size = record_seal_opening.size() + 8 + record_seal_closing.size();
// A record's own closing brace, as the indented writer ends it at depth 1.
constexpr std::string_view record_closing = "\n  }";

// Appends the sealed text of one record, indented at depth 1.
void append_sealed_record(std::string& out, const KeptJobRecord& record) {
  const std::size_t start = out.size();
  json::append_pretty(out, json::to_value(record), 1);
  // The closing brace comes off so that the seal can go in as the last member; record_seal_closing
  // puts the brace back. The seal covers the text from the opening brace up to this cut, without
  // the indent the caller wrote before it.
  out.resize(out.size() - record_closing.size());
  const auto seal = record_seal(std::string_view(out).substr(start));
  out += record_seal_opening;
  out.append(seal.data(), seal.size());
  out += record_seal_closing;
}

// Reads the record at the cursor and judges its seal.
std::optional<RecordSeal> read_sealed_record(json::Cursor& cursor, std::string_view text, KeptJobRecord& record) {
  (void)cursor.peek();
  // Taken after the peek, so that whitespace before the record stays out of the sealed bytes.
  const std::size_t start = cursor.offset();
  if (!json::Codec<KeptJobRecord>::read(cursor, record)) return std::nullopt;
  return job_record_seal(text.substr(start, cursor.offset() - start));
}

bool read_whole_list(std::string_view text, std::vector<KeptJobRecord>& records) {
  std::size_t sealed = 0;
  std::size_t read = 0;
  json::Cursor cursor(text);
  if (!cursor.begin_array()) return false;
  for (bool first = true;; first = false) {
    const int next = cursor.next_element(first);
    if (next < 0) return false;
    if (next == 0) break;
    const auto seal = read_sealed_record(cursor, text, records.emplace_back());
    if (!seal || *seal == RecordSeal::wrong) return false;
    if (*seal == RecordSeal::right) ++sealed;
    ++read;
  }
  // Seals are all or none: one unsealed record among sealed ones may have lost its seal to damage,
  // so the file does not count as whole.
  return cursor.expect_end() && (sealed == 0 || sealed == read);
}

// Each indented record on its own: they begin at a line of their own with
// an opening brace two spaces in, which nothing inside a record does.
JobListReading salvage_list(std::string_view text, std::vector<KeptJobRecord>& records) {
  constexpr std::string_view opening = "\n  {";
  std::vector<std::size_t> starts;
  for (std::size_t at = text.find(opening); at != std::string_view::npos; at = text.find(opening, at + 1))
    starts.push_back(at + 3);
  struct Found {
    KeptJobRecord record;
    RecordSeal seal;
  };
  std::vector<Found> found;
  JobListReading reading;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // A piece runs up to the next opening brace and so ends in the separator; that does no harm,
    // as the seal is judged only over the bytes the cursor read as the record.
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    const std::string_view piece = text.substr(starts[i], end - starts[i]);
    json::Cursor cursor(piece);
    KeptJobRecord record;
    const auto seal = read_sealed_record(cursor, piece, record);
    if (!seal || *seal == RecordSeal::wrong) {
      ++reading.unread;
      continue;
    }
    found.push_back({std::move(record), *seal});
  }
  // Known only once every piece is read, since an unsealed record may come before the first sealed
  // one.
  const bool sealed = std::any_of(found.begin(), found.end(), [](const Found& f) { return f.seal == RecordSeal::right; });
  std::size_t kept = 0;
  for (Found& f : found) {
    if (sealed && f.seal == RecordSeal::absent) {
      ++reading.unread;
    } else {
      records.push_back(std::move(f.record));
      ++kept;
    }
  }
  // A file not written indented (by hand, say): its elements up to the
  // damage, counted as values, are records too.
  const std::uint64_t elements = count_job_list_elements(text);
  // The larger count, not the sum, as both can see the same damage: of three records with one
  // wrong seal, two are kept and both counts give 1. Two compact records before a break have no
  // indented start, so 0 are kept and 2 are unread.
  reading.unread = std::max(reading.unread, elements > kept ? elements - kept : 0);
  return reading;
}

}  // namespace

std::size_t count_job_list_elements(std::string_view text) {
  json::ReadOptions counting;
  counting.unbounded_skips = true;
  json::Cursor counter(text, counting);
  std::size_t count = 0;
  if (counter.begin_array())
    while (counter.next_element(count == 0) > 0 && counter.skip_value()) ++count;
  return count;
}

std::array<char, 8> record_seal(std::string_view sealed) {
  // Changing any of these parameters would turn the seals of files already written wrong.
  boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> crc;
  crc.process_bytes(sealed.data(), sealed.size());
  std::uint32_t value = crc.checksum();
  std::array<char, 8> digits{};
  // Filled from the last digit back, keeping leading zeros: 0x1a gives "0000001a".
  for (std::size_t i = digits.size(); i-- > 0; value >>= 4) digits[i] = "0123456789abcdef"[value & 0xf];
  return digits;
}

RecordSeal job_record_seal(std::string_view record) {
  // The size test comes first, as the subtraction after it would wrap on a shorter text. Damage to
  // the seal's own framing reads as absent, not wrong.
  if (record.size() <= record_seal_size || !record.ends_with(record_seal_closing) ||
      record.substr(record.size() - record_seal_size, record_seal_opening.size()) != record_seal_opening)
    return RecordSeal::absent;
  const std::string_view sealed = record.substr(0, record.size() - record_seal_size);
  const auto seal = record_seal(sealed);
  return record.substr(sealed.size() + record_seal_opening.size(), 8) == std::string_view(seal.data(), seal.size())
             ? RecordSeal::right
             : RecordSeal::wrong;
}

JobListReading read_job_list(std::string_view text, std::vector<KeptJobRecord>& records) {
  const std::size_t before = records.size();
  if (read_whole_list(text, records)) return {true, 0};
  // Drops what the failed attempt appended, which salvage would otherwise add twice; the caller's
  // earlier records stay.
  records.resize(before);
  return salvage_list(text, records);
}

bool emit_jobs_file(std::size_t count, const JobsFileRecord& record, const std::function<bool(std::string_view)>& emit) {
  if (count == 0) return emit(std::string_view("[]"));
  if (!emit(std::string_view("[\n"))) return false;
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    // Assigning starts each piece afresh in the same buffer, so at most one record's text is held.
    // Separators lead: two records go out as "[\n", "  {…}", ",\n  {…}", "\n]".
    text.assign(i == 0 ? "  " : ",\n  ");
    append_sealed_record(text, record(i));
    if (!emit(std::string_view(text))) return false;
  }
  return emit(std::string_view("\n]"));
}

std::string jobs_file_text(const std::vector<KeptJobRecord>& jobs) {
  std::string out;
  // The lambda's reference return type is needed: by value, the std::function would return a
  // reference to a dead copy.
  emit_jobs_file(jobs.size(), [&jobs](std::size_t i) -> const KeptJobRecord& { return jobs[i]; },
                 [&](std::string_view piece) {
                   out += piece;
                   return true;
                 });
  return out;
}

bool jobs_file_holds(const std::vector<KeptJobRecord>& jobs, std::string_view bytes) {
  std::size_t at = 0;
  const bool same = emit_jobs_file(jobs.size(), [&jobs](std::size_t i) -> const KeptJobRecord& { return jobs[i]; },
                                   [&](std::string_view piece) {
                                     // `at` moves only past matched bytes, so it never exceeds the
                                     // size and substr cannot throw; where `bytes` ends early, the
                                     // shorter view compares unequal and stops the emitter.
                                     if (bytes.substr(at, piece.size()) != piece) return false;
                                     at += piece.size();
                                     return true;
                                   });
  // Bytes left over count as a difference: for no jobs, "[]" and a newline match 2 of 3 bytes and
  // answer false.
  return same && at == bytes.size();
}

json::Value inference_target_value(const std::optional<json::Value>& capabilities, const Offer& model,
                                   const Offer& engine, json::Value profile) {
  json::Object object;
  object.reserve(4);
  if (capabilities) object.emplace("qualification", *capabilities);
  object.emplace("model", offer_to_json_value(model));
  object.emplace("engine", offer_to_json_value(engine));
  object.emplace("profile", std::move(profile));
  return json::Value(std::move(object));
}

}  // namespace tavrin

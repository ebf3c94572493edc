/*
 * Converts an uploaded file's record to and from JSON text through the described members of
 * Record.
 */
#include "ai-core/files/file_records.hpp"

namespace tavrin::uploaded_file {

std::expected<Record, json::DecodeFault> read_record(std::string_view bytes) { return json::read_json<Record>(bytes); }

std::string record_file_text(const Record& record) { return json::to_compact(record); }

}  // namespace tavrin::uploaded_file

/*
 * Takes a request's input_file parts through their checks and turns file bytes into text parts.
 * read_input_file_part settles the form and yields either decoded inline bytes or a pointer to a
 * file id; once the bytes are at hand, wrap_input_file makes the text part. The first charges the
 * InputFileBudget by count and the second by size, so one budget has to follow the whole request.
 */
#include "ai-core/files/input_files.hpp"

#include <limits>

#include "ai-core/files/file_types.hpp"
#include "ai-core/tokens.hpp"

namespace tavrin {

namespace {

ApiError invalid_input_file() { return api_error_bad_request("INVALID_INPUT_FILE"); }
ApiError invalid_file_data() { return api_error_bad_request("INVALID_FILE_DATA"); }
ApiError input_file_limit() { return api_error_bad_request("INPUT_FILE_LIMIT"); }

// A member whose value is null counts as absent.
const json::Value* present(const json::Object& part, std::string_view key) {
  const json::Value* value = part.if_contains(key);
  return value && !value->is_null() ? value : nullptr;
}

Result<InlineInputFile> read_inline(const json::Object& part, const json::Value& data) {
  const json::Value* name = present(part, "filename");
  if (!name || !name->is_string()) return std::unexpected(api_error_bad_request("INVALID_FILENAME"));
  const std::string_view filename = name->as_string();
  if (auto type = classify_filename(filename); !type) return std::unexpected(type.error());
  if (!data.is_string()) return std::unexpected(invalid_file_data());
  std::string_view encoded = data.as_string();
  if (encoded.starts_with("data:")) {
    const auto split = split_data_url(encoded.substr(5));
    if (!split) return std::unexpected(invalid_file_data());
    const auto [header, payload] = *split;
    // The suffix is 7 characters: text/plain;charset=utf-8;base64 leaves text/plain;charset=utf-8
    // to check. A bare ;base64 leaves an empty type, which check_upload_type refuses.
    if (header.size() < 7 || !header.ends_with(";base64")) return std::unexpected(invalid_file_data());
    if (auto checked = check_upload_type(filename, header.substr(0, header.size() - 7)); !checked)
      return std::unexpected(checked.error());
    encoded = payload;
  }
  // 4,194,304 bytes encode to 4 * 1,398,102 = 5,592,408 characters, so longer input is refused
  // before decoding. Without padding that length can hold 4,194,306 bytes; decode_text_content
  // applies the exact limit.
  if (encoded.size() > input_file_base64_limit) return std::unexpected(api_error_with_status(413, "FILE_SIZE_LIMIT"));
  auto bytes = base64_decode_strict(encoded);
  if (!bytes) return std::unexpected(invalid_file_data());
  return InlineInputFile{std::string(filename), std::move(*bytes)};
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> split_data_url(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, comma), text.substr(comma + 1)};
}

Result<std::variant<InlineInputFile, StoredInputFile>> read_input_file_part(InputFileBudget& budget,
                                                                            const json::Value& value) {
  const json::Object* part = value.if_object();
  if (!part) return std::unexpected(invalid_input_file());
  for (const auto& member : *part) {
    const std::string_view key = member.key();
    if (key != "type" && key != "file_id" && key != "filename" && key != "file_data")
      return std::unexpected(api_error_bad_request("UNSUPPORTED_FILE_PARAMETER"));
  }
  // Counted before the data is read, so a part refused further down still uses up a place. The
  // ninth part fails.
  if (++budget.files > input_file_count_limit) return std::unexpected(input_file_limit());
  const json::Value* data = present(*part, "file_data");
  const json::Value* id = present(*part, "file_id");
  // True when both are there or both are missing; exactly one is required.
  if ((data == nullptr) == (id == nullptr)) return std::unexpected(invalid_input_file());
  if (data) {
    auto inline_file = read_inline(*part, *data);
    if (!inline_file) return std::unexpected(inline_file.error());
    return std::move(*inline_file);
  }
  if (present(*part, "filename")) return std::unexpected(invalid_input_file());
  // Points into value, which must outlive the result.
  return StoredInputFile{id};
}

Result<json::Object> wrap_input_file(InputFileBudget& budget, std::string_view filename, std::string_view bytes) {
  auto text = decode_text_content(bytes);
  if (!text) return std::unexpected(text.error());
  const std::uint64_t size = bytes.size();
  // The full size counts, a dropped byte-order mark included. The sum stops at the 64-bit maximum,
  // because a wrapped one could be small enough to pass the limit below.
  budget.bytes = size > std::numeric_limits<std::uint64_t>::max() - budget.bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                                  : budget.bytes + size;
  // Four files of 4 MiB fill the limit exactly and pass. The sum is kept after a refusal, so later
  // files of the request fail too.
  if (budget.bytes > input_file_bytes_limit) return std::unexpected(input_file_limit());
  std::string wrapped = "[Attached file ";
  json::append_string(wrapped, filename);
  wrapped.append("]\n").append(*text).append("\n[End attached file]");
  json::Object part;
  part["type"] = "text";
  part["text"] = std::move(wrapped);
  return part;
}

}  // namespace tavrin

#pragma once
// The rules an `input_file` content part passes before its text reaches the
// engine: its form, the request's budget of files, inline data and the
// wrapper the text stands in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin {

inline constexpr std::uint32_t input_file_count_limit = 8;
inline constexpr std::uint64_t input_file_bytes_limit = 16'777'216;
inline constexpr std::size_t input_file_base64_limit = 5'592'408;

// One per request; every input file of the request counts against it.
struct InputFileBudget {
  std::uint32_t files = 0;
  std::uint64_t bytes = 0;
};

// The header and the payload around the first comma of what follows "data:".
std::optional<std::pair<std::string_view, std::string_view>> split_data_url(std::string_view text);

// A part carrying its file: the name and the decoded bytes.
struct InlineInputFile {
  std::string filename;
  std::string bytes;
};
// A part naming a stored file: the "file_id" value, its type not yet looked at
// (the owner is checked first).
struct StoredInputFile {
  const json::Value* file_id = nullptr;
};

// The checks of a part up to where inline data is decoded or a stored file
// must be looked up; the budget counts the part.
Result<std::variant<InlineInputFile, StoredInputFile>> read_input_file_part(InputFileBudget& budget,
                                                                            const json::Value& part);

// The file as text, its bytes counted against the budget, in its wrapper:
// {"type":"text","text":"[Attached file \"name\"]\n...\n[End attached file]"}.
Result<json::Object> wrap_input_file(InputFileBudget& budget, std::string_view filename, std::string_view bytes);

}  // namespace tavrin

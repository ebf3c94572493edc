#pragma once
// The JSON Schema of capability-set documents, built into the program from
// capability_set_schema.json.
#include <string_view>

namespace tavrin::capabilities {

std::string_view capability_set_schema_text();

}  // namespace tavrin::capabilities

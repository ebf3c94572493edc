#pragma once
// The published rules and limits of input files: which kinds of file a
// request may carry, how, and how many.
#include "ai-core/json/json.hpp"

namespace tavrin {

// A fresh document, equal on every call: text, images, files_api, limits,
// file_url, in this order.
json::Value input_file_policy();

}  // namespace tavrin

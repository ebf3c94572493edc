#pragma once
// Who owns uploaded files, and the one operation that turns an `input_file`
// content part into the text part the engine reads.
#include <string>

#include "ai-core/api_error.hpp"
#include "ai-core/files/input_files.hpp"
#include "ai-core/front_door/request_identity.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

// "key:<id>" of an authenticated, unrevoked client key holding "inference"
// or "admin"; FILE_CLIENT_KEY_REQUIRED (401) for anyone else, the
// administrator's session included.
Result<std::string> file_owner(const AppState& state, const Auth& auth);

// The part's file, inline or stored, as {"type":"text","text":...}; the
// budget counts it. Blocking when the part names a stored file.
Result<json::Object> resolve_input_file(InputFileBudget& budget, const AppState& state, const Auth& auth,
                                        const json::Value& part);

}  // namespace tavrin::server

#pragma once
// The stream parser as the engine request path holds it, one per job.
#include <memory>
#include <string_view>

#include "ai-server/engine/engine_services.hpp"

namespace tavrin::server {

std::unique_ptr<ResponsesStream> new_responses_stream(std::string_view job_id);

}  // namespace tavrin::server

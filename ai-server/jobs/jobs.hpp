#pragma once
// The job table as start-up restores it.
#include <cstdint>

#include "ai-core/jobs/job_records.hpp"

namespace tavrin::server {

// Work that was queued or running when the server stopped failed with
// SERVER_RESTARTED; a completed job's result, kept in memory only, is lost.
Metadata restore_job_record(Metadata record, std::uint64_t now);

}  // namespace tavrin::server

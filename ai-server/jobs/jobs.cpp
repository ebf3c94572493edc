#include "ai-server/jobs/jobs.hpp"

namespace tavrin::server {

Metadata restore_job_record(Metadata record, std::uint64_t now) {
  switch (record.status) {
    case JobStatus::queued:
    case JobStatus::loading:
    case JobStatus::running:
      record.status = JobStatus::failed;
      record.error = "SERVER_RESTARTED";
      record.completed_at = now;
      break;
    case JobStatus::completed:
      if (!record.result_unavailable) record.result_unavailable = "RESULT_LOST_AFTER_RESTART";
      break;
    default:
      break;
  }
  return record;
}

}  // namespace tavrin::server

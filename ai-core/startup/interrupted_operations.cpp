/*
 * Holds the exact status test and the progress rule for resuming installations.
 */
#include "ai-core/startup/interrupted_operations.hpp"

namespace tavrin {

bool is_finished_operation_status(std::string_view status) {
  return status == "failed" || status == "completed" || status == "cancelled";
}

bool resumes_installation(std::optional<std::uint64_t> resumed_with, std::uint64_t kept_bytes) {
  // The comparison is strict: resumed with 500, 500 kept bytes are no progress.
  return !resumed_with || kept_bytes > *resumed_with;
}

}  // namespace tavrin

#include "ai-core/startup/interrupted_operations.hpp"

namespace tavrin {

bool is_finished_operation_status(std::string_view status) {
  return status == "failed" || status == "completed" || status == "cancelled";
}

}  // namespace tavrin

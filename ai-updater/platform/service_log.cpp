#include "ai-updater/platform/service_log.hpp"

#include "ai-platform/data_paths.hpp"

namespace tavrin::updater {

void log_line(std::string_view line) { (void)platform::write_all(2, std::string(line) + "\n"); }

std::string duration_text(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  if (ms >= 60'000 && ms % 60'000 == 0) return std::to_string(ms / 60'000) + (ms == 60'000 ? " minute" : " minutes");
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace tavrin::updater

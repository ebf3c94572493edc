/*
 * Holds one process-wide handler in an atomic pointer; passing a point calls it with the point's
 * name, if set.
 */
#include "ai-updater/helper/kill_points.hpp"

#include <atomic>

namespace tavrin::updater {

namespace {
std::atomic<KillPointHandler> installed{nullptr};
}

void set_kill_point_handler(KillPointHandler handler) { installed.store(handler); }

void kill_point(std::string_view name) {
  if (const KillPointHandler handler = installed.load()) handler(name);
}

}  // namespace tavrin::updater

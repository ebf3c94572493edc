#pragma once
// Named points of the worker and the rollback, passed after each journal
// transition and around each step that changes the installation. The
// shipped program installs no handler, so passing one does nothing; the test
// build installs one that kills the process at a chosen point.
#include <string_view>

namespace tavrin::updater {

using KillPointHandler = void (*)(std::string_view name);

void set_kill_point_handler(KillPointHandler handler);
void kill_point(std::string_view name);

}  // namespace tavrin::updater

/*
 * Answers a network reconciliation with one fixed code, whatever the configuration.
 */
#include "ai-updater/helper/seams.hpp"

namespace tavrin::updater {

CodeResult<void> reconcile_network(const Config&) { return code(std::string(command_unavailable)); }

}  // namespace tavrin::updater

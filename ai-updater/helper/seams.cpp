#include "ai-updater/helper/seams.hpp"

namespace tavrin::updater {

CodeResult<void> reconcile_network(const Config&) { return code(std::string(command_unavailable)); }
CodeResult<void> run_installer_hook(std::string_view) { return code(std::string(command_unavailable)); }

}  // namespace tavrin::updater

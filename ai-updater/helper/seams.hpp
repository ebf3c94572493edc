#pragma once
// Operations the command line and the socket name whose bodies are not part
// of this program yet: each refuses with "UPDATER_COMMAND_UNAVAILABLE" and
// changes nothing.
#include <cstdint>
#include <string_view>

#include "ai-updater/contract/update_code.hpp"
#include "ai-updater/contract/updater_config.hpp"
#include "ai-updater/helper/rollback.hpp"
#include "ai-updater/helper/worker.hpp"

namespace tavrin::updater {

inline constexpr std::string_view command_unavailable = "UPDATER_COMMAND_UNAVAILABLE";

CodeResult<void> reconcile_network(const Config& config);

}  // namespace tavrin::updater

#pragma once
// The command line of tavrin-ai-updater: one exact command word and a fixed
// number of arguments; a failure is its bare code and a line feed on
// standard error with exit status 1.
#include <string>
#include <vector>

#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

// The process exit status of one run.
int updater_main(int argc, char** argv);
// The same over the arguments after the program path.
int run_command_line(const std::vector<std::string>& arguments);

// An unsigned decimal: one optional "+", then digits, within `bits`.
CodeResult<std::uint64_t> parse_installer_number(const std::string& text, int bits);

}  // namespace tavrin::updater

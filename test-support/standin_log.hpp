#pragma once
// What the stand-in prints: the load lines of a real engine start (the
// devices it uses, its buffers, its offload count or its out-of-memory
// failure) and the device listing.
#include <expected>
#include <string>
#include <vector>

#include "test-support/standin_command_line.hpp"
#include "test-support/standin_scenario.hpp"

namespace tavrin::standin {

struct StartLog {
  std::vector<std::string> lines;  // each without its line feed
  bool out_of_memory = false;      // the start fails after these lines
};

// The start lines for this command line, then the scenario's own; a device
// argument naming no device of the scenario is an error.
std::expected<StartLog, std::string> start_log(const Scenario& scenario, const CommandLine& command_line);

// The listing's standard output when the scenario does not give one.
std::string default_device_listing(const Scenario& scenario);

}  // namespace tavrin::standin

#pragma once
// curl as a client of the servers the tests start.
#include <cstdlib>
#include <string>
#include <vector>

#include "ai-updater/platform/tests/updater_test_support.hpp"

namespace tavrin::updater::testing {

struct CurlResult {
  unsigned status = 0;
  std::string body;
};

// curl -s; the body and the status code.
inline CurlResult run_curl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-s", "-m", "30", "-w", "\n%{http_code}"};
  all.insert(all.end(), args.begin(), args.end());
  const auto run = run_program_for_test("/usr/bin/curl", all);
  const auto cut = run.out.rfind('\n');
  if (cut == std::string::npos) return {};
  return {static_cast<unsigned>(std::strtoul(run.out.c_str() + cut + 1, nullptr, 10)), run.out.substr(0, cut)};
}

}  // namespace tavrin::updater::testing

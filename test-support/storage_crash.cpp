// Runs a storage move or a migration recovery on a data directory and kills
// itself with SIGKILL right after its N-th durable step, as a crash or a
// power cut would stop the server there.
//   tavrin-storage-crash migrate <data-dir> <new-root> <N>
//   tavrin-storage-crash recover <data-dir> <N>
// N = 0 runs to the end. Prints "DONE <steps>" when not killed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ai-core/json/record.hpp"
#include "ai-server/component_storage/component_migration.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/component_storage/storage_plan.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/startup/storage.hpp"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::server;

namespace {

std::vector<Offer> installed_offers(const Layout& layout) {
  std::vector<Offer> offers;
  for (const char* word : {"engines", "models"}) {
    const fs::path folder = fs::path(layout.root) / word;
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    for (const auto& path : found) {
      auto bytes = read_state_bytes(path, "offer.json");
      if (!bytes || !*bytes) continue;
      if (auto offer = json::read_json<Offer>(**bytes)) offers.push_back(std::move(*offer));
    }
  }
  return offers;
}

int fail(const ApiError& error) {
  std::printf("FAILED %s\n", error.code.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) return 64;
  const fs::path data = args[1];
  const long kill_at = std::stol(args.back());
  long steps = 0;
  const DurableStepObserver observer = [&](std::string_view) {
    if (++steps == kill_at) std::raise(SIGKILL);
  };
  auto layout = load_storage_layout(data);
  if (!layout) return fail(layout.error());
  DataPaths paths;
  paths.data_dir = data;
  paths.storage = *layout;
  if (args[0] == "recover") {
    auto recovered = recover_component_migration(paths, &observer);
    if (!recovered) return fail(recovered.error());
  } else if (args[0] == "migrate" && args.size() == 4) {
    auto root = resolve_storage_root(paths, args[2]);
    if (!root) return fail(root.error());
    MigrationRequest request{*root, layout->revision, true, installed_offers(*layout),
                             [](std::string_view, std::uint64_t) -> Result<void> { return {}; }, &observer};
    auto result = run_component_migration(paths, request);
    if (!result) return fail(result.error());
  } else {
    return 64;
  }
  std::printf("DONE %ld\n", steps);
  return 0;
}

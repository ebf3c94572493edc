/*
 * Constructing the fixture writes config.json, then replaces the process-wide updater settings and
 * stage launcher, so that a Stage command sent through dispatch_command does its work on a thread
 * kept in `tasks`. A test calls stage(), waits with join() and reads the result with journal().
 * Because the settings and the launcher are global, one fixture at a time may be alive: the
 * destructor of either would reset both.
 */
#pragma once
// A storage root, a release service on loopback with its catalog settings
// in force, an installed server that prints 1.0.4, and stage tasks that the
// test joins.
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ai-updater/contract/updater_config.hpp"
#include "ai-updater/helper/pipe_commands.hpp"
#include "ai-updater/helper/stage_task.hpp"
#include "ai-updater/platform/journal.hpp"
#include "ai-updater/platform/tests/updater_test_support.hpp"
#include "ai-updater/platform/updater_settings.hpp"
#include "test-support/release_fixtures.hpp"
#include "test-support/test_ca.hpp"

namespace tavrin::updater::testing {

inline constexpr const char* release_host = "releases.test";

inline const test_support::TestCa& release_ca() {
  return test_support::process_test_ca(release_host);
}

class StageFixture {
 public:
  StageFixture() {
    server = storage.base() / "tavrin-ai-server";
    set_installed_version("1.0.4");
    config = Config{server.string(), storage.program_data().string(), 0, 0};
    // The stage task reads it: the release's bundle is checked for this installation.
    if (!write_config_json(storage.root() / "config.json", config)) std::abort();
    auto settings = built_updater_settings();
    settings.catalog = releases.settings();
    settings.catalog_trust.ca_file = release_ca().ca_file.string();
    // The URL keeps its host name and port 443, so the certificate's name still matches, while the
    // connection goes to the loopback service: with port 40123 the entry ends in ":40123".
    settings.catalog_trust.connect_to = {std::string(release_host) + ":443:127.0.0.1:" +
                                         std::to_string(service.port())};
    set_updater_settings(settings);
    // The launcher keeps `this`, which is why the destructor takes it out again before the members
    // go.
    set_stage_launcher([this](std::string id, AbortFlag abort) {
      std::lock_guard guard(mutex);
      tasks.emplace_back([id = std::move(id), abort = std::move(abort)] { stage_transaction(id, abort); });
    });
  }
  ~StageFixture() {
    // The abort comes first so that the join is short, and the join comes before the resets
    // because a running task still uses the service and the settings.
    abort_stage_task();
    join();
    set_stage_launcher(nullptr);
    set_updater_settings(built_updater_settings());
  }

  void set_installed_version(const std::string& version) const {
    std::ofstream(server, std::ios::trunc) << "#!/bin/sh\necho " << version << "\n";
    std::filesystem::permissions(server, std::filesystem::perms::owner_all);
  }
  void join() {
    // The list is swapped out under the mutex and joined outside it, so a launch during the wait
    // does not block; a task added after the swap is left for the next join().
    std::vector<std::thread> running;
    {
      std::lock_guard guard(mutex);
      running.swap(tasks);
    }
    for (auto& task : running) task.join();
  }
  CommandOutcome stage(std::string version, std::string channel = "stable", std::uint64_t timeout = 60) {
    return dispatch_command(Stage{std::move(version), std::move(channel), timeout}, config);
  }
  Transaction journal() const { return read_journal().value().value(); }
  // A package of `version` that installs into this fixture's installation.
  std::string package(const std::string& version, std::size_t filler = 0, const std::string& edit = "") const {
    return test_support::bundle_package(version, storage.base(), filler, edit);
  }
  // Every name in a folder of the root that starts with ".tmp".
  std::vector<std::string> temporary_files(const std::filesystem::path& relative) const {
    std::vector<std::string> names;
    // With the error code, a folder that does not exist gives an empty list instead of an
    // exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(storage.root() / relative, error))
      if (entry.path().filename().string().starts_with(".tmp")) names.push_back(entry.path().filename());
    return names;
  }

  StorageFixture storage;
  test_support::FakeHttpsService service{release_ca()};
  test_support::ReleaseFixture releases{service, release_host};
  std::filesystem::path server;
  Config config;
  std::mutex mutex;
  std::vector<std::thread> tasks;
};

}  // namespace tavrin::updater::testing

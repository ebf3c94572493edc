#pragma once
// Where tests find the programs of the build and the data of the checkout,
// found at run time: no compile command names a checkout, so that every
// clone on a machine shares one compiler cache.
//   build root: the folder above the running program that holds CMakeCache.txt;
//   source root: TAVRIN_SOURCE_DIR when the test runner sets it, else the
//   checkout that the build root's cache names.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tavrin::test_paths {

inline const std::filesystem::path& build_root() {
  static const std::filesystem::path root = [] {
    std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    for (auto at = folder; !at.empty(); at = at.parent_path()) {
      if (std::filesystem::exists(at / "CMakeCache.txt")) return at;
      if (at == at.root_path()) break;
    }
    return folder;
  }();
  return root;
}

inline const std::filesystem::path& source_root() {
  static const std::filesystem::path root = []() -> std::filesystem::path {
    if (const char* given = std::getenv("TAVRIN_SOURCE_DIR"); given != nullptr && *given != '\0') return given;
    std::ifstream cache(build_root() / "CMakeCache.txt");
    constexpr std::string_view key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);)
      if (line.starts_with(key)) return line.substr(key.size());
    return build_root().parent_path();
  }();
  return root;
}

// A program or file of the build, by its path below the build root. The text
// lives as long as the test program, so that it can go where a C string goes.
inline const char* built(std::string_view relative) {
  static std::mutex guard;
  static std::map<std::string, std::string, std::less<>> paths;
  const std::lock_guard lock(guard);
  auto found = paths.find(relative);
  if (found == paths.end())
    found = paths.emplace(std::string(relative), (build_root() / relative).string()).first;
  return found->second.c_str();
}

}  // namespace tavrin::test_paths

// The programs that the tests run, as the build lays them out. The updater's
// and chat program's tests run the test build of the server.
#ifndef TAVRIN_SERVER_PROGRAM
#define TAVRIN_SERVER_PROGRAM "ai-server/tavrin-ai-server"
#endif
#define TAVRIN_SERVER_BINARY ::tavrin::test_paths::built(TAVRIN_SERVER_PROGRAM)
#define TAVRIN_UPDATER_BINARY ::tavrin::test_paths::built("ai-updater/tavrin-ai-updater")
#define TAVRIN_CHAT_BINARY ::tavrin::test_paths::built("ai-chat/tavrin-ai-chat")
#define TAVRIN_OPENAPI_DOCUMENT ::tavrin::test_paths::built("ai-server/openapi/openapi.json")
#define TAVRIN_STANDIN_ENGINE ::tavrin::test_paths::built("test-support/tavrin-standin-engine")
#define TAVRIN_STORAGE_CRASH ::tavrin::test_paths::built("test-support/tavrin-storage-crash")
#define TAVRIN_SERVER_FIXTURE ::tavrin::test_paths::built("test-support/tavrin-server-fixture")
#define TAVRIN_TEST_SERVER_BINARY ::tavrin::test_paths::built("test-support/tavrin-test-server")
#define TAVRIN_TEST_SERVER_NEXT ::tavrin::test_paths::built("test-support/tavrin-test-server-next")
#define TAVRIN_TEST_UPDATER ::tavrin::test_paths::built("test-support/tavrin-test-updater")
#define TAVRIN_TEST_UPDATER_NEXT ::tavrin::test_paths::built("test-support/tavrin-test-updater-next")
#define TAVRIN_FAKE_SYSTEMCTL ::tavrin::test_paths::built("test-support/tavrin-fake-systemctl")
#define TAVRIN_STOPPED_START ::tavrin::test_paths::built("test-support/tavrin-stopped-start")
#define TAVRIN_PIPE_CLIENT ::tavrin::test_paths::built("test-support/tavrin-pipe-client")
#define TAVRIN_CHAT_STANDIN ::tavrin::test_paths::built("test-support/tavrin-chat-standin")
#define TAVRIN_HEALTH_STANDIN ::tavrin::test_paths::built("test-support/tavrin-health-standin")
#define TAVRIN_CHAT_DRAG_SOURCE ::tavrin::test_paths::built("test-support/tavrin-chat-drag-source")
#define TAVRIN_X_SELECTION ::tavrin::test_paths::built("test-support/tavrin-x-selection")
#define TAVRIN_TEST_CHAT ::tavrin::test_paths::built("test-support/tavrin-test-chat")
#define TAVRIN_TEST_CHILD ::tavrin::test_paths::built("test-support/tavrin-test-child")

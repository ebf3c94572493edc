// The updater and the release catalog as browser tests meet them: the
// stand-in updater on a Unix socket and a fake HTTPS catalog offering one
// release, in a process of their own. It prints one JSON line with what the
// server needs (its TAVRIN_TEST_* values), then takes one command a line on
// standard input, answering "ok" to each:
//   phase <name> [error]   moves the transaction to that phase
//   bytes <n>              sets the transaction's downloaded bytes
//   quit
//   tavrin-update-standin <folder> <version> <notes> <size>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "ai-core/json/json.hpp"
#include "test-support/fake_https_service.hpp"
#include "test-support/release_fixtures.hpp"
#include "test-support/standin_updater.hpp"
#include "test-support/test_ca.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::test_support;

constexpr const char* host = "releases.test";

std::uint64_t number_of(const std::string& text) {
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

void run_commands(StandinUpdater& updater) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "quit") return;
    if (command == "phase") {
      std::string phase, error;
      words >> phase >> error;
      updater.set_phase(phase, error.empty() ? std::nullopt : std::optional<std::string>(error));
    } else if (command == "bytes") {
      std::string bytes;
      words >> bytes;
      if (auto journal = updater.journal()) {
        journal->bytes = number_of(bytes);
        updater.set_journal(journal);
      }
    }
    std::cout << "ok" << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: tavrin-update-standin <folder> <version> <notes> <size>\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  auto ca = make_test_ca(folder / "ca", {host});
  if (!ca) {
    std::cerr << "openssl could not make the test authority\n";
    return 1;
  }
  FakeHttpsService service(*ca);
  ReleaseFixture fixture(service, host);
  auto release = sample_release(argv[2]);
  release.size = number_of(argv[4]);
  fixture.publish(release, json::Value(std::string(argv[3])));
  StandinUpdater updater(folder / "updater.sock");

  const auto catalog = fixture.settings();
  json::Object out;
  out["TAVRIN_TEST_CA_FILE"] = ca->ca_file.string();
  out["TAVRIN_TEST_CONNECT_TO"] = std::string(host) + ":443:127.0.0.1:" + std::to_string(service.port());
  out["TAVRIN_TEST_UPDATE_ORIGIN"] = catalog.origin;
  out["TAVRIN_TEST_UPDATE_RELEASE_KEY"] = catalog.release_key;
  out["TAVRIN_TEST_UPDATER_SOCKET"] = updater.socket_path().string();
  out["TAVRIN_TEST_UPDATER_PID"] = std::to_string(::getpid());
  std::cout << json::write_compact(out) << std::endl;
  run_commands(updater);
  return 0;
}

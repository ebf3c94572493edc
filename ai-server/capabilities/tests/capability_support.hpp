#pragma once
// A server state with the fixture model and engine installed, talking to a
// fake catalog service that publishes the model's capability knowledge.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include "ai-server/catalog/tests/catalog_service_support.hpp"
#include "test-support/capability_fixtures.hpp"

namespace tavrin::testing {

// A loopback port that nothing listens on.
inline std::uint16_t unused_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

class CapabilityServiceTest : public CatalogServiceTest {
 protected:
  CapabilityServiceTest() {
    state.clock = [this] { return now; };
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.installed = {knowledge.engine_offer(), knowledge.model_offer()};
  }

  std::string cache_file() const { return (data.path() / "capabilities" / "basic-3.json").string(); }

  std::string read_file(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void write_file(const std::string& path, std::string_view bytes) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // The model's entry, copied; none when it has none.
  std::optional<capabilities::KnowledgeEntry> entry() const {
    std::lock_guard lock(state.shared->mutex);
    const auto& map = state.shared->value.capabilities;
    const auto found = map.find("basic-3");
    if (found == map.end()) return std::nullopt;
    return found->second;
  }

  // The stored root's revision; 0 without an entry.
  std::uint64_t member_revision() const {
    const auto stored = entry();
    return stored ? stored->root.at("revision").to_number<std::uint64_t>() : 0;
  }

  void enable_diagnostics() {
    std::lock_guard lock(state.shared->mutex);
    Settings settings = *state.shared->value.settings;
    settings.diagnostic_logs = true;
    state.shared->value.settings.replace(std::move(settings));
  }

  std::string diagnostics() const { return read_file((data.path() / "diagnostics" / "server.jsonl").string()); }

  std::uint64_t now = 1'800'000'000;
  test_support::KnowledgeFixture knowledge{fixture.key(), catalog_host};
};

}  // namespace tavrin::testing

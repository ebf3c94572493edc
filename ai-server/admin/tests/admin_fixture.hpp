#pragma once
// The management routes of a server loaded from a data directory of the
// test's own, behind the whole front door: real HTTP over loopback through
// curl, or one request from any peer straight into the router. The clock is
// the test's.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/config/security_record.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/json/record.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::testing {


class AdminServer {
 public:
  // `prepare` lays files into the data directory before the state is loaded.
  explicit AdminServer(const std::function<void(const std::filesystem::path&)>& prepare = {}) {
    if (prepare) prepare(dir_.path());
    auto paths = server::prepare_data_directory(dir_.path());
    if (!paths) throw std::runtime_error(api_error_text(paths.error()));
    auto loaded = server::load_app_state(*paths, [now = now] { return now->load(); });
    if (!loaded) throw std::runtime_error(api_error_text(loaded.error()));
    state = std::move(*loaded);
    state.local_hosts =
        std::make_shared<const std::set<std::string>>(std::set<std::string>{"localhost", "127.0.0.1", "::1"});
    router_ = server::build_router(state);
    local_ = std::make_unique<LocalServer>(router_);
  }

  const std::filesystem::path& data() const { return dir_.path(); }
  unsigned short port() const { return local_->port(); }

  // One request over loopback; a body goes as JSON.
  CurlResult call(std::string method, const std::string& path, std::string body = "",
                  const std::vector<std::string>& headers = {}) const {
    std::vector<std::string> args{"-X", std::move(method)};
    if (!body.empty()) args.insert(args.end(), {"-H", "content-type: application/json", "--data-binary", std::move(body)});
    for (const auto& header : headers) args.insert(args.end(), {"-H", header});
    args.push_back(local_->url(path));
    return run_curl(args);
  }

  // One request from `peer` (an address, or an address and port:
  // "127.0.0.1:40001"), straight into the router.
  server::HttpResponse send_from(const std::string& peer, std::string method, std::string target, std::string body = "",
                                 server::Headers headers = {}) const {
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    const std::size_t colon = peer.rfind(':');
    const bool with_port = colon != std::string::npos && peer.find('.') != std::string::npos;
    server::HttpRequest request =
        make_request(std::move(method), std::move(target), std::move(headers), with_port ? peer.substr(0, colon) : peer,
                     with_port ? static_cast<unsigned short>(std::stoi(peer.substr(colon + 1))) : 51000);
    request.body = std::move(body);
    return run_sync(router_(std::move(request)));
  }

  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000);
  server::AppState state;

 private:
  platform::testing::TempDir dir_;
  server::Router router_;
  std::unique_ptr<LocalServer> local_;
};

inline std::string bearer(const std::string& token) { return "authorization: Bearer " + token; }

// The security record the server keeps on disk.
inline Security security_file(const AdminServer& server) {
  return *json::read_json<Security>(platform::testing::read_file(server.data() / "security.json"));
}

}  // namespace tavrin::testing

/*
 * Builds the object that the update routes and the update task share, filling in the built catalog
 * settings and a lookup of the updater's process id.
 */
#include "ai-server/updates/update_services.hpp"

#include "ai-platform/blocking_pool.hpp"
#include "ai-platform/service_host.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

std::shared_ptr<UpdateServices> make_update_services() {
  auto services = std::make_shared<UpdateServices>();
  services->catalog = updater::built_catalog_settings();
  services->updater.service_pid = []() -> asio::awaitable<updater::CodeResult<pid_t>> {
    auto query = platform::run_blocking([] { return platform::running_service_pid("TavrinAIServerUpdater"); });
    auto outcome = co_await std::move(query);
    // Whatever made the lookup fail, the caller sees this one code.
    if (!outcome) co_return updater::code("UPDATER_SERVICE_REQUIRED");
    co_return std::move(*outcome);
  };
  return services;
}

}  // namespace tavrin::server

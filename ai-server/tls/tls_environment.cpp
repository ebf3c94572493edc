#include "ai-server/tls/tls_environment.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai-platform/tls/public_roots.hpp"

namespace tavrin::server {

namespace {

class SteadyTlsTimer final : public TlsTimer {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  boost::asio::awaitable<void> wait_until(Clock::time_point when) const override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<const TlsTimer> steady_tls_timer() {
  static const std::shared_ptr<const TlsTimer> timer = std::make_shared<const SteadyTlsTimer>();
  return timer;
}

std::shared_ptr<const TlsEnvironment> built_tls_environment() {
  static const std::shared_ptr<const TlsEnvironment> built = [] {
    TlsEnvironment environment;
    // Read at the first certificate check; a bundle that did not read leaves
    // no store: nothing is trusted.
    environment.roots = std::make_shared<const platform::RootStore>(platform::RootStore::on_first_use(
        [] { return platform::RootStore::from_pem({platform::built_in_public_roots()}); }));
    return std::make_shared<const TlsEnvironment>(std::move(environment));
  }();
  return built;
}

Result<std::shared_ptr<const TlsEnvironment>> tls_environment_with(std::string_view extra_roots_pem,
                                                                   std::chrono::milliseconds maintenance_pause) {
  // The extra roots are refused now if they do not read; the built-in ones
  // beside them are read at the first check.
  if (auto extra = platform::RootStore::from_pem({extra_roots_pem}); !extra) return std::unexpected(extra.error());
  TlsEnvironment environment;
  environment.roots = std::make_shared<const platform::RootStore>(
      platform::RootStore::on_first_use([extra = std::string(extra_roots_pem)] {
        return platform::RootStore::from_pem({platform::built_in_public_roots(), extra});
      }));
  environment.maintenance_pause = maintenance_pause;
  return std::make_shared<const TlsEnvironment>(std::move(environment));
}

}  // namespace tavrin::server

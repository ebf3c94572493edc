#include "ai-server/tls/tls_environment.hpp"

#include "ai-platform/tls/public_roots.hpp"

namespace tavrin::server {

std::shared_ptr<const TlsEnvironment> built_tls_environment() {
  static const std::shared_ptr<const TlsEnvironment> built = [] {
    TlsEnvironment environment;
    auto roots = platform::RootStore::from_pem({platform::built_in_public_roots()});
    // A bundle that did not read leaves an empty store: nothing is trusted.
    environment.roots = std::make_shared<const platform::RootStore>(roots ? std::move(*roots) : platform::RootStore{});
    return std::make_shared<const TlsEnvironment>(std::move(environment));
  }();
  return built;
}

Result<std::shared_ptr<const TlsEnvironment>> tls_environment_with(std::string_view extra_roots_pem,
                                                                   std::chrono::milliseconds maintenance_pause) {
  auto roots = platform::RootStore::from_pem({platform::built_in_public_roots(), extra_roots_pem});
  if (!roots) return std::unexpected(roots.error());
  TlsEnvironment environment;
  environment.roots = std::make_shared<const platform::RootStore>(std::move(*roots));
  environment.maintenance_pause = maintenance_pause;
  return std::make_shared<const TlsEnvironment>(std::move(environment));
}

}  // namespace tavrin::server

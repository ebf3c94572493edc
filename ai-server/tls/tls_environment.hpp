#pragma once
// What the HTTPS side takes from its surroundings: the roots a server
// certificate must chain to, the pause between maintenance passes, the ACME
// authority and DNS provider endpoints with the roots trusted on the way to
// them, and the timer behind every wait of an order or a retry. The shipped
// program has the built-in values; the test build of the server replaces them.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-platform/tls/certificate_chain.hpp"

namespace tavrin::server {

inline constexpr std::string_view default_acme_directory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view default_cloudflare_api = "https://api.cloudflare.com/client/v4";
inline constexpr std::string_view default_ovh_api = "https://eu.api.ovh.com/1.0";

// The clock and the waits of ACME polls, DNS propagation and retries; tests
// put a virtual one here so that nothing sleeps.
class TlsTimer {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~TlsTimer() = default;
  virtual Clock::time_point now() const = 0;
  virtual boost::asio::awaitable<void> wait_until(Clock::time_point when) const = 0;
};

// The runtime's steady timer.
std::shared_ptr<const TlsTimer> steady_tls_timer();

struct TlsEnvironment {
  std::shared_ptr<const platform::RootStore> roots;
  std::chrono::milliseconds maintenance_pause = std::chrono::seconds(10);
  std::string acme_directory = std::string(default_acme_directory);
  // PEM roots for the authority and DNS provider connections; empty: the
  // platform's trust store.
  std::string outbound_ca_pem;
  std::string cloudflare_api = std::string(default_cloudflare_api);
  std::string ovh_api = std::string(default_ovh_api);
  std::shared_ptr<const TlsTimer> timer = steady_tls_timer();
};

// The built-in public roots, read once per process.
std::shared_ptr<const TlsEnvironment> built_tls_environment();

// The built-in roots and those of `extra_roots_pem`; INVALID_CERTIFICATE
// when that text does not read as certificates.
Result<std::shared_ptr<const TlsEnvironment>> tls_environment_with(std::string_view extra_roots_pem,
                                                                   std::chrono::milliseconds maintenance_pause);

}  // namespace tavrin::server

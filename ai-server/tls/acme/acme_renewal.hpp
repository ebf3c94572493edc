#pragma once
// One certificate run under its limit of 1200 s, account included: the
// challenge store or the DNS records are clean before the order and after
// it, whatever its outcome. Used by a TLS change and by maintenance.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "ai-core/api_error.hpp"
#include "ai-core/tls/tls_config.hpp"
#include "ai-core/tls/tls_state.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

inline constexpr std::chrono::seconds acme_run_limit{1200};

// A failed clean-up after a good order discards the certificate.
boost::asio::awaitable<Result<Material>> run_acme_renewal(AppState state, TlsConfig config, std::string operation_id);

}  // namespace tavrin::server

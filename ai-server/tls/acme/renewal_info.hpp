#pragma once
// When to renew, as the authority suggests it (ACME renewal information):
// one check of the certificate in force turns the answer into `renew_at`
// and `ari_check_at`; on any failure neither changes.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "ai-core/api_error.hpp"
#include "ai-core/tls/tls_state.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

boost::asio::awaitable<Result<void>> apply_renewal_info(AppState state, std::optional<Material> material,
                                                        std::optional<std::uint64_t>& renew_at,
                                                        std::optional<std::uint64_t>& ari_check_at, std::uint64_t now);

}  // namespace tavrin::server

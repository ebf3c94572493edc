#pragma once
// One certificate order for the configured domain: the account, the order,
// each authorization's challenge (HTTP-01 through the challenge store, DNS-01
// through the provider), the polls, a new P-256 key and its CSR, the
// finalization and the chain. Nothing is stored here but the account and,
// for DNS-01, the pending record.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "ai-core/api_error.hpp"
#include "ai-core/tls/tls_config.hpp"
#include "ai-core/tls/tls_state.hpp"
#include "ai-platform/acme/acme_client.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/tls/acme/acme_account.hpp"

namespace tavrin::server {

enum class ChallengeKind { http01, dns01 };

// `store` is the order's hold on the challenge store, present for HTTP-01.
boost::asio::awaitable<Result<Material>> issue_certificate(AppState state, TlsConfig config,
                                                           std::string operation_id, ChallengeKind kind,
                                                           Http01Challenges* store);

// Polls an order at the schedule's times until `done` says its status ends
// the poll; the budget's end is the client's time-out.
boost::asio::awaitable<platform::AcmeResult<platform::AcmeOrder>> poll_acme_order(
    const AppState& state, const AcmeSession& session, std::string url, bool after_finalize);

}  // namespace tavrin::server

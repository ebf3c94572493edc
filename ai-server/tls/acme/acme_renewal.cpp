/*
 * Runs one certificate order between two clean-ups. The challenge store is emptied or the pending
 * DNS record removed, the order is raced against the run limit, and the same clean-up follows
 * before either result is looked at. The guard holds the HTTP-01 store for the length of the run,
 * so an early return empties it too.
 */
#include "ai-server/tls/acme/acme_renewal.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ai-server/startup/operations.hpp"
#include "ai-server/tls/acme/acme_order.hpp"
#include "ai-server/tls/dns/dns_providers.hpp"
#include "ai-server/tls/http_challenge/http01_challenges.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Past the limit the order is dropped where it waits; a libcurl call under
// way ends within its own limit.
asio::awaitable<Result<Material>> within_limit(const AppState& state, asio::awaitable<Result<Material>> order) {
  const auto& timer = state.tls_environment->timer;
  auto limit = timer->wait_until(timer->now() + acme_run_limit);
  // The first to finish cancels the other. Index 1 means the timer won; index 0 carries the
  // order's own result, good or bad.
  auto raced = co_await (std::move(order) || std::move(limit));
  if (raced.index() == 1) co_return fail(503, "ACME_REQUEST_TIMEOUT");
  co_return std::get<0>(std::move(raced));
}

}  // namespace

asio::awaitable<Result<Material>> run_acme_renewal(AppState state, TlsConfig config, std::string operation_id) {
  const bool dns01 = config.challenge_method == "dns-01";
  std::optional<Http01ChallengeGuard> guard;
  if (dns01) {
    auto cleaning = cleanup_dns_records(state);
    auto cleaned = co_await std::move(cleaning);
    if (!cleaned) co_return std::unexpected(cleaned.error());
  } else {
    guard.emplace(begin_http01_challenges(state.http01_challenges));
  }
  if (auto advanced = advance_operation_progress(state, operation_id, "acme_account", 0); !advanced)
    co_return std::unexpected(advanced.error());
  // Borrowed from `guard`, so the guard must stay in place until the order has ended.
  Http01Challenges* store = guard ? &guard->store() : nullptr;
  auto issuing =
      issue_certificate(state, config, operation_id, dns01 ? ChallengeKind::dns01 : ChallengeKind::http01, store);
  auto limited = within_limit(state, std::move(issuing));
  Result<Material> material = co_await std::move(limited);
  Result<void> cleanup{};
  if (guard) {
    end_http01_challenges(std::move(*guard));
  } else {
    auto cleaning = cleanup_dns_records(state);
    cleanup = co_await std::move(cleaning);
  }
  // An order's failure outranks a clean-up failure, so the caller sees the first cause.
  if (!material) co_return material;
  if (!cleanup) co_return std::unexpected(cleanup.error());
  co_return material;
}

}  // namespace tavrin::server

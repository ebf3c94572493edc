/*
 * Asks the certificate authority when the certificate in force should be renewed. The
 * certificate's identifier is derived first, then the ACME account is loaded, and the question is
 * put through the account's client. The suggested window is turned into one renewal time with the
 * help of a random draw, and the reply's retry delay becomes the time of the next check.
 */
#include "ai-server/tls/acme/renewal_info.hpp"

#include <random>

#include "ai-core/tls/acme_rules.hpp"
#include "ai-core/tls/pem_blocks.hpp"
#include "ai-platform/tls/acme_keys.hpp"
#include "ai-server/tls/acme/acme_account.hpp"
#include "ai-server/tls/acme/acme_errors.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

// The first certificate of the chain, other blocks before it skipped.
Result<std::string> certificate_identifier(const std::optional<Material>& material) {
  if (!material) return fail(400, "INVALID_CERTIFICATE");
  auto blocks = read_pem_blocks(material->certificate);
  if (!blocks) return fail(400, "INVALID_CERTIFICATE");
  for (const auto& block : *blocks) {
    if (block.label != "CERTIFICATE") continue;
    auto identifier = platform::renewal_identifier(block.der);
    if (!identifier) return fail(400, "INVALID_CERTIFICATE");
    return std::move(*identifier);
  }
  return fail(400, "INVALID_CERTIFICATE");
}

// Draws from `start` up to but not including `end`, which must be the greater: 100 and 103 give
// 100, 101 or 102. The generator is per thread, so draws need no lock.
std::uint64_t draw_between(std::uint64_t start, std::uint64_t end) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>(start, end - 1)(generator);
}

}  // namespace

asio::awaitable<Result<void>> apply_renewal_info(AppState state, std::optional<Material> material,
                                                 std::optional<std::uint64_t>& renew_at,
                                                 std::optional<std::uint64_t>& ari_check_at, std::uint64_t now) {
  auto identifier = certificate_identifier(material);
  if (!identifier) co_return std::unexpected(identifier.error());
  auto loading = load_or_create_acme_account(state, std::nullopt);
  auto session = co_await std::move(loading);
  if (!session) co_return std::unexpected(session.error());
  auto client = session->client;
  auto account = session->account;
  std::string id = std::move(*identifier);
  // The closure holds its own copies, so it does not depend on `session`.
  std::move_only_function<platform::AcmeResult<platform::AcmeRenewalInfo>()> ask = [client, account, id, now] {
    return client->renewal_info(account, id, now);
  };
  auto asking = acme_call<platform::AcmeRenewalInfo>(std::move(ask));
  auto info = co_await std::move(asking);
  if (!info) co_return std::unexpected(acme_error_code(info.error()));
  auto chosen = acme::renewal_time(info->start, info->end, renew_at, now, draw_between);
  if (!chosen) co_return std::unexpected(chosen.error());
  // Both outputs are written only after the last step that can fail.
  renew_at = *chosen;
  const std::uint64_t delay = acme::renewal_check_delay(info->retry_after_seconds);
  // Saturates instead of wrapping: with `now` 10 below the maximum, a delay of 20 gives the
  // maximum.
  ari_check_at = delay > UINT64_MAX - now ? UINT64_MAX : now + delay;
  co_return Result<void>{};
}

}  // namespace tavrin::server

/*
 * Takes a domain from an ACME order to a certificate chain with its private key. issue_certificate
 * runs the steps in a fixed order: account, order, proof of each authorization, poll until ready,
 * new key and request, finalization, poll until issued, download. A proof only puts the token or
 * DNS record in place and tells the authority to look; the poll that follows learns the outcome.
 * Progress is recorded under the operation id along the way, and the first failure ends the run
 * with an API error.
 */
#include "ai-server/tls/acme/acme_order.hpp"

#include <algorithm>

#include "ai-core/tls/acme_rules.hpp"
#include "ai-platform/tls/acme_keys.hpp"
#include "ai-server/startup/operations.hpp"
#include "ai-server/tls/acme/acme_errors.hpp"
#include "ai-server/tls/dns/dns_providers.hpp"
#include "ai-server/tls/http_challenge/http01_challenges.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using platform::AcmeAuthorization;
using platform::AcmeFailure;
using platform::AcmeOrder;
using platform::AcmeResult;
using std::chrono::milliseconds;

namespace {

using Kind = AcmeFailure::Kind;

// Called before the work of the step it names; callers give up the run when the progress cannot be
// recorded.
Result<void> phase(AppState& state, const std::string& operation_id, std::string_view name) {
  return advance_operation_progress(state, operation_id, name, 0);
}

std::unexpected<ApiError> acme_fail(const AcmeFailure& failure) { return std::unexpected(acme_error_code(failure)); }

std::unexpected<AcmeFailure> problem_failure(const acme::Problem& problem) {
  return std::unexpected(AcmeFailure{Kind::problem, problem});
}

// The poll's end: ready or invalid before finalization, valid after it.
bool ends_poll(const AcmeOrder& order, bool after_finalize) {
  // Any status but "processing" ends this poll, a failed one too, so the caller must still check
  // for "valid".
  if (after_finalize) return order.status != "processing";
  return order.status == "ready" || order.status == "invalid";
}

// An authorization that is neither pending nor valid: its first challenge
// problem decides, else ACME_AUTHORIZATION_FAILED.
ApiError failed_authorization(const AcmeAuthorization& authorization) {
  for (const auto& challenge : authorization.challenges)
    if (challenge.error) return api_error_unavailable(acme::problem_code(*challenge.error));
  return api_error_unavailable("ACME_AUTHORIZATION_FAILED");
}

// The pointer leads into `authorization`, which must outlive its use; null when the authority
// offers no challenge of that type.
const platform::AcmeChallenge* challenge_of(const AcmeAuthorization& authorization, std::string_view type) {
  for (const auto& challenge : authorization.challenges)
    if (challenge.type == type) return &challenge;
  return nullptr;
}

// Success means the authority was asked to check, not that it has. `store` must not be null for
// http01 and is not used for DNS. The reference parameters must live until the coroutine ends,
// which issue_certificate ensures by awaiting it while they sit in its own frame.
asio::awaitable<Result<void>> prove_authorization(AppState& state, const TlsConfig& config,
                                                  const std::string& operation_id, ChallengeKind kind,
                                                  Http01Challenges* store, const AcmeSession& session,
                                                  std::string url) {
  auto client = session.client;
  auto account = session.account;
  // The call runs on the blocking pool, so it captures its own copies and not references into this
  // coroutine.
  std::move_only_function<AcmeResult<AcmeAuthorization>()> fetch = [client, account, url] {
    return client->fetch_authorization(account, url);
  };
  auto fetching = acme_call<AcmeAuthorization>(std::move(fetch));
  auto authorization = co_await std::move(fetching);
  if (!authorization) co_return acme_fail(authorization.error());
  // An authorization that is already valid needs no new proof, so neither a token nor a DNS record
  // is made for it.
  if (authorization->status == "valid") co_return Result<void>{};
  if (authorization->status != "pending") co_return std::unexpected(failed_authorization(*authorization));
  const auto* challenge = challenge_of(*authorization, kind == ChallengeKind::http01 ? "http-01" : "dns-01");
  if (challenge == nullptr)
    co_return fail(503, kind == ChallengeKind::http01 ? "ACME_HTTP01_UNAVAILABLE" : "ACME_DNS01_UNAVAILABLE");
  const std::string key_authorization = acme::key_authorization(challenge->token, account.key.thumbprint());
  if (kind == ChallengeKind::http01) {
    if (auto advanced = phase(state, operation_id, "http_validation"); !advanced) co_return advanced;
    // The token must be in the store before challenge_ready below, since the authority may come
    // for it at once.
    if (auto put = put_http01_token(*store, config.domain, challenge->token, key_authorization); !put) co_return put;
  } else {
    if (auto advanced = phase(state, operation_id, "dns_validation"); !advanced) co_return advanced;
    if (!config.dns) co_return fail(400, "DNS_CONFIGURATION_REQUIRED");
    auto creating = create_dns_record(state, *config.dns, acme::dns01_record_name(config.domain),
                                      acme::dns01_value(key_authorization));
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(created.error());
    const auto& timer = state.tls_environment->timer;
    // The record needs time to reach the name servers the authority asks; with propagation_seconds
    // at 60, the authority is told a minute after the record was created. Asked too early, it may
    // not find the record and fail the authorization.
    auto waiting = timer->wait_until(timer->now() + std::chrono::seconds(config.dns->propagation_seconds));
    co_await std::move(waiting);
  }
  std::string challenge_url = challenge->url;
  std::move_only_function<AcmeResult<void>()> ready = [client, account, challenge_url] {
    return client->challenge_ready(account, challenge_url);
  };
  auto readying = acme_call<void>(std::move(ready));
  auto readied = co_await std::move(readying);
  if (!readied) co_return acme_fail(readied.error());
  co_return Result<void>{};
}

// The new key's CSR: INVALID_DOMAIN for a name the generator refuses.
Result<std::string> certificate_request(const platform::EcKey& key, const std::string& domain) {
  auto csr = key.csr_der(domain);
  if (!csr) return fail(400, "INVALID_DOMAIN");
  return std::move(*csr);
}

}  // namespace

// Fetches the order until ends_poll is satisfied. It fails with a timeout when the schedule runs
// out, with the client's failure when a fetch fails, or with the order's own problem when it
// carries one.
asio::awaitable<AcmeResult<AcmeOrder>> poll_acme_order(const AppState& state, const AcmeSession& session,
                                                       std::string url, bool after_finalize) {
  const auto timer = state.tls_environment->timer;
  const auto start = timer->now();
  // The schedule counts in milliseconds since `start`, so the elapsed time and the retry hint are
  // both given to it in that form.
  auto offset = [&] { return std::chrono::duration_cast<milliseconds>(timer->now() - start); };
  acme::PollSchedule schedule(milliseconds(0));
  std::optional<milliseconds> retry_at;
  auto client = session.client;
  auto account = session.account;
  for (;;) {
    const auto step = schedule.next(offset(), retry_at);
    auto waiting = timer->wait_until(start + step.wait_until);
    co_await std::move(waiting);
    // The last step of the schedule has a wait but no fetch: the time is up once that wait is
    // over.
    if (!step.fetch) co_return platform::acme_failure(Kind::timeout);
    // One reading of the clock serves both the fetch and the comparison with its retry time below.
    const std::uint64_t now = state.clock();
    std::move_only_function<AcmeResult<AcmeOrder>()> fetch = [client, account, url, now] {
      return client->fetch_order(account, url, now);
    };
    auto fetching = acme_call<AcmeOrder>(std::move(fetch));
    auto order = co_await std::move(fetching);
    if (!order) co_return std::unexpected(order.error());
    if (order->error) co_return problem_failure(*order->error);
    if (ends_poll(*order, after_finalize)) co_return order;
    // A hint holds for one round only; an answer without one goes back to the schedule's own pace.
    retry_at.reset();
    // A time already reached is ignored, which also keeps the unsigned subtraction below from
    // wrapping around.
    if (order->retry_at && *order->retry_at > now) {
      // Any time past the budget ends the poll alike; the cap keeps the sum in range.
      const auto ahead = std::chrono::seconds(std::min<std::uint64_t>(*order->retry_at - now, 3600));
      // With `now` at 1000, a retry time of 1030 and 5000 ms elapsed, the hint becomes 35000 ms
      // after the start.
      retry_at = offset() + std::chrono::duration_cast<milliseconds>(ahead);
    }
  }
}

// Nothing is written to disk here for the certificate or its key; both exist only in the returned
// Material, so a run that fails later on drops the new key.
asio::awaitable<Result<Material>> issue_certificate(AppState state, TlsConfig config, std::string operation_id,
                                                    ChallengeKind kind, Http01Challenges* store) {
  auto loading = load_or_create_acme_account(state, config.email);
  auto session = co_await std::move(loading);
  if (!session) co_return std::unexpected(session.error());
  if (auto advanced = phase(state, operation_id, "ordering"); !advanced) co_return std::unexpected(advanced.error());
  auto client = session->client;
  auto account = session->account;
  const std::uint64_t now = state.clock();
  const std::string domain = config.domain;
  std::move_only_function<AcmeResult<AcmeOrder>()> create = [client, account, domain, now] {
    return client->new_order(account, domain, now);
  };
  auto creating = acme_call<AcmeOrder>(std::move(create));
  auto order = co_await std::move(creating);
  if (!order) co_return acme_fail(order.error());

  // Proved one after another, each asked for before the next begins; the first that fails ends the
  // order.
  for (const auto& url : order->authorizations) {
    auto proving = prove_authorization(state, config, operation_id, kind, store, *session, url);
    auto proved = co_await std::move(proving);
    if (!proved) co_return std::unexpected(proved.error());
  }
  auto polling = poll_acme_order(state, *session, order->url, false);
  auto ready = co_await std::move(polling);
  if (!ready) co_return acme_fail(ready.error());
  // The poll also stops at "invalid", which may come without a problem document, so the status is
  // checked again.
  if (ready->status != "ready") co_return fail(503, "ACME_AUTHORIZATION_FAILED");

  if (auto advanced = phase(state, operation_id, "issuing"); !advanced) co_return std::unexpected(advanced.error());
  // Each certificate gets a fresh key, separate from the account's, made only after the
  // authorizations have gone through.
  auto key = platform::EcKey::generate();
  if (!key) co_return std::unexpected(storage_unavailable_error());
  auto csr = certificate_request(*key, domain);
  if (!csr) co_return std::unexpected(csr.error());
  // Finalization works on the order as last polled, not on the answer to its creation.
  AcmeOrder placed = *ready;
  std::string csr_der = std::move(*csr);
  const std::uint64_t finalized_at = state.clock();
  std::move_only_function<AcmeResult<AcmeOrder>()> finalize = [client, account, placed, csr_der, finalized_at] {
    return client->finalize(account, placed, csr_der, finalized_at);
  };
  auto finalizing = acme_call<AcmeOrder>(std::move(finalize));
  auto finalized = co_await std::move(finalizing);
  if (!finalized) co_return acme_fail(finalized.error());
  // The answer to finalization is checked for failure only; the state of the order is read by
  // polling its URL again.
  auto issuing = poll_acme_order(state, *session, order->url, true);
  auto issued = co_await std::move(issuing);
  if (!issued) co_return acme_fail(issued.error());
  // A "valid" order without a certificate address leaves nothing to download and counts as a
  // failed request.
  if (issued->status != "valid" || !issued->certificate)
    co_return acme_fail(AcmeFailure{Kind::other, std::nullopt});
  std::string certificate_url = *issued->certificate;
  std::move_only_function<AcmeResult<std::string>()> download = [client, account, certificate_url] {
    return client->download_certificate(account, certificate_url);
  };
  auto downloading = acme_call<std::string>(std::move(download));
  auto chain = co_await std::move(downloading);
  if (!chain) co_return acme_fail(chain.error());
  // The chain is passed on as downloaded, next to the key whose request it was issued for.
  co_return Material{std::move(*chain), key->pkcs8_pem()};
}

}  // namespace tavrin::server

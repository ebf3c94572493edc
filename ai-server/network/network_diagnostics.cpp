/*
 * Answers a diagnostic request by running a fixed sequence of checks on the requested
 * configuration, or the current one where a part is not given, and collecting them in a JSON
 * array. Input that is invalid in itself ends the request with an error response, while findings
 * about the machine become entries with a state, and a "blocked" entry sets the blocking flag.
 * Network waits run as coroutines raced against timers, and file reads and HTTP go to the blocking
 * pool. At the end the target, firewall view, time and configuration digest are bound into a keyed
 * configuration_id.
 */
#include "ai-server/network/network_diagnostics.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <set>

#include "ai-core/json/record.hpp"
#include "ai-core/network/network_rules.hpp"
#include "ai-core/tls/tls_rules.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/blocking_pool.hpp"
#include "ai-platform/listening_sockets.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/network/network_configuration.hpp"
#include "ai-server/tls/tls_files.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto lookup_limit = std::chrono::seconds(3);
constexpr auto acme_limit = std::chrono::seconds(3);
constexpr auto connect_limit = std::chrono::milliseconds(400);
// Bounds the IPv4 and IPv6 entries looked at, not the addresses returned, so skipped loopback
// entries use it up too.
constexpr std::size_t interface_address_limit = 64;

json::Value code_or_null(const Result<void>& verdict) {
  return verdict ? json::Value(nullptr) : json::Value(verdict.error().code);
}

// A Result has no third outcome, so "unknown" comes only from the checks that pass their state
// themselves. "blocked" here is also the word add_check looks for to set the blocking flag.
std::string_view state_of(const Result<void>& verdict) { return verdict ? "verified_local" : "blocked"; }

// Distinct addresses in ascending text order; nothing when the lookup fails or takes too long.
asio::awaitable<std::optional<std::vector<std::string>>> resolve_domain(std::string domain) {
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  asio::steady_timer limit(executor, lookup_limit);
  auto lookup = resolver.async_resolve(domain, "443", asio::as_tuple(asio::use_awaitable));
  auto timeout = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  // The || operator finishes with the first operation that succeeds and cancels the other.
  // as_tuple delivers errors as values instead of exceptions, so a failed lookup also ends the
  // race at once rather than waiting out the three seconds. Index 0 is the lookup, index 1 the
  // timer.
  auto race = std::move(lookup) || std::move(timeout);
  auto outcome = co_await std::move(race);
  if (outcome.index() != 0) co_return std::nullopt;
  auto [error, results] = std::get<0>(std::move(outcome));
  if (error) co_return std::nullopt;
  std::set<std::string> addresses;
  for (const auto& entry : results) addresses.insert(entry.endpoint().address().to_string());
  co_return std::vector<std::string>(addresses.begin(), addresses.end());
}

asio::awaitable<bool> loopback_accepts(std::uint16_t port) {
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::steady_timer limit(executor, connect_limit);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto connect = socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  auto timeout = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(connect) || std::move(timeout);
  auto outcome = co_await std::move(race);
  // True needs both that the connect won the race and that its error code is empty. A refused
  // connection wins with an error and gives false at once; a silent port gives false after 400 ms.
  co_return outcome.index() == 0 && !std::get<0>(std::get<0>(outcome));
}

// An error comes back only when the HTTP client cannot be created, and it ends the whole
// diagnostic. A failed send, a status outside 200 to 299 or a failure of the blocking pool is
// plain false, which the caller shows as "unknown". The request runs in the pool because send
// would otherwise hold up the executor's thread.
asio::awaitable<Result<bool>> acme_directory_reachable(std::string url) {
  auto work = [url = std::move(url)]() -> Result<bool> {
    auto client = platform::HttpClient::create();
    if (!client) return fail(500, "STORAGE_UNAVAILABLE");
    platform::HttpClientRequest request;
    request.url = url;
    request.timeout = acme_limit;
    request.max_body_bytes = 1024 * 1024;
    const auto answer = client->send(request);
    return answer && answer->status >= 200 && answer->status <= 299;
  };
  auto fetching = platform::run_blocking(std::move(work));
  auto reply = co_await std::move(fetching);
  if (!reply) co_return false;
  co_return std::move(*reply);
}

json::Value port_or_null(std::optional<std::uint16_t> port) { return port ? json::Value(*port) : json::Value(nullptr); }

json::Object internet_details(const Settings& settings, const std::optional<TlsConfig>& tls) {
  const bool http01 = tls && tls->mode == "letsencrypt" && tls->challenge_method == "http-01";
  json::Object details;
  details.emplace("independent_client_required", true);
  details.emplace("router_changed", false);
  details.emplace("public_http_port", http01 ? json::Value(80) : json::Value(nullptr));
  details.emplace("server_http_port", settings.port);
  // The public port falls back to the server's own: https_port 8443 alone gives 8443 for both,
  // while a public_https_port of 443 gives 443 here and 8443 below. Without HTTPS both are null.
  details.emplace("public_https_port",
                  port_or_null(tls ? std::optional(tls->public_https_port.value_or(tls->https_port)) : std::nullopt));
  details.emplace("server_https_port", port_or_null(tls ? std::optional(tls->https_port) : std::nullopt));
  return details;
}

// The address must be AF_INET or AF_INET6, because everything that is not AF_INET is read as IPv6.
// interface_addresses filters for this before the call.
bool skipped_address(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto value = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return value == 0 || (value >> 24) == 127;
  }
  const auto& bytes = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  // Link-local IPv6 addresses work only together with an interface zone, which inet_ntop does not
  // write, so they would be useless in a URL.
  return IN6_IS_ADDR_UNSPECIFIED(&bytes) || IN6_IS_ADDR_LOOPBACK(&bytes) || IN6_IS_ADDR_LINKLOCAL(&bytes);
}

}  // namespace

json::Object diagnostic_check_entry(std::string_view code, std::string_view state, json::Object details) {
  json::Object entry;
  entry.emplace("code", code);
  entry.emplace("state", state);
  entry.emplace("details", std::move(details));
  return entry;
}

std::vector<std::string> interface_addresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  // A failed listing gives an empty vector, so the answer then simply has no interface URLs.
  if (::getifaddrs(&list) != 0) return addresses;
  std::size_t seen = 0;
  for (const ifaddrs* entry = list; entry != nullptr && seen < interface_address_limit; entry = entry->ifa_next) {
    const sockaddr* address = entry->ifa_addr;
    // ifa_addr may be null for an interface without an address, so it is tested before the family
    // is read.
    if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) continue;
    ++seen;
    if (skipped_address(address)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = address->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    if (::inet_ntop(address->sa_family, raw, text, sizeof text) == nullptr) continue;
    // IPv6 text needs brackets in a URL, or its colons would run into the port: "[2001:db8::1]"
    // plus ":8080".
    addresses.push_back(address->sa_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text));
  }
  ::freeifaddrs(list);
  return addresses;
}

json::Array reconnect_urls(const Settings& settings, const std::optional<TlsConfig>& tls,
                           const std::vector<std::string>& interfaces) {
  json::Array urls;
  // The first entry for a URL wins and keeps its scope. The linear search is cheap, as the
  // interface list is capped at 64 entries when it comes from interface_addresses.
  auto add = [&](std::string url, std::string_view scope) {
    for (const json::Value& known : urls)
      if (known.as_object().at("url").as_string() == url) return;
    urls.push_back(json::Object{{"url", url}, {"scope", scope}});
  };
  if (tls) {
    const std::uint16_t port = tls->public_https_port.value_or(tls->https_port);
    add("https://" + tls->domain + (port == 443 ? std::string() : ":" + std::to_string(port)) + "/settings",
        "configured_https");
    return urls;
  }
  const std::string port = std::to_string(settings.port);
  add("http://127.0.0.1:" + port + "/settings", "server_loopback");
  // Only network access adds interface URLs; in other modes the loopback URL is the whole list.
  if (settings.access != AccessMode::network) return urls;
  for (const std::string& address : interfaces) add("http://" + address + ":" + port + "/settings", "server_interface");
  return urls;
}

asio::awaitable<HttpResponse> run_network_diagnostics(RouteInput input, DiagnosticRequest request) {
  const AppState& state = input.state;
  // The permit lives in the coroutine frame, so it is held across every co_await below and
  // returned on each way out, error responses included.
  auto permit = NetworkCheckPermit::take(state);
  if (!permit) co_return api_error_response(permit.error());
  auto tls = effective_tls_configuration(state, request.tls);
  if (!tls) co_return api_error_response(tls.error());
  const Settings settings = requested_or_current_settings(request.settings, state);
  if (auto valid = validate_settings(settings); !valid)
    co_return api_error_response(api_error_from_validation(valid.error()));
  // An HTTPS configuration that cannot be valid has nothing to diagnose.
  if (*tls)
    if (auto valid = validate_tls_config(**tls, settings.port); !valid) co_return api_error_response(valid.error());
  // Proposed certificate files are read now, as the change would read them:
  // the first one the server cannot read is named in a blocking check, before
  // the administrator acknowledges anything; readable files that hold no
  // certificate or key text are refused as before.
  std::optional<UnreadableTlsFile> unreadable;
  if (request.tls && request.tls->mode == "external" && request.tls->certificate_file && request.tls->key_file) {
    auto reading = platform::run_blocking([config = *request.tls]() -> Result<std::optional<UnreadableTlsFile>> {
      auto found = find_unreadable_tls_file(config);
      // Passes on both an error and a named unreadable file. Only when neither is there does
      // loading the material decide whether the contents are usable.
      if (!found || *found) return found;
      if (auto material = load_tls_material(config); !material) return std::unexpected(material.error());
      return std::nullopt;
    });
    auto found = co_await std::move(reading);
    // Two layers of failure: the outer one means the pool did not run the work, the inner one
    // carries the error of the check itself. Past both, an empty optional means the files were
    // readable and loaded.
    if (!found) co_return api_error_response(ApiError{"STORAGE_UNAVAILABLE", 500});
    if (!*found) co_return api_error_response(found->error());
    unreadable = std::move(**found);
  }

  json::Array checks;
  bool blocking = false;
  auto add_check = [&](std::string_view code, std::string_view check_state, json::Object details) {
    // Once set, the flag stays set. "unknown" leaves it alone, so a failed DNS lookup or an
    // unreachable ACME directory does not block.
    blocking = blocking || check_state == "blocked";
    checks.push_back(diagnostic_check_entry(code, check_state, std::move(details)));
  };
  if (unreadable)
    add_check("tls_files", "blocked",
              json::Object{{"file", unreadable->file}, {"path", unreadable->path}, {"reason", unreadable->code}});
  // The settings and the HTTPS configuration passed on their own above, so what is left to fail
  // here is the access mode against the HTTPS mode. That is reported as a blocking check instead
  // of ending the request.
  const auto combined = validate_network_configuration(settings, *tls);
  add_check("configuration", state_of(combined),
            json::Object{{"reason", code_or_null(combined)},
                         {"access", json::to_value(settings.access)},
                         {"http_port", settings.port}});

  if (*tls) {
    const TlsConfig& https = **tls;
    const auto probed = probe_https_port(state, https, settings.access);
    add_check("https_port", state_of(probed),
              json::Object{{"port", https.https_port},
                           {"reason", code_or_null(probed)},
                           {"not_yet_listening", !state.https_active->load()}});
    auto lookup = resolve_domain(https.domain);
    const auto addresses = co_await std::move(lookup);
    json::Object dns;
    dns.emplace("addresses", addresses ? json::to_value(*addresses) : json::Value(nullptr));
    dns.emplace("proves_correct_server", false);
    // Both a failed lookup and an empty result count as "unknown"; the details tell them apart as
    // null and an empty array.
    add_check("dns", addresses && !addresses->empty() ? "verified_local" : "unknown", std::move(dns));
    if (https.mode == "letsencrypt") {
      auto fetch = acme_directory_reachable(state.acme_directory);
      const auto reachable = co_await std::move(fetch);
      if (!reachable) co_return api_error_response(reachable.error());
      add_check("acme_outbound", *reachable ? "verified_local" : "unknown",
                json::Object{{"account_created", false}, {"order_created", false}});
    }
  }

  // The running listener, whatever the request proposes.
  const Settings current = requested_or_current_settings(std::nullopt, state);
  auto connect = loopback_accepts(current.port);
  const bool accepts = co_await std::move(connect);
  // A successful connect shows only that something answers on the port. Asking whether this very
  // process listens there rules out another program, and "verified_local" needs both.
  const bool owned = platform::process_listens_on_port(::getpid(), current.port);
  add_check("http_listener", accepts && owned ? "verified_local" : "unknown",
            json::Object{{"port", current.port},
                         {"tcp_accepts", accepts},
                         {"owner_confirmed", owned},
                         {"access", json::to_value(current.access)}});

  // Built from the diagnosed settings, not from current, so the firewall is inspected for the
  // configuration being proposed.
  const FirewallTarget target = firewall_target_for(settings, *tls);
  auto program = current_program_path();
  if (!program) co_return api_error_response(program.error());
  auto inspecting = platform::inspect_firewall(state.nft, target, program->string());
  const json::Object inspection = co_await std::move(inspecting);
  const json::Value* inspected_state = inspection.if_contains("state");
  // The state comes from the inspection and falls back to "unknown" when it is absent or not a
  // string. An inspection that says "blocked" sets the blocking flag like any other check.
  add_check("firewall",
            inspected_state != nullptr && inspected_state->is_string() ? std::string_view(inspected_state->get_string())
                                                                        : std::string_view("unknown"),
            inspection);
  add_check("internet", "unknown", internet_details(settings, *tls));

  // Covers the current settings and saved TLS state, not the proposal. The proposal enters the id
  // through target and *tls, so a change on either side gives a different configuration_id.
  auto digest = network_configuration_digest(state);
  if (!digest) co_return api_error_response(digest.error());
  // Read once, because the same value goes into the id text, checked_at and expires_at. Separate
  // readings could differ and the id would no longer match the time in the answer.
  const std::uint64_t checked_at = state.clock();
  const json::Array urls = reconnect_urls(settings, *tls, interface_addresses());
  const std::string id_text = configuration_id_text(*digest, target, firewall_baseline_view(inspection), checked_at, *tls);
  std::string configuration_id;
  {
    // The block keeps the lock to the reading of the secret and the HMAC; the id text is built
    // before it.
    std::lock_guard lock(state.shared->mutex);
    configuration_id = keyed_hmac_hex(state.shared->value.security->secret, id_text);
  }
  program = current_program_path();
  if (!program) co_return api_error_response(program.error());

  json::Object answer;
  answer.emplace("checked_at", checked_at);
  answer.emplace("expires_at", checked_at + diagnostic_lifetime_seconds);
  answer.emplace("configuration_id", configuration_id);
  answer.emplace("blocking", blocking);
  // Moves the array out, so no add_check may follow this line.
  answer.emplace("checks", std::move(checks));
  answer.emplace("target", json::to_value(target));
  answer.emplace("program", display_path(*program));
  answer.emplace("system_authorization_required", true);
  answer.emplace("profile_choices", json::Array{"Domain", "Private", "Public"});
  answer.emplace("scope", "all_remote_addresses");
  answer.emplace("installed_service", is_service_process());
  answer.emplace("platform", "linux");
  answer.emplace("reconnect_urls", urls);
  co_return json_response(200, json::write_compact(json::Value(std::move(answer))));
}

}  // namespace tavrin::server

/*
 * Decides whether a request may reach the routes, and reshapes the route's bare client errors on
 * the way back. `request_guard` settles on one host value first, because the host check and the
 * origin comparison both use it. A failed check answers at once, so later steps rely on earlier
 * ones: the origin is compared with a host already parsed and accepted, and the gates are reached
 * only by an authenticated caller. The last parsed Host is remembered per thread, and the settings
 * are read as one snapshot.
 */
#include "ai-server/front_door/request_guard.hpp"

#include "ai-core/text.hpp"
#include "ai-core/unicode.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/front_door/security.hpp"
#include "ai-core/web_address.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

HttpResponse refusal_response(std::uint16_t status, std::string_view code) {
  return api_error_response(api_error_with_status(status, code));
}

bool is_mutating(std::string_view method) { return method != "OPTIONS" && method != "GET" && method != "HEAD"; }

// `request_guard` excuses these requests from the content-type rule. Exactly one non-empty segment
// must follow the prefix: "/v1/files/abc" qualifies, while "/v1/files/" and "/v1/files/a/b" do
// not.
bool is_file_delete(std::string_view method, std::string_view path) {
  constexpr std::string_view prefix = "/v1/files/";
  if (method != "DELETE" || !path.starts_with(prefix)) return false;
  const std::string_view rest = path.substr(prefix.size());
  return !rest.empty() && rest.find('/') == std::string_view::npos;
}

// Exempt requests skip both the storage gate and the update gate, so logging in or out and
// cancelling a job, update or operation still work while either is in progress. The prefixes count
// for DELETE alone.
bool is_gate_exempt(std::string_view method, std::string_view path) {
  if (path == "/api/v1/security/login" || path == "/api/v1/security/logout") return true;
  if (method != "DELETE") return false;
  for (std::string_view prefix : {"/api/v1/jobs/", "/api/v1/admin/jobs/", "/api/v1/updates/", "/api/v1/operations/"})
    if (path.starts_with(prefix)) return true;
  return false;
}

// The host text of a parsed Host: the serialized host without its
// brackets, in lower case (the parser already lower-cases domains).
std::string host_text_of(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return ascii_lower(host);
}

std::optional<HostParse> parse_host_uncached(std::string_view value) {
  if (!is_visible_text(value)) return std::nullopt;
  constexpr std::string_view scheme = "http://";
  std::optional<WebAddress> url;
  // Short values, the usual case, are put together without an allocation.
  char small[256];
  if (value.size() <= sizeof small - scheme.size()) {
    scheme.copy(small, scheme.size());
    value.copy(small + scheme.size(), value.size());
    url = parse_web_address(std::string_view(small, scheme.size() + value.size()));
  } else {
    std::string text(scheme);
    text += value;
    url = parse_web_address(text);
  }
  if (!url || !url->host) return std::nullopt;
  return HostParse{std::move(*url->host), url->port,
                   url->path_is_root() && !url->query && url->username.empty() && url->password.empty(),
                   url->fragment.has_value()};
}

bool header_equals(const HttpRequest& request, std::string_view name, std::string_view expected) {
  const auto value = request.header(name);
  return value && *value == expected;
}

// What a proxy adds on its way; a direct client has no reason to send it.
bool carries_forwarding_headers(const HttpRequest& request) {
  for (std::string_view name : {"x-forwarded-proto", "x-forwarded-for", "x-forwarded-host", "forwarded"})
    if (request.header(name)) return true;
  return false;
}

// The authority of an absolute-form target ("http://host:port/path").
std::optional<std::string_view> absolute_form_authority(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  const auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  target.remove_prefix(scheme_end + 3);
  return target.substr(0, target.find_first_of("/?#"));
}

}  // namespace

std::optional<HostParse> parse_host_value(std::string_view value) {
  struct Last {
    std::string value;
    std::optional<HostParse> parsed;
    bool set = false;
  };
  // `set` tells a remembered empty value from a thread that has parsed nothing yet. Failed parses
  // are remembered too.
  thread_local Last last;
  if (!last.set || last.value != value) {
    last.parsed = parse_host_uncached(value);
    last.value.assign(value);
    last.set = true;
  }
  return last.parsed;
}

bool declares_json(const HttpResponse& response) {
  const auto type = response.header("content-type");
  return type && is_visible_text(*type) && type->size() >= 16 && type->starts_with("application/json");
}

asio::awaitable<HttpResponse> request_guard(const FrontDoor& door, HttpRequest request) {
  return request_guard(door, std::move(request), std::nullopt);
}

// The outer optional says whether the Host was parsed at all, the inner one whether that parse
// succeeded. `door` is held by reference across every suspension, so it must outlive the returned
// coroutine.
asio::awaitable<HttpResponse> request_guard(const FrontDoor& door, HttpRequest request,
                                            std::optional<std::optional<HostParse>> host_parsed) {
  const AppState& state = door.state;

  // One Host field at most (RFC 9112 section 3.2): two leave the host to
  // whichever field a reader takes.
  std::size_t host_fields = 0;
  for (const auto& [name, value] : request.headers) host_fields += ascii_iequals(name, "host") ? 1 : 0;
  if (host_fields > 1) co_return refusal_response(400, "INVALID_HOST");
  // An absolute-form target names the host itself, and a Host field is then
  // ignored (RFC 9112 section 3.2.2): its authority is what is judged.
  if (const auto authority = absolute_form_authority(request.target)) {
    // Whatever the target's form, HTTP/1.1 requires the field (RFC 9112 section 3.2).
    if (request.version == 11 && host_fields == 0) co_return refusal_response(400, "INVALID_HOST");
    request.set_header("host", std::string(*authority));
    // A parse handed in by the caller belongs to the Host just replaced; dropping it forces a new
    // one below.
    host_parsed.reset();
  }

  // HTTP/2: the authority is the host, and a Host header must agree with it.
  if (request.version == 20 && !request.authority.empty()) {
    if (!is_visible_text(request.authority)) co_return refusal_response(400, "INVALID_HOST");
    if (const auto host = request.header("host"); host && !ascii_iequals(*host, request.authority))
      co_return refusal_response(400, "INVALID_HOST");
    request.set_header("host", request.authority);
    host_parsed.reset();
  }

  // One reading of the settings serves the whole request.
  const std::shared_ptr<const Settings> settings = state.settings_snapshot();

  // Local access: loopback peers only. A peer that cannot be named is not
  // known to be local.
  if (settings->access == AccessMode::local && !(request.peer && is_loopback_peer(request.peer->address())))
    co_return refusal_response(403, "LOCAL_ONLY");

  // The ACME challenge is answered whatever the host, origin and credentials.
  if (auto challenge = door.https.serve_http01_challenge(state, request)) co_return std::move(*challenge);

  const auto host_value = request.header("host");
  if (!host_value || !is_visible_text(*host_value)) co_return refusal_response(400, "INVALID_HOST");
  if (!host_parsed) host_parsed = parse_host_value(*host_value);
  const std::optional<HostParse>& host_url = *host_parsed;
  if (!host_url || !host_url->bare) co_return refusal_response(400, "INVALID_HOST");
  const std::string host = host_text_of(host_url->host);
  bool proxy_host = false;
  {
    // The block ends the use of the TLS state before anything is awaited. A state that cannot be
    // read ends the request with its error.
    auto tls = door.https.read_tls_state(state);
    if (!tls) co_return api_error_response(tls.error());
    const auto& config = (*tls)->config;
    // The configured domain counts only while TLS is enabled or a reverse proxy serves it.
    // Otherwise the host must be in the local set or in the settings' allowed list.
    bool host_accepted = config && config->domain == host && ((*tls)->enabled || config->mode == "reverse_proxy");
    host_accepted = host_accepted || (state.local_hosts && host_set_contains(*state.local_hosts, host));
    for (const auto& allowed : settings->allowed_hosts) host_accepted = host_accepted || ascii_iequals(allowed, host);
    if (!host_accepted) co_return refusal_response(400, "INVALID_HOST");
    proxy_host = config && config->mode == "reverse_proxy" && config->domain == host;
  }

  // The proxy's word is consulted only when the connection itself is not secure, so
  // `trusted_proxy` stays false on a direct TLS connection.
  const bool proxied_https = !request.secure && door.https.is_trusted_proxy_https(state, request);
  const bool https = request.secure || proxied_https;
  request.https = https;
  request.trusted_proxy = proxied_https;
  request.forwarded = proxied_https || proxy_host || carries_forwarding_headers(request);
  // Three outcomes: an error is answered as such, a response is sent as the redirect, and an empty
  // value lets the request go on.
  auto redirect = door.https.redirect_or_require_https(state, https, request);
  if (!redirect) co_return api_error_response(redirect.error());
  if (*redirect) co_return std::move(**redirect);

  if (const auto origin_value = request.header("origin")) {
    if (!is_visible_text(*origin_value)) co_return refusal_response(400, "INVALID_ORIGIN");
    const auto origin = parse_web_address(*origin_value);
    if (!origin) co_return refusal_response(400, "INVALID_ORIGIN");
    const std::uint16_t expected_port = host_url->port.value_or(https ? 443 : 80);
    const auto origin_port = origin->port ? origin->port : default_port(origin->scheme);
    if (origin->host != host_url->host || origin_port != expected_port || origin->scheme != (https ? "https" : "http"))
      co_return refusal_response(403, "INVALID_ORIGIN");
  }

  const std::string_view method = request.method;
  const std::string_view path = request.path();
  // Following a link from another site to a console page is a cross-site request too. This
  // exception lets such a top-level page load through, while cross-site fetches and embedded
  // frames are refused.
  const bool navigation = (method == "GET" || method == "HEAD") && is_console_page(path) &&
                          header_equals(request, "sec-fetch-mode", "navigate") &&
                          header_equals(request, "sec-fetch-dest", "document");
  if (!navigation && header_equals(request, "sec-fetch-site", "cross-site")) co_return refusal_response(403, "INVALID_ORIGIN");

  const bool mutating = is_mutating(method);
  const bool upload = method == "POST" && path == "/v1/files";
  if (mutating && !is_file_delete(method, path)) {
    const auto type = request.header("content-type");
    const std::string_view wanted = upload ? "multipart/form-data" : "application/json";
    // Parameters are cut off before an exact comparison: "application/json; charset=utf-8" becomes
    // "application/json". DELETE requests need the type as well, apart from file deletion.
    if (!type || !is_visible_text(*type) || type->substr(0, type->find(';')) != wanted)
      co_return refusal_response(415, upload ? "MULTIPART_REQUIRED" : "JSON_REQUIRED");
  }

  auto auth = authenticate_request(state, request, mutating);
  if (!auth) co_return api_error_response(auth.error());

  const bool exempt = is_gate_exempt(method, path);
  // Declared out here so that the read hold lasts through the route's work; inside the branch it
  // would end before the handler ran.
  platform::AsyncRwLock::Hold hold;
  if (mutating && !exempt && path.starts_with("/api/v1/") && !path.starts_with("/api/v1/jobs")) {
    // The mutex is held just long enough to copy the flag and is released before the `co_await`
    // below, so no thread lock spans a suspension.
    bool busy = false;
    {
      std::lock_guard lock(state.shared->mutex);
      busy = state.shared->value.storage_busy;
    }
    if (busy) co_return refusal_response(503, "COMPONENT_STORAGE_BUSY");
    hold = co_await state.maintenance_gate->read();
  }
  // Unlike the storage gate, this one also covers mutating requests outside "/api/v1/", such as a
  // chat completion. Testing `update_pending` first spares the mutex when no update is pending.
  if (mutating && !exempt && state.update_pending->load()) {
    bool updating = false;
    {
      std::lock_guard lock(state.shared->mutex);
      updating = state.shared->value.updating;
    }
    if (updating) {
      hold.release();
      co_return refusal_response(503, "SERVER_UPDATING");
    }
  }

  // `method` and `path` are views tied to the request, so they must not be read once it is moved
  // below. `upload` is a plain bool and stays usable.
  request.auth = std::move(*auth);
  HttpResponse response = co_await door.inner(std::move(request));
  // The upload's refusal of an unusable boundary is its own plain text.
  if (response.status >= 400 && response.status <= 499 && !declares_json(response) && !upload) {
    const auto status = static_cast<std::uint16_t>(response.status);
    const std::string_view code = status == 405 ? "METHOD_NOT_ALLOWED" : status == 413 ? "BODY_TOO_LARGE" : "INVALID_REQUEST";
    // A 405 names the methods the path takes (RFC 9110 section 15.5.6): that field stays.
    std::optional<std::string> allow;
    // Copied into a string of its own, because the response that owns the field is replaced next.
    if (status == 405)
      if (const auto field = response.header("allow")) allow.emplace(*field);
    response = refusal_response(status, code);
    if (allow) response.set_header("allow", std::move(*allow));
  }
  // The hold covers the handler up to its answer, not the sending of that answer.
  hold.release();
  co_return response;
}

}  // namespace tavrin::server

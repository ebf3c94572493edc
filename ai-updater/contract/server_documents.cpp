/*
 * Turns the server's settings and TLS state, already parsed into generic values, into a
 * health-check address or a firewall target, and reads and writes the small previous-version
 * record. Both derivations go through the same helpers, which answer none for a missing member as
 * well as for a wrong type, so the caller decides whether that means failure or a default. The two
 * differ in strictness: the probe needs a port in the settings but tolerates a bad HTTPS port,
 * while the firewall target does the reverse.
 */
#include "ai-updater/contract/server_documents.hpp"

#include <algorithm>

#include "ai-updater/contract/json_rules.hpp"

namespace tavrin::updater {

namespace {

using json::member;

// A JSON integer from 1 to 65535 (a fraction or exponent form is a double).
std::optional<std::uint16_t> port_value(const json::Value* value) {
  if (!value) return std::nullopt;
  // An integer may be held in unsigned or signed form, so both are tried. The range is checked
  // before the cast, since 65536 would otherwise wrap to 0.
  if (value->is_uint64() && value->get_uint64() >= 1 && value->get_uint64() <= 65535)
    return static_cast<std::uint16_t>(value->get_uint64());
  if (value->is_int64() && value->get_int64() >= 1 && value->get_int64() <= 65535)
    return static_cast<std::uint16_t>(value->get_int64());
  return std::nullopt;
}

// The view points into the value's own string, so the value must outlive it.
std::optional<std::string_view> text_value(const json::Value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string().data(), value->get_string().size());
}

// Only a JSON true counts as enabled; the text "true" or the number 1 reads as TLS off.
bool tls_enabled(const json::Value& tls_state) {
  const auto* enabled = member(tls_state, "enabled");
  return enabled && enabled->is_bool() && enabled->get_bool();
}

// This character set keeps "/", ":" and "@" out, so the domain can't change the port or path of
// the URL it is put into.
bool is_probe_domain(std::string_view domain) {
  return !domain.empty() && domain.size() <= 253 && std::all_of(domain.begin(), domain.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

}  // namespace

std::expected<json::Value, json::DecodeFault> parse_generic_value(std::string_view bytes) {
  return json::parse_value(bytes);
}

std::expected<json::Value, json::DecodeFault> read_bounded_value(platform::UniqueFd file, std::size_t limit) {
  auto bytes = read_leading_bytes(file, limit);
  // Closes the descriptor before parsing, on the failure path too.
  file = platform::UniqueFd();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return parse_generic_value(*bytes);
}

std::optional<HealthProbe> health_probe_target(const json::Value& settings, const json::Value& tls_state) {
  const auto settings_port = port_value(member(settings, "port"));
  if (!settings_port) return std::nullopt;
  HealthProbe probe;
  probe.port = *settings_port;
  if (!tls_enabled(tls_state)) {
    probe.url = "http://127.0.0.1:" + std::to_string(probe.port) + "/health";
    return probe;
  }
  const auto* config = member(tls_state, "config");
  // An unusable "https_port" is no failure here: with "port" 32180 and "https_port" 0 the probe
  // goes to port 32180 over HTTPS.
  if (const auto https_port = config ? port_value(member(*config, "https_port")) : std::nullopt) probe.port = *https_port;
  const auto domain = text_value(member(tls_state, "domain"));
  if (!domain || !is_probe_domain(*domain)) return std::nullopt;
  probe.domain = std::string(*domain);
  probe.url = "https://" + *probe.domain + ":" + std::to_string(probe.port) + "/health";
  return probe;
}

bool health_answer_matches(const json::Value& answer, std::string_view expected_version) {
  // A missing or non-text member gives none, which equals no text, not even an empty expected
  // version.
  return text_value(member(answer, "status")) == "ok" && text_value(member(answer, "version")) == expected_version;
}

CodeResult<FirewallTarget> derive_firewall_target(const json::Value& settings, const json::Value& tls_state) {
  const auto invalid = [] { return code("FIREWALL_CONFIGURATION_INVALID"); };
  FirewallTarget target;
  // Only an absent port gets the default; one that is present but out of range, such as 0, is
  // refused.
  if (const auto* port = member(settings, "port")) {
    const auto value = port_value(port);
    if (!value) return invalid();
    target.http_port = *value;
  } else {
    target.http_port = 32180;
  }
  const auto access = text_value(member(settings, "access"));
  if (access && *access != "local" && *access != "network") return invalid();
  target.network = access == "network";

  // With TLS off, "config" is not looked at, so leftovers in it can't fail the derivation.
  if (!tls_enabled(tls_state)) {
    target.http_required = true;
    return target;
  }
  const auto* config = member(tls_state, "config");
  const auto mode = config ? text_value(member(*config, "mode")) : std::nullopt;
  if (!config || !config->is_object() || !mode) return invalid();
  // Called only by the modes that serve HTTPS, so reverse_proxy needs no "https_port". It compares
  // with target.http_port, which must be set by then.
  const auto https_port = [&]() -> CodeResult<std::uint16_t> {
    const auto port = port_value(member(*config, "https_port"));
    if (!port || *port == target.http_port) return invalid();
    return *port;
  };
  if (*mode == "external") {
    auto port = https_port();
    if (!port) return std::unexpected(port.error());
    target.http_required = false;
    target.https_port = *port;
  } else if (*mode == "letsencrypt") {
    const auto challenge = text_value(member(*config, "challenge_method"));
    if (challenge && *challenge != "dns-01" && *challenge != "http-01") return invalid();
    // A missing method compares unequal and so acts like dns-01, which leaves HTTP not required.
    const bool http_challenge = challenge == "http-01";
    // An http-01 challenge is fetched from outside over HTTP, which local access would not let in.
    if (http_challenge && !target.network) return invalid();
    auto port = https_port();
    if (!port) return std::unexpected(port.error());
    target.http_required = http_challenge;
    target.https_port = *port;
  } else if (*mode == "reverse_proxy") {
    if (target.network) return invalid();
    target.http_required = true;
  } else {
    return invalid();
  }
  return target;
}

std::expected<std::optional<std::string>, json::DecodeFault> parse_previous_version_json(platform::UniqueFd file) {
  return read_bounded_json<std::optional<std::string>>(std::move(file), previous_version_limit);
}

std::optional<std::string> serialize_previous_version(const std::optional<std::string>& version) {
  return serialize_record(version);
}

}  // namespace tavrin::updater

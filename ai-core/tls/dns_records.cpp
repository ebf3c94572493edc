/*
 * Checks DNS provider credentials and record ids, compares a provider's reply with the record that
 * was asked for, and signs requests. Replies come in two shapes: for "ovh" the members are read
 * from the top level, for any other provider from inside "result". A member that is absent or of
 * the wrong type gives no id or no match.
 */
#include "ai-core/tls/dns_records.hpp"

#include <openssl/sha.h>

#include "ai-core/tokens.hpp"

namespace tavrin::dns {

namespace {

std::unexpected<ApiError> invalid_credentials() { return fail(400, "DNS_CREDENTIALS_INVALID"); }

bool is_visible_ascii(std::string_view text) {
  for (char c : text) {
    // Cast so that bytes from 0x80 up compare as large and are refused, along with spaces, line
    // breaks and other controls.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E) return false;
  }
  return true;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Result<std::string> require_dns_credential_text(const std::optional<std::string>& member) {
  if (!member || member->empty() || member->size() > 4096 || !is_visible_ascii(*member)) return invalid_credentials();
  return *member;
}

Result<std::string> require_cloudflare_zone_id(const Credentials& credentials) {
  const auto& zone_id = credentials.zone_id;
  // Exactly 32 hexadecimal digits; their case is kept.
  if (!zone_id || zone_id->size() != 32) return invalid_credentials();
  for (char c : *zone_id)
    if (!is_hex_digit(c)) return invalid_credentials();
  return *zone_id;
}

bool is_valid_record_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!is_ascii_alnum(c)) return false;
  return true;
}

namespace {

using json::member;

bool text_equals(const json::Value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

}  // namespace

std::optional<std::string> created_record_id(std::string_view provider, const json::Value& reply) {
  std::string id;
  if (provider == "ovh") {
    const auto* value = member(reply, "id");
    // The id is a number here, which the parser may hold as unsigned or signed; a negative one
    // leaves id empty.
    if (value != nullptr && value->is_uint64()) id = std::to_string(value->as_uint64());
    else if (value != nullptr && value->is_int64() && value->as_int64() >= 0) id = std::to_string(value->as_int64());
  } else {
    const auto* result = member(reply, "result");
    const auto* value = result ? member(*result, "id") : nullptr;
    if (value != nullptr && value->is_string()) id = std::string(value->as_string());
  }
  // Each failure above leaves id empty, and an empty id is refused here.
  if (!is_valid_record_id(id)) return std::nullopt;
  return id;
}

bool ovh_record_name_matches(const json::Value* subdomain, const DnsConfig& config, std::string_view name) {
  if (subdomain == nullptr || !subdomain->is_string()) return false;
  // "_acme-challenge" in zone "example.com" matches "_acme-challenge.example.com". An empty
  // subdomain gives a leading dot, so it does not match the bare zone name.
  return std::string(subdomain->as_string()) + "." + config.zone == name;
}

bool is_created_record(const Record& record, const json::Value& reply) {
  // The target must hold the value within double quotes, while the other shape compares the
  // content without them.
  if (record.config.provider == "ovh")
    return text_equals(member(reply, "fieldType"), "TXT") &&
           ovh_record_name_matches(member(reply, "subDomain"), record.config, record.name) &&
           text_equals(member(reply, "target"), "\"" + record.value + "\"");
  const auto* result = member(reply, "result");
  return result != nullptr && text_equals(member(*result, "type"), "TXT") &&
         text_equals(member(*result, "name"), record.name) && text_equals(member(*result, "content"), record.value);
}

std::string ovh_signature(std::string_view application_secret, std::string_view consumer_key, std::string_view method,
                          std::string_view url, std::string_view body, std::string_view timestamp) {
  std::string text;
  // Each part is followed by '+', even an empty one, so an empty body leaves two in a row before
  // the timestamp. The order is part of the signature: changing it changes the hash.
  for (std::string_view part : {application_secret, consumer_key, method, url, body}) {
    text += part;
    text += '+';
  }
  text += timestamp;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The result is the prefix and the 40 lower-case hex digits of the 20-byte digest.
  return "$1$" + lower_hex(digest, sizeof digest);
}

}  // namespace tavrin::dns

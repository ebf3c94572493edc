/*
 * Fetches release documents over HTTPS under one address policy and turns them into verified
 * releases. The functions stack: send_catalog_request runs every hop of a GET and maps its outcome
 * to a code, fetch_json_document gathers the body under a cap and parses it, and
 * fetch_signed_release adds the signature check. fetch_release_offer sits on top and compares the
 * channel's latest document with the installed version before it asks for the signed one. Nothing
 * is kept between calls; client and settings come from the caller each time. Failures travel
 * upwards as code strings.
 */
#include "ai-updater/contract/catalog_client.hpp"

#include <algorithm>

#include "ai-core/web_address.hpp"
#include "ai-updater/contract/release_rules.hpp"
#include "ai-updater/contract/version.hpp"

namespace tavrin::updater {

CatalogTrust built_catalog_trust() { return CatalogTrust{std::string(built_catalog_roots()), {}, {}}; }

// A named file wins even when roots are given too, so at most one of ca_file and ca_pem carries a
// value.
CodeResult<platform::HttpClient> build_catalog_client(const CatalogTrust& trust) {
  platform::HttpClientOptions options;
  // Neither a file nor roots: the client's default, the system's store.
  if (!trust.ca_file.empty())
    options.ca_file = trust.ca_file;
  else
    options.ca_pem = trust.roots_pem;
  options.connect_to = trust.connect_to;
  auto client = platform::HttpClient::create(std::move(options));
  if (!client) return code("UPDATE_HTTP_UNAVAILABLE");
  return std::move(*client);
}

namespace {

// The closing slash matters: without it a sibling such as "/downloads/ai-server-old/" would match
// as well.
constexpr std::string_view allowed_prefixes[] = {"/downloads/ai-server/", "/distribution/ai-server/"};

// Segments "downloads", "ai-server", "stable" give "/downloads/ai-server/stable". No segments give
// an empty text, which matches no prefix.
std::string path_of(const WebAddress& address) {
  std::string path;
  for (const auto& segment : address.path) path += "/" + segment;
  return path;
}

// The result is compared as plain text with settings.origin, so both must be spelled alike; a port
// of 8443 adds ":8443" and then differs from an origin without one.
std::string origin_of(const WebAddress& address) {
  std::string origin = address.scheme + "://" + address.host.value_or("");
  // g++ 12 reads the insertion in front of a temporary string as a copy
  // that overlaps itself, by sizes no string has.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  if (address.port) origin += ":" + std::to_string(*address.port);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  return origin;
}

bool allowed(const CatalogSettings& settings, const WebAddress& address) {
  if (settings.origin.empty() || address.scheme != "https" || !address.host || address.opaque_path) return false;
  // origin_of leaves user name and password out, so an address carrying them would pass the origin
  // comparison below.
  if (!address.username.empty() || !address.password.empty()) return false;
  if (origin_of(address) != settings.origin) return false;
  const std::string path = path_of(address);
  return std::any_of(std::begin(allowed_prefixes), std::end(allowed_prefixes),
                     [&](std::string_view prefix) { return path.starts_with(prefix); });
}

// Tab and the bytes 32 to 126 pass; line breaks, other control bytes and anything from 127 up do
// not. An empty text passes.
bool is_visible_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

using json::member;

// A JSON integer of at least 0; 1024.0 is not one.
std::optional<std::uint64_t> count_of(const json::Value* value) {
  if (!value) return std::nullopt;
  // An integer may be held as unsigned or as signed, so both forms are tried: 1024 gives 1024 from
  // either, a signed -1 gives none.
  if (value->is_uint64()) return value->as_uint64();
  if (value->is_int64() && value->as_int64() >= 0) return static_cast<std::uint64_t>(value->as_int64());
  return std::nullopt;
}

}  // namespace

// Each pass of the loop sends one request. Status, location and callback failure are declared
// inside it, so nothing from a redirect's answer leaks into the next hop. The callbacks fill them
// by reference while client.stream runs, and the code after it decides: a callback's failure
// first, then a missing answer, then the status.
CodeResult<void> send_catalog_request(const platform::HttpClient& client, const CatalogSettings& settings,
                                      std::string_view url, const CatalogBodySink& sink,
                                      std::shared_ptr<std::atomic<bool>> abandon,
                                      const CatalogHeadCheck& head_check) {
  auto current = parse_web_address(url);
  if (!current) return code("UPDATE_URL_REFUSED");
  for (int count = 1;; ++count) {
    // Repeated for every hop, so a redirect cannot lead off the origin or out of the two prefixes.
    if (!allowed(settings, *current)) return code("UPDATE_URL_REFUSED");
    unsigned status = 0;
    std::optional<std::string> location;
    std::optional<std::string> sink_failure;
    platform::HttpStreamRequest request;
    request.url = serialize_web_address(*current);
    // Set anew for each hop, not for the chain: five requests of 300 seconds could add up to 1500.
    request.timeout = catalog_request_timeout;
    request.idle_limit = catalog_request_timeout;
    // Copied rather than moved, since a later hop needs the same flag.
    request.abandon = abandon;
    request.on_head = [&](const platform::HttpClientHead& head) {
      // Recorded before any return, because a status still 0 after the transfer is read as no
      // answer.
      status = head.status;
      if (const auto value = head.header("location")) location = std::string(*value);
      // The body of a redirect or an error is declined here, so it never reaches the sink.
      if (status < 200 || status > 299) return false;
      if (!head_check) return true;
      auto checked = head_check(head);
      if (!checked) sink_failure = std::move(checked.error());
      return checked.has_value();
    };
    request.on_piece = [&](std::string_view piece) {
      auto taken = sink(piece);
      if (!taken) sink_failure = std::move(taken.error());
      return taken.has_value();
    };
    const auto outcome = client.stream(request);
    // Must come before the other checks: a transfer stopped by our own callback would otherwise be
    // reported as a failed download, and the callback's code would be lost.
    if (sink_failure) return code(std::move(*sink_failure));
    // No head at all: the request was not answered.
    if (status == 0) return code("UPDATE_DOWNLOAD_FAILED");
    if (status >= 200 && status <= 299) {
      // The head was good but the body broke off. The sink may already have taken pieces, so a
      // caller must discard them on failure.
      if (!outcome) return code("UPDATE_DOWNLOAD_FAILED");
      return {};
    }
    if (status >= 300 && status <= 399) {
      if (!location || !is_visible_text(*location)) return code("UPDATE_REDIRECT_INVALID");
      // A relative location is resolved against the address that sent it, not against the first
      // URL.
      auto next = resolve_web_address(*current, *location);
      if (!next) return code("UPDATE_REDIRECT_INVALID");
      // The fifth request was the last one allowed.
      if (count >= catalog_request_limit) return code("UPDATE_REDIRECT_INVALID");
      current = std::move(next);
      continue;
    }
    // A code of its own, because fetch_release_offer takes it to mean that the channel has no
    // release.
    if (status == 404) return code("UPDATE_RELEASE_UNAVAILABLE");
    return code("UPDATE_KELDO_UNAVAILABLE");
  }
}

CodeResult<json::Value> fetch_json_document(const platform::HttpClient& client, const CatalogSettings& settings,
                                            std::string_view url) {
  if (!parse_web_address(url)) return code("UPDATE_URL_REFUSED");
  std::string body;
  const CatalogBodySink sink = [&](std::string_view piece) -> CodeResult<void> {
    // Checked before appending, so body.size() never passes the limit and the subtraction cannot
    // wrap. With 65,000 bytes held, a piece of 536 still fits and one of 537 is refused.
    if (piece.size() > catalog_document_limit - body.size()) return code("UPDATE_MANIFEST_TOO_LARGE");
    body.append(piece);
    return {};
  };
  if (auto sent = send_catalog_request(client, settings, url, sink); !sent) return std::unexpected(sent.error());
  auto value = json::parse_value(body);
  if (!value) return code("UPDATE_MANIFEST_INVALID");
  return std::move(*value);
}

CodeResult<VerifiedRelease> fetch_signed_release(const platform::HttpClient& client, const CatalogSettings& settings,
                                                 std::string_view version, std::string_view target) {
  // Version and target are checked before they become part of the URL's path.
  if (auto parsed = parse_version(version); !parsed) return std::unexpected(parsed.error());
  if (target != linux_target) return code("UPDATE_TARGET_INVALID");
  auto document = fetch_json_document(client, settings, signed_release_url(settings, version, target));
  if (!document) return std::unexpected(document.error());
  auto signed_release = signed_release_from_value(*document);
  if (!signed_release) return code("UPDATE_MANIFEST_INVALID");
  auto key = parse_trusted_key(settings.release_key);
  if (!key) return std::unexpected(key.error());
  auto release = verify_release_manifest(*signed_release, *key, target);
  if (!release) return std::unexpected(release.error());
  // A valid signature shows only that the manifest was signed, not that it is the one asked for; a
  // signed manifest of another version gets this far.
  if (release->version != version) return code("UPDATE_RELEASE_INVALID");
  return VerifiedRelease{std::move(*signed_release), std::move(*release)};
}

CodeResult<std::optional<ReleaseOffer>> fetch_release_offer(const platform::HttpClient& client,
                                                            const CatalogSettings& settings, std::string_view channel,
                                                            std::string_view target,
                                                            std::string_view installed_version) {
  if (auto valid = validate_channel(channel); !valid) return std::unexpected(valid.error());
  if (target != linux_target) return code("UPDATE_TARGET_INVALID");
  auto document = fetch_json_document(client, settings, latest_release_url(settings, channel, target));
  // Only the latest document may be missing without an error. A 404 for the signed document
  // further down is returned as a failure.
  if (!document && document.error() == "UPDATE_RELEASE_UNAVAILABLE") return std::optional<ReleaseOffer>{};
  if (!document) return std::unexpected(document.error());
  const auto* version_text = member(*document, "version");
  if (!version_text || !version_text->is_string()) return code("UPDATE_MANIFEST_INVALID");
  const std::string version(version_text->as_string());
  const auto offered = parse_version(version);
  if (!offered) return std::unexpected(offered.error());
  const auto installed = parse_version(installed_version);
  if (!installed) return std::unexpected(installed.error());
  // Decided before the second fetch, so an up-to-date server makes no request for the signed
  // document.
  if (version_not_newer(*offered, *installed)) return std::optional<ReleaseOffer>{};

  auto verified = fetch_signed_release(client, settings, version, target);
  if (!verified) return std::unexpected(verified.error());
  const auto* entry = member(*document, "downloads");
  // A missing level yields null, which the lookups below carry on to the mismatch check.
  entry = entry ? member(*entry, target) : nullptr;
  const auto* signature = entry ? member(*entry, "signature") : nullptr;
  const auto size = count_of(entry ? member(*entry, "size") : nullptr);
  // The latest document is not signed itself, so its signature and size must equal those of the
  // verified manifest. The check comes before the moves below, because entry and signature point
  // into the document.
  if (!signature || !signature->is_string() || signature->as_string() != verified->release.signature || !size ||
      *size != verified->release.size)
    return code("UPDATE_CATALOG_MISMATCH");
  return std::optional<ReleaseOffer>(ReleaseOffer{std::move(*document), std::move(*verified)});
}

// Channel and target go in unescaped, so they must be valid beforehand, as fetch_release_offer
// sees to. The path must stay under an allowed prefix, or send_catalog_request refuses it.
std::string latest_release_url(const CatalogSettings& settings, std::string_view channel, std::string_view target) {
  return settings.origin + "/downloads/ai-server/" + std::string(channel) + "/latest.json?target=" + std::string(target);
}

std::string signed_release_url(const CatalogSettings& settings, std::string_view version, std::string_view target) {
  return settings.origin + "/distribution/ai-server/releases/" + std::string(version) + "/" + std::string(target) +
         ".json";
}

std::string package_download_url(const CatalogSettings& settings, const Release& release) {
  return settings.origin + "/downloads/ai-server/" + release.channel + "/" + release.version + "/" + release.target;
}

}  // namespace tavrin::updater

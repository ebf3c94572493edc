/*
 * Decides whether an installed version is in place and working. A single probe goes from cheap
 * local facts (process, printed version, executable) to the server's own settings, which supply
 * the port and address for one HTTP request. The verification repeats that probe until it passes
 * or the deadline is reached, and keeps only the latest failure text for the report. Every probe
 * reads the settings and the pid anew, so a server that restarts or is still starting can pass
 * later.
 */
#include "ai-updater/helper/health_check.hpp"

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "ai-core/text.hpp"
#include "ai-platform/http_client.hpp"
#include "ai-platform/listening_sockets.hpp"
#include "ai-platform/service_host.hpp"
#include "ai-platform/tls/public_roots.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-updater/chat/installed_bundle.hpp"
#include "ai-updater/contract/server_documents.hpp"
#include "ai-updater/contract/version.hpp"
#include "ai-updater/platform/child_processes.hpp"
#include "ai-updater/platform/failure_cause.hpp"
#include "ai-updater/platform/safe_files.hpp"
#include "ai-updater/platform/service_control.hpp"
#include "ai-updater/platform/updater_settings.hpp"

namespace tavrin::updater {
namespace fs = std::filesystem;

namespace {

// Bounds one request, so that a server which accepts but does not answer costs a single attempt
// and not the whole waiting time.
constexpr std::chrono::milliseconds request_limit{2000};

// One JSON value of a server file in `folder`; none when it cannot be read.
std::optional<json::Value> read_server_file(const platform::SafeDirectory& folder, std::string_view name) {
  auto file = open_safe_file(folder, name);
  if (!file) return std::nullopt;
  auto value = read_bounded_value(std::move(*file), health_settings_limit);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The certificate chain the server serves, as its TLS state records it,
// trusted beside the public roots: a private authority's certificate would
// otherwise fail every probe. The name is still checked against the domain.
std::string trusted_roots(const json::Value& tls_state) {
  // Each lookup tolerates a missing or wrongly typed member; the result is then the public roots
  // alone.
  std::string roots(platform::built_in_public_roots());
  const json::Value* material = tls_state.is_object() ? tls_state.as_object().if_contains("material") : nullptr;
  const json::Value* chain =
      material && material->is_object() ? material->as_object().if_contains("certificate") : nullptr;
  // The line feed keeps the first certificate's opening line apart from the end of the built-in
  // text.
  if (chain && chain->is_string()) roots += "\n" + std::string(chain->as_string());
  return roots;
}

// 1.0.3 itself compares as 0 and counts, 1.0.2 does not. Older versions skip the bundle check in
// verify_installation.
bool at_least_1_0_3(const Version& version) {
  const auto floor = parse_version("1.0.3");
  return floor && compare_versions(version, *floor) >= 0;
}

}  // namespace

std::optional<std::string> probe_server_health(const Config& config, std::string_view version) {
  const std::string expected(version);
  // The same pid is used for the image check and both port checks, so they all speak of one
  // process.
  const auto pid = platform::running_service_pid(server_service);
  if (!pid) return std::string(server_service) + ".service does not run";
  const auto printed = installed_server_version(config.server_executable);
  if (!printed) return config.server_executable + " --version failed (" + printed.error() + ")";
  if (*printed != version) return config.server_executable + " --version printed " + *printed + ", not " + expected;
  // The version above was printed by the file on disk; this ties the running process to that file.
  // A process still running an earlier executable is turned down here.
  if (!platform::process_image_matches(*pid, config.server_executable))
    return "the service runs another program than " + config.server_executable;
  auto data = open_safe_folder(config.data_directory);
  if (!data) return config.data_directory + " cannot be opened safely";
  const auto settings = read_server_file(*data, "settings.json");
  if (!settings || !settings->is_object()) return config.data_directory + "/settings.json cannot be read";
  // Stays null when the tls folder or its state file cannot be read. That is no failure by itself:
  // health_probe_target decides whether the settings suffice without it.
  json::Value tls_state = nullptr;
  if (auto tls = open_safe_subdirectory(config.data_directory, "tls")) {
    if (auto state = read_server_file(*tls, "state.json")) tls_state = std::move(*state);
  }
  const auto target = health_probe_target(*settings, tls_state);
  if (!target) return "the server's settings name no port to check, or no host name for HTTPS";
  const std::string port = std::to_string(target->port);
  if (!platform::process_listens_on_port(*pid, target->port)) return "the server does not listen on port " + port;
  platform::HttpClientOptions options;
  // The probe is meant for this machine, so a proxy from the environment must not carry it
  // elsewhere.
  options.no_proxy = true;
  if (target->domain) {
    // Pins the domain to the loopback address while the URL keeps the host name, so the
    // certificate is checked against the real name without asking DNS. For domain "chat.example"
    // and port 8443 the entry begins "chat.example:8443:".
    options.resolve.push_back(*target->domain + ":" + port + ":127.0.0.1");
    options.ca_pem = trusted_roots(tls_state);
  }
  auto client = platform::HttpClient::create(std::move(options));
  if (!client) return std::string("no HTTP client for the check");
  platform::HttpClientRequest request;
  request.url = target->url;
  request.timeout = request_limit;
  request.max_body_bytes = health_answer_limit;
  const auto reply = client->send(request);
  if (!reply) return target->url + " gave no answer";
  // A redirect counts as a failure too: 302 lies outside 200 to 299.
  if (reply->status < 200 || reply->status > 299) return target->url + " answered status " + std::to_string(reply->status);
  const auto answer = parse_generic_value(reply->body);
  // What the new server says it is: the version it reports.
  if (!answer || !health_answer_matches(*answer, version))
    return target->url + " answered " + one_line(std::string_view(reply->body).substr(0, 200));
  // Checked again after the answer: if the process lost the port during the request, the answer
  // may have come from another one.
  if (!platform::process_listens_on_port(*pid, target->port)) return "the server stopped listening on port " + port;
  return std::nullopt;
}

// Blocks the calling thread between probes. The bundle is checked once, before the clock starts,
// since waiting would not change the files on disk.
CodeResult<void> verify_installation(const Config& config, std::string_view version, std::uint64_t timeout_seconds) {
  const auto parsed = parse_version(version);
  if (!parsed) return std::unexpected(parsed.error());
  if (at_least_1_0_3(*parsed)) {
    const fs::path folder = fs::path(config.server_executable).parent_path();
    // A bare file name has no parent path, so there would be no folder to check the bundle in.
    if (folder.empty()) return code("UPDATE_INSTALLATION_UNSAFE");
    if (auto bundle = verify_installed_bundle(folder, version); !bundle) return bundle;
  }
  // Wall-clock time, handed to unit_last_words as the start of this check; the deadline uses the
  // steady clock, so setting the system time does not shorten or lengthen the wait.
  const std::int64_t began = std::time(nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  std::optional<std::string> failed;
  // The deadline is tested only before a probe, so a probe begun just in time still runs to its
  // end and may pass after it.
  while (std::chrono::steady_clock::now() < deadline) {
    failed = probe_server_health(config, version);
    if (!failed) return {};
    std::this_thread::sleep_for(health_probe_pause);
  }
  // Empty when the timeout was 0 and no probe ran; then there is no cause to note.
  if (failed) {
    // A server that does not run: what it said last.
    const std::string said = platform::running_service_pid(server_service) ? std::string()
                                                                           : unit_last_words(server_service, began);
    note_failure_cause("its last check: " + *failed + (said.empty() ? "" : "; its last words: " + said));
  }
  return code("UPDATE_HEALTH_TIMEOUT");
}

CodeResult<void> verify_installed_common(std::string_view version) {
  if (auto elevated = platform::require_elevation(); !elevated) return elevated;
  if (auto parsed = parse_version(version); !parsed) return std::unexpected(parsed.error());
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  return verify_installation(*config, version, 120);
}

}  // namespace tavrin::updater

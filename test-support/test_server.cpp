// The server as tests run it: the shipped program, with what a test names in
// TAVRIN_TEST_* variables put in place of the built-in peers and keys before
// it starts. The shipped binary reads none of them.
//
//   TAVRIN_TEST_CA_FILE         PEM roots the outbound client trusts
//   TAVRIN_TEST_CONNECT_TO      "host:port:address:port" pairs, comma-separated
//   TAVRIN_TEST_KELDO_HOST      the catalog service's host (and port)
//   TAVRIN_TEST_KELDO_CREDENTIAL, TAVRIN_TEST_KELDO_KEY_ID
//   TAVRIN_TEST_KELDO_PUBLIC_KEY_FILE   the Ed25519 manifest key (PEM file)
//   TAVRIN_TEST_KELDO_PACKAGE_KEY       the minisign key of engine packages
//   TAVRIN_TEST_TLS_ROOTS_FILE  PEM roots the server's own certificate may chain to, beside the built-in ones
//   TAVRIN_TEST_TLS_PASS_MS     the pause between TLS maintenance passes, in milliseconds
//   TAVRIN_TEST_ACME_DIRECTORY  the ACME directory URL new accounts register at
//   TAVRIN_TEST_ACME_CA_FILE    PEM roots trusted on the way to the authority
//   TAVRIN_TEST_CLOUDFLARE_API, TAVRIN_TEST_OVH_API   the DNS providers' base URLs
//   TAVRIN_TEST_OPERATION_PHASES     a file that gets one line "<id> <phase>" for
//                                    every phase an operation is given
//   TAVRIN_TEST_KILL_AFTER_STEP      a durable step of a storage change (such as
//                                    "layout-saved") or of a fold of the job
//                                    journal ("jobs-folded") after which the
//                                    server kills itself, as a crash would stop it
//   TAVRIN_TEST_JOB_FOLD_BYTES       the journal's size at which it is folded
//                                    into jobs.json, whatever that file holds
//   TAVRIN_TEST_ENGINE_START_HOLD_MS how long a failed engine start holds back
//                                    the same start, in milliseconds
//   TAVRIN_TEST_ENGINE_QUIET_MS      how long a request may wait on the engine
//                                    with nothing come before its metrics are asked
//   TAVRIN_TEST_ENGINE_PROGRESS_MS   how long the engine may show no progress
//                                    before it counts as stalled
//   TAVRIN_TEST_DOWNLOAD_RETRY_MS    the waits before a download's new attempts, in
//                                    milliseconds, comma-separated
//   TAVRIN_TEST_UPDATE_ORIGIN        the release catalog's origin ("https://host")
//   TAVRIN_TEST_UPDATE_RELEASE_KEY   the release key text (base64 minisign key)
//   TAVRIN_TEST_UPDATER_SOCKET       the updater's socket path
//   TAVRIN_TEST_VAR_LIB              the folder of the default data root and the
//                                    updater's storage, in place of /var/lib
//   TAVRIN_TEST_UPDATER_PID          the pid the updater's peer must have, in
//                                    place of the updater unit's MainPID
// A build with TAVRIN_TEST_BUILD_VERSION defined reports that version (the
// next release of the updater's tests).
// The release catalog's client trusts TAVRIN_TEST_CA_FILE's roots and
// connects as TAVRIN_TEST_CONNECT_TO says, as the outbound client does.
#include <sys/types.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai-core/text.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/http_client.hpp"
#include "ai-server/component_storage/storage_tasks.hpp"
#include "ai-server/jobs/job_file.hpp"
#include "ai-server/startup/operation_phases.hpp"
#include "ai-server/startup/program.hpp"
#include "ai-server/startup/state.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::server;
using updater::UpdaterEndpoint;

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::expected<void, std::string> adjust_outbound_client(AppState& state) {
  const auto ca_file = variable("TAVRIN_TEST_CA_FILE");
  const auto connect_to = variable("TAVRIN_TEST_CONNECT_TO");
  if (!ca_file && !connect_to) return {};
  platform::HttpClientOptions options;
  if (ca_file) options.ca_file = *ca_file;
  if (connect_to) options.connect_to = split_commas(*connect_to);
  auto client = platform::HttpClient::create(std::move(options));
  if (!client) return std::unexpected("TEST_CLIENT_UNAVAILABLE");
  state.http_client = std::make_shared<const platform::HttpClient>(std::move(*client));
  return {};
}

std::expected<void, std::string> adjust_keldo(AppState& state) {
  KeldoSettings keldo = *state.keldo;
  if (auto host = variable("TAVRIN_TEST_KELDO_HOST")) keldo.host = *host;
  if (auto credential = variable("TAVRIN_TEST_KELDO_CREDENTIAL")) keldo.credential = *credential;
  if (auto key_id = variable("TAVRIN_TEST_KELDO_KEY_ID")) keldo.key_id = *key_id;
  if (auto package_key = variable("TAVRIN_TEST_KELDO_PACKAGE_KEY")) keldo.package_key = *package_key;
  if (auto key_file = variable("TAVRIN_TEST_KELDO_PUBLIC_KEY_FILE")) {
    auto pem = file_text(*key_file);
    if (!pem) return std::unexpected("TEST_KEY_UNAVAILABLE");
    keldo.public_key_pem = std::move(*pem);
  }
  state.keldo = std::make_shared<const KeldoSettings>(std::move(keldo));
  return {};
}

std::expected<void, std::string> adjust_release_catalog(UpdateServices& services) {
  if (auto origin = variable("TAVRIN_TEST_UPDATE_ORIGIN")) services.catalog.origin = *origin;
  if (auto key = variable("TAVRIN_TEST_UPDATE_RELEASE_KEY")) services.catalog.release_key = *key;
  if (auto ca_file = variable("TAVRIN_TEST_CA_FILE")) services.catalog_trust.ca_file = *ca_file;
  if (auto connect_to = variable("TAVRIN_TEST_CONNECT_TO"))
    services.catalog_trust.connect_to = split_commas(*connect_to);
  return {};
}

std::expected<void, std::string> adjust_updater(UpdaterEndpoint& updater) {
  if (auto socket = variable("TAVRIN_TEST_UPDATER_SOCKET")) updater.socket_path = *socket;
  const auto pid_text = variable("TAVRIN_TEST_UPDATER_PID");
  if (!pid_text) return {};
  pid_t pid = 0;
  const char* end = pid_text->data() + pid_text->size();
  if (const auto [rest, error] = std::from_chars(pid_text->data(), end, pid); error != std::errc{} || rest != end)
    return std::unexpected("TEST_UPDATER_PID_INVALID");
  updater.service_pid = [pid]() -> boost::asio::awaitable<updater::CodeResult<pid_t>> { co_return pid; };
  return {};
}

std::expected<void, std::string> adjust_updates(AppState& state) {
  auto services = std::make_shared<UpdateServices>(*state.updates);
  if (auto adjusted = adjust_release_catalog(*services); !adjusted) return adjusted;
  if (auto adjusted = adjust_updater(services->updater); !adjusted) return adjusted;
  state.updates = std::move(services);
  return {};
}

std::expected<void, std::string> adjust_tls_environment(AppState& state) {
  const auto roots_file = variable("TAVRIN_TEST_TLS_ROOTS_FILE");
  const auto pass = variable("TAVRIN_TEST_TLS_PASS_MS");
  if (!roots_file && !pass) return {};
  std::string roots;
  if (roots_file) {
    auto pem = file_text(*roots_file);
    if (!pem) return std::unexpected("TEST_ROOTS_UNAVAILABLE");
    roots = std::move(*pem);
  }
  std::chrono::milliseconds pause = state.tls_environment->maintenance_pause;
  if (pass) pause = std::chrono::milliseconds(std::stoul(*pass));
  auto environment = tls_environment_with(roots, pause);
  if (!environment) return std::unexpected("TEST_ROOTS_UNAVAILABLE");
  state.tls_environment = std::move(*environment);
  return {};
}

std::expected<void, std::string> adjust_acme_endpoints(AppState& state) {
  const auto directory = variable("TAVRIN_TEST_ACME_DIRECTORY");
  const auto ca_file = variable("TAVRIN_TEST_ACME_CA_FILE");
  const auto cloudflare = variable("TAVRIN_TEST_CLOUDFLARE_API");
  const auto ovh = variable("TAVRIN_TEST_OVH_API");
  if (!directory && !ca_file && !cloudflare && !ovh) return {};
  TlsEnvironment environment = *state.tls_environment;
  if (directory) environment.acme_directory = *directory;
  if (cloudflare) environment.cloudflare_api = *cloudflare;
  if (ovh) environment.ovh_api = *ovh;
  if (ca_file) {
    auto pem = file_text(*ca_file);
    if (!pem) return std::unexpected("TEST_ROOTS_UNAVAILABLE");
    environment.outbound_ca_pem = std::move(*pem);
  }
  state.tls_environment = std::make_shared<const TlsEnvironment>(std::move(environment));
  return {};
}

std::expected<void, std::string> adjust_operation_phases() {
  const auto file = variable("TAVRIN_TEST_OPERATION_PHASES");
  if (!file) return {};
  std::shared_ptr<std::FILE> log(std::fopen(file->c_str(), "a"), [](std::FILE* f) {
    if (f) std::fclose(f);
  });
  if (!log) return std::unexpected("TEST_PHASE_LOG_UNAVAILABLE");
  watch_operation_phases([log](std::string_view id, std::string_view phase) {
    std::fprintf(log.get(), "%.*s %.*s\n", static_cast<int>(id.size()), id.data(), static_cast<int>(phase.size()),
                 phase.data());
    std::fflush(log.get());
  });
  return {};
}

void adjust_durable_steps(const AppState& state) {
  const auto step = variable("TAVRIN_TEST_KILL_AFTER_STEP");
  if (!step) return;
  const auto kill_after = [step = *step](std::string_view done) {
    if (done == step) std::raise(SIGKILL);
  };
  watch_migration_steps(kill_after);
  watch_job_fold_steps(state, kill_after);
}

// A variable that holds a whole number, or `invalid` when it holds something else.
std::expected<std::optional<std::uint64_t>, std::string> whole_number(const char* name, const char* invalid) {
  const auto text = variable(name);
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text->data() + text->size();
  if (const auto [rest, error] = std::from_chars(text->data(), end, value); error != std::errc{} || rest != end)
    return std::unexpected(invalid);
  return value;
}

std::expected<void, std::string> adjust_job_folds(const AppState& state) {
  const auto bytes = whole_number("TAVRIN_TEST_JOB_FOLD_BYTES", "TEST_JOB_FOLD_BYTES_INVALID");
  if (!bytes) return std::unexpected(bytes.error());
  if (*bytes) set_job_fold_threshold(state, **bytes);
  return {};
}

std::expected<void, std::string> adjust_engine_times(AppState& state) {
  const struct {
    const char* name;
    const char* invalid;
    std::chrono::milliseconds EngineTimes::*time;
  } times[] = {
      {"TAVRIN_TEST_ENGINE_START_HOLD_MS", "TEST_ENGINE_START_HOLD_INVALID", &EngineTimes::start_failure_hold},
      {"TAVRIN_TEST_ENGINE_QUIET_MS", "TEST_ENGINE_QUIET_INVALID", &EngineTimes::quiet_limit},
      {"TAVRIN_TEST_ENGINE_PROGRESS_MS", "TEST_ENGINE_PROGRESS_INVALID", &EngineTimes::progress_limit},
  };
  for (const auto& time : times) {
    const auto ms = whole_number(time.name, time.invalid);
    if (!ms) return std::unexpected(ms.error());
    if (*ms) state.engine->times.*time.time = std::chrono::milliseconds(**ms);
  }
  return {};
}

std::expected<void, std::string> adjust_download_retries(AppState& state) {
  const auto text = variable("TAVRIN_TEST_DOWNLOAD_RETRY_MS");
  if (!text) return {};
  DownloadLimits limits = *state.download_limits;
  limits.retry_waits.clear();
  for (const auto part : split(*text, ',')) {
    const auto ms = parse_whole_number(part);
    if (!ms) return std::unexpected("TEST_DOWNLOAD_RETRY_INVALID");
    limits.retry_waits.emplace_back(*ms);
  }
  state.download_limits = std::make_shared<const DownloadLimits>(std::move(limits));
  return {};
}

std::expected<void, std::string> adjust_from_environment(AppState& state) {
  adjust_durable_steps(state);
  if (auto adjusted = adjust_job_folds(state); !adjusted) return adjusted;
  if (auto adjusted = adjust_engine_times(state); !adjusted) return adjusted;
  if (auto adjusted = adjust_download_retries(state); !adjusted) return adjusted;
  if (auto adjusted = adjust_operation_phases(); !adjusted) return adjusted;
  if (auto adjusted = adjust_outbound_client(state); !adjusted) return adjusted;
  if (auto adjusted = adjust_keldo(state); !adjusted) return adjusted;
  if (auto adjusted = adjust_tls_environment(state); !adjusted) return adjusted;
  if (auto adjusted = adjust_acme_endpoints(state); !adjusted) return adjusted;
  return adjust_updates(state);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto folder = variable("TAVRIN_TEST_VAR_LIB"); folder && !folder->empty()) platform::set_system_data_folder(*folder);
#ifdef TAVRIN_TEST_BUILD_VERSION
  tavrin::server::set_server_version(TAVRIN_TEST_BUILD_VERSION);
#endif
  return program_main(argc, argv, adjust_from_environment);
}

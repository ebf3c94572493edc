/*
 * Checks a proposed pair of settings and HTTPS configuration, tries out its port and keeps changes
 * apart through a lock file. The same helpers give the diagnostics the configuration in force, a
 * keyed digest of it and a permit that bounds how many checks run at once. Failures travel as
 * Result values carrying a status and a code, so callers can hand them on. Helpers that read the
 * shared settings or the secret lock state.shared->mutex themselves, so a caller must not already
 * hold it.
 */
#include "ai-server/network/network_configuration.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai-core/network/network_rules.hpp"
#include "ai-core/tls/tls_rules.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/file_text.hpp"
#include "ai-platform/plain_file.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/tls/https_rules.hpp"

namespace tavrin::server {

Result<void> validate_network_configuration(const Settings& settings, const std::optional<TlsConfig>& tls) {
  if (auto valid = validate_settings(settings); !valid) return std::unexpected(api_error_from_validation(valid.error()));
  if (!tls) return {};
  if (auto https = validate_tls_config(*tls, settings.port); !https) return https;
  return check_access_and_https(settings, *tls);
}

Result<void> probe_https_port(const AppState& state, const TlsConfig& tls, AccessMode access) {
  if (tls.mode == "reverse_proxy") return {};
  auto saved = read_tls_state(state);
  if (!saved) return std::unexpected(saved.error());
  // The bind below would collide with this server's own listener, so that port passes without one.
  // It takes both conditions: with 8443 saved and active, a request for 9443 still goes on to the
  // bind.
  if (state.https_active->load() && (*saved)->config && (*saved)->config->https_port == tls.https_port) return {};
  platform::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return fail(400, "HTTPS_PORT_UNAVAILABLE");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(tls.https_port);
  address.sin_addr.s_addr = htonl(access == AccessMode::local ? INADDR_LOOPBACK : INADDR_ANY);
  // As the listener binds: connections of an earlier socket still lingering
  // in TIME_WAIT do not hold the port, a listening socket does.
  const int reuse = 1;
  if (::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
    return fail(400, "HTTPS_PORT_UNAVAILABLE");
  // No listen follows and the descriptor closes on return, so success means the port was free at
  // this moment and reserves nothing.
  if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(400, "HTTPS_PORT_UNAVAILABLE");
  return {};
}

Result<std::optional<platform::UniqueFd>> lock_network_configuration(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / plan_folder_name / configuration_lock_name;
  struct stat info {};
  // Success with an empty optional means there was no file to lock, so a caller cannot read
  // success alone as a held lock. Other lstat failures fall through to the stricter checks below.
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return std::optional<platform::UniqueFd>();
  if (auto unlinked = require_unlinked_path(path); !unlinked) return std::unexpected(unlinked.error());
  auto file = platform::open_plain_file(path);
  if (!file) return fail(400, "FIREWALL_PLAN_UNSAFE");
  // flock ties the lock to the open file, so the returned descriptor is the lock and closing it
  // gives the lock up.
  if (::flock(file->fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(409, "NETWORK_CONFIGURATION_BUSY");
  return std::optional<platform::UniqueFd>(std::move(file->fd));
}

boost::asio::awaitable<Result<std::optional<platform::UniqueFd>>> acquire_network_configuration_lock(
    std::filesystem::path data_dir, std::chrono::milliseconds limit, std::chrono::milliseconds pause) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    auto lock = lock_network_configuration(data_dir);
    // The deadline is looked at after the attempt, so even a limit of zero tries once. Errors
    // other than busy end the loop at once, since waiting would not cure them.
    if (lock || lock.error().code != "NETWORK_CONFIGURATION_BUSY" || std::chrono::steady_clock::now() >= deadline)
      co_return lock;
    timer.expires_after(pause);
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
}

Result<std::optional<TlsConfig>> effective_tls_configuration(const AppState& state,
                                                             const std::optional<TlsConfig>& requested) {
  if (requested) return requested;
  auto saved = read_tls_state(state);
  if (!saved) return std::unexpected(saved.error());
  return effective_tls_of_state(**saved);
}

Settings requested_or_current_settings(const std::optional<Settings>& requested, const AppState& state) {
  if (requested) return *requested;
  std::lock_guard lock(state.shared->mutex);
  return *state.shared->value.settings;
}

Result<std::string> network_configuration_digest(const AppState& state) {
  const Settings settings = requested_or_current_settings(std::nullopt, state);
  auto saved = read_tls_state(state);
  if (!saved) return std::unexpected(saved.error());
  const std::string text = network_configuration_text(settings, **saved);
  // Taken only here, because requested_or_current_settings above locks the same mutex and has to
  // release it first.
  std::lock_guard lock(state.shared->mutex);
  return keyed_hmac_hex(state.shared->value.security->secret, text);
}

Result<std::filesystem::path> current_program_path() {
  auto program = platform::current_executable();
  if (!program) return fail(500, "STORAGE_UNAVAILABLE");
  return *program;
}

bool is_service_process() {
  const auto arguments = platform::read_file_text("/proc/self/cmdline");
  if (!arguments) return false;
  std::string_view rest = *arguments;
  while (!rest.empty()) {
    // Arguments in cmdline are separated by NUL bytes: "srv\0--service\0" yields "srv", then
    // "--service". Whole arguments are compared, so "--service=1" does not match.
    const auto end = rest.find('\0');
    if (rest.substr(0, end) == "--service") return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

Result<NetworkCheckPermit> NetworkCheckPermit::take(const AppState& state) {
  int free = state.network_check_permits->load();
  while (free > 0) {
    // A failed exchange reloads free with the current count. If two callers both see 1, one stores
    // 0 and gets the permit; the other then reads 0, leaves the loop and answers 429.
    if (state.network_check_permits->compare_exchange_weak(free, free - 1)) return NetworkCheckPermit(state.network_check_permits);
  }
  return fail(429, "NETWORK_CHECK_BUSY");
}

}  // namespace tavrin::server

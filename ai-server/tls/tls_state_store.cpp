/*
 * Changes to the TLS state go through a copy: read it, alter it, save it whole. record_tls_failure
 * runs the other three functions in that order, and gives up quietly when the reading fails.
 */
#include "ai-server/tls/tls_state_store.hpp"

#include <limits>

#include "ai-core/tls/tls_timing.hpp"
#include "ai-server/startup/storage.hpp"
#include "ai-server/tls/https_rules.hpp"

namespace tavrin::server {

Result<TlsState> read_tls_state_copy(const AppState& state) {
  auto read = read_tls_state(state);
  if (!read) return std::unexpected(read.error());
  return **read;
}

Result<void> save_tls_state(const AppState& state, const TlsState& tls) {
  auto saved = save_state_file(state.data_dir(), tls_state_path, tls);
  // A failed write may still have replaced the file: the reading follows the file.
  if (saved) state.tls_state->saved(state.data_dir(), tls);
  else (void)state.tls_state->read(state.data_dir());
  return saved;
}

void count_tls_failure(TlsState& tls, std::string_view code, std::uint64_t now) {
  tls.last_error = std::string(code);
  // The count stops at 4294967295; one more step would wrap it to 0, as if nothing had failed.
  if (tls.failures < std::numeric_limits<std::uint32_t>::max()) ++tls.failures;
  const bool retried = tls.pending_config || (tls.config && tls.config->mode == "letsencrypt");
  // The delay follows the count just raised, so the increment has to come first.
  if (retried) tls.retry_at = now + tls_retry_delay_seconds(tls.failures);
  else tls.retry_at.reset();
}

void record_tls_failure(const AppState& state, std::string_view code) {
  auto tls = read_tls_state_copy(state);
  if (!tls) return;
  count_tls_failure(*tls, code, state.clock());
  (void)save_tls_state(state, *tls);
}

}  // namespace tavrin::server

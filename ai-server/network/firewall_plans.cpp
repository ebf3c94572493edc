/*
 * Turns a recent network diagnostic into a stored firewall plan and answers with the program and
 * arguments that apply it. The handler works out settings, TLS and firewall view afresh and goes
 * on only if the keyed id over them equals the one the client sent. It then saves the plan with
 * its MAC under the network configuration lock, within a limit on live plans. The rules themselves
 * are left to the elevated command, which checks the plan again.
 */
#include "ai-server/network/firewall_plans.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ai-core/json/record.hpp"
#include "ai-core/network/network_rules.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/last_error.hpp"
#include "ai-platform/plain_file.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/network/network_configuration.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using platform::last_error;

// Can be repeated: a folder and lock file that already exist are accepted as they are.
Result<void> prepare_plan_folder(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    // Another request may create the folder between the lstat and this call, so file_exists is no
    // failure. The link check below then covers the folder whoever made it.
    if (auto made = platform::restrict_path_acl(folder); !made && made.error() != std::errc::file_exists)
      return std::unexpected(storage_io_error(made.error()));
  }
  if (auto unlinked = require_unlinked_path(folder); !unlinked) return unlinked;
  const fs::path lock = folder / configuration_lock_name;
  // With O_EXCL a single caller creates the file and the others get EEXIST, which counts as done;
  // O_NOFOLLOW refuses a link in its place.
  platform::UniqueFd created(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!created) {
    if (errno == EEXIST) return {};
    return std::unexpected(storage_io_error(last_error()));
  }
  if (::fsync(created.get()) != 0) return std::unexpected(storage_io_error(last_error()));
  return {};
}

// Counts the unexpired plans among the first entries of the folder and
// deletes the expired ones; other files are neither counted nor touched.
Result<std::size_t> count_live_plans(const fs::path& folder, std::uint64_t now) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return std::unexpected(storage_io_error(last_error()));
  std::size_t live = 0;
  std::size_t looked_at = 0;
  // The limit bounds the work in a crowded folder. It counts foreign files too, though not the two
  // dot entries.
  while (looked_at < plan_scan_limit) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++looked_at;
    // A 32-character id and the 5 characters of ".json" make 37.
    if (name.size() != 37 || !name.ends_with(".json") || !is_plan_id(name.substr(0, 32))) continue;
    const fs::path file = folder / std::string(name);
    auto opened = platform::open_plain_file(file);
    struct stat owner {};
    // Only plans of this account or root's count; the elevated command reads no other.
    if (!opened || ::fstat(opened->fd.get(), &owner) != 0 || (owner.st_uid != 0 && owner.st_uid != ::geteuid()))
      continue;
    auto bytes = platform::read_at_most(opened->fd, plan_read_limit);
    if (!bytes) continue;
    auto plan = json::read_json<PlanDocument>(*bytes);
    if (!plan) continue;
    // A plan expiring exactly now is still live, which agrees with the elevated command's own
    // test. Files that cannot be read or parsed were skipped above, so they are neither counted
    // nor deleted.
    if (plan->expires_at < now) {
      ::unlink(file.c_str());
      continue;
    }
    ++live;
  }
  ::closedir(listing);
  return live;
}

// The MAC, the baseline and the observed profiles stay in the stored file and are not part of the
// answer.
json::Object plan_answer(const PlanDocument& plan, const std::string& program) {
  json::Object answer;
  answer.emplace("id", plan.id);
  answer.emplace("expires_at", plan.expires_at);
  answer.emplace("target", json::to_value(plan.target));
  answer.emplace("profiles", json::to_value(plan.profiles));
  answer.emplace("scope", "all_remote_addresses");
  answer.emplace("program", program);
  answer.emplace("arguments", json::Array{"--apply-network-plan", plan.id});
  answer.emplace("requires_local_administrator", true);
  answer.emplace("execution", "local_procedure");
  return answer;
}

}  // namespace

asio::awaitable<HttpResponse> create_firewall_plan(RouteInput input, PlanRequest request) {
  const AppState& state = input.state;
  auto permit = NetworkCheckPermit::take(state);
  if (!permit) co_return api_error_response(permit.error());
  const std::uint64_t now = state.clock();
  // A check time ahead of the clock is refused first, so the unsigned subtraction gives a true
  // age: 1000 less 900 is 100.
  if (request.checked_at > now || now - request.checked_at > diagnostic_lifetime_seconds)
    co_return api_error_response(ApiError{"NETWORK_DIAGNOSTIC_STALE", 409});

  const Settings settings = requested_or_current_settings(request.diagnostic.settings, state);
  if (auto valid = validate_settings(settings); !valid)
    co_return api_error_response(api_error_from_validation(valid.error()));
  auto tls = effective_tls_configuration(state, request.diagnostic.tls);
  if (!tls) co_return api_error_response(tls.error());
  if (auto combined = validate_network_configuration(settings, *tls); !combined)
    co_return api_error_response(combined.error());
  const FirewallTarget target = firewall_target_for(settings, *tls);
  auto program = current_program_path();
  if (!program) co_return api_error_response(program.error());
  auto inspecting = platform::inspect_firewall(state.nft, target, program->string());
  const json::Object inspection = co_await std::move(inspecting);
  const json::Value view = firewall_baseline_view(inspection);
  auto digest = network_configuration_digest(state);
  if (!digest) co_return api_error_response(digest.error());

  // The check time goes into the id text along with the configuration and the firewall view, so a
  // client cannot renew an old diagnostic by sending a later time.
  const std::string id_text = configuration_id_text(*digest, target, view, request.checked_at, *tls);
  std::string expected;
  {
    // The mutex covers only the use of the secret and is not held across a co_await.
    std::lock_guard lock(state.shared->mutex);
    expected = keyed_hmac_hex(state.shared->value.security->secret, id_text);
  }
  if (!constant_time_equal(expected, request.configuration_id))
    co_return api_error_response(ApiError{"NETWORK_DIAGNOSTIC_STALE", 409});

  PlanDocument plan;
  plan.id = new_firewall_plan_id();
  // The clock is read again, so the lifetime runs from here and not from before the inspection.
  plan.expires_at = state.clock() + plan_lifetime_seconds;
  plan.baseline = *digest;
  plan.target = target;
  plan.profiles = request.profiles;
  plan.observed_profiles = view;
  // Tested before anything is written, while the MAC is still empty.
  if (!is_valid_plan(plan)) co_return api_error_response(ApiError{"INVALID_FIREWALL_PLAN", 400});

  const fs::path folder = state.data_dir() / plan_folder_name;
  if (auto prepared = prepare_plan_folder(folder); !prepared) co_return api_error_response(prepared.error());
  auto lock = lock_network_configuration(state.data_dir());
  if (!lock) co_return api_error_response(lock.error());
  // Counting and saving share one hold of the lock, so two requests cannot both take the last free
  // place.
  auto live = count_live_plans(folder, state.clock());
  if (!live) co_return api_error_response(live.error());
  if (*live >= live_plan_limit) co_return api_error_response(ApiError{"FIREWALL_PLAN_LIMIT", 429});
  {
    std::lock_guard guard(state.shared->mutex);
    // Computed once the other fields are set, since the elevated command recomputes it from the
    // plan it reads back.
    plan.mac = keyed_hmac_hex(state.shared->value.security->secret, firewall_plan_mac_text(plan));
  }
  const std::string relative = std::string(plan_folder_name) + "/" + plan.id + ".json";
  if (auto saved = save_state_file(state.data_dir(), relative, plan); !saved) co_return api_error_response(saved.error());
  program = current_program_path();
  if (!program) co_return api_error_response(program.error());
  co_return json_response(200, json::write_compact(json::Value(plan_answer(plan, display_path(*program)))));
}

}  // namespace tavrin::server

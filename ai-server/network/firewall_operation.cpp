/*
 * Applies, syncs or removes the managed firewall rules from an elevated command, working from
 * files on disk. It first confirms that it is the installed program, then derives a target from
 * settings and TLS state, or takes it from a stored plan once that plan has been verified. Two
 * locks are taken in order, the network configuration's and then the journal folder's, and both
 * are held to the end. The journal records the intended change before the apply and its result
 * afterwards, so an interrupted run leaves a trace for the next one.
 */
#include "ai-server/network/firewall_operation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "ai-core/json/record.hpp"
#include "ai-core/network/firewall_journal.hpp"
#include "ai-core/network/network_rules.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/unicode.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/plain_file.hpp"
#include "ai-platform/service_host.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/network/network_configuration.hpp"
#include "ai-updater/contract/updater_config.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using Failure = std::unexpected<std::string>;
Failure failure(std::string_view code) { return Failure(std::string(code)); }

// Largest sizes in bytes accepted for each document: 32 KiB for a plan or the journal, 8 MiB for
// the security file, 1 MiB for settings and TLS state.
constexpr std::size_t plan_limit = 32'768;
constexpr std::size_t security_limit = 8'388'608;
constexpr std::size_t journal_limit = 32'768;
constexpr std::size_t state_limit = 1'048'576;

// One local document, read safely: no link on the way, a plain file owned by
// root or the server's account, at most `limit` bytes, one JSON value.
// Nothing when a missing file stands for its default.
template <class T>
std::expected<std::optional<T>, std::string> read_local_document(const fs::path& file, std::size_t limit,
                                                                 bool missing_is_default, uid_t server_uid) {
  struct stat info {};
  // lstat looks at a link itself, so a dangling link counts as present and goes on to the checks
  // below. Only ENOENT selects the default; another error, such as denied access, is a failure, so
  // unreadable settings are not mistaken for absent ones.
  if (missing_is_default && ::lstat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<T>();
    return failure("FIREWALL_LOCAL_CONFIGURATION_REQUIRED");
  }
  if (!require_unlinked_path(file)) return failure("FIREWALL_PLAN_UNSAFE");
  auto opened = platform::open_plain_file(file);
  // The owner is read from the open descriptor, so it belongs to the very file whose bytes are
  // read next. With a server_uid of 0 only root's files pass.
  if (!opened || ::fstat(opened->fd.get(), &info) != 0 || (info.st_uid != 0 && info.st_uid != server_uid))
    return failure("FIREWALL_LOCAL_CONFIGURATION_REQUIRED");
  auto bytes = platform::read_at_most(opened->fd, limit);
  if (!bytes) return failure("FIREWALL_LOCAL_CONFIGURATION_INVALID");
  auto value = json::read_json<T>(*bytes);
  if (!value) return failure("FIREWALL_LOCAL_CONFIGURATION_INVALID");
  return std::optional<T>(std::move(*value));
}

// Both steps fail with the same code, so after a failure the new text may already be in place.
std::expected<void, std::string> write_journal(const fs::path& file, const std::string& text) {
  if (!platform::write_file_atomically(file, text)) return failure("FIREWALL_JOURNAL_UNAVAILABLE");
  if (!platform::protect_storage_file(file)) return failure("FIREWALL_JOURNAL_UNAVAILABLE");
  return {};
}

// A missing member or one that is not a string gives empty text, which matches no state the caller
// compares with.
std::string json_member_text(const json::Object& inspection, std::string_view key) {
  const json::Value* value = inspection.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

std::string script_input(const FirewallTarget& target, const std::vector<std::string>& profiles,
                         const std::string& program, const std::optional<std::string>& previous, bool remove) {
  json::Object input;
  input.emplace("target", json::to_value(target));
  input.emplace("profiles", json::to_value(profiles));
  input.emplace("program", program);
  input.emplace("previous_program", json::text_or_null(previous));
  input.emplace("remove", remove);
  return json::write_compact(json::Value(std::move(input)));
}

// The account whose files the server writes: the one the installation
// recorded, else the service account as it exists now; root's alone when
// neither is known.
uid_t server_account_uid(const updater::Config& config) {
  if (config.server_uid != 0) return config.server_uid;
  const auto account = platform::find_account(std::string(platform::service_account));
  return account ? account->uid : 0;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_firewall_operation(std::optional<std::string> plan_id,
                                                                         bool remove,
                                                                         FirewallOperationOptions options) {
  if (!platform::require_elevation()) co_return failure("FIREWALL_SYSTEM_AUTHORIZATION_REQUIRED");
  auto config = updater::load_config();
  if (!config) co_return failure("FIREWALL_INSTALLED_SERVICE_REQUIRED");
  auto executable = platform::current_executable();
  if (!executable) co_return failure("FIREWALL_PROGRAM_UNAVAILABLE");
  // A copy of the program at another path is refused, because this path is also what is inspected,
  // journalled and handed to the apply.
  if (!platform::same_file_path(*executable, config->server_executable))
    co_return failure("FIREWALL_INSTALLED_SERVICE_REQUIRED");
  const fs::path data_dir = config->data_directory;
  const uid_t server_uid = server_account_uid(*config);
  const std::string program = utf8_lossy(executable->string());

  // Plan creation takes this lock too, so no plan is being saved while the files below are read
  // and applied.
  auto configuration_lock = lock_network_configuration(data_dir);
  if (!configuration_lock) co_return failure(configuration_lock.error().code);

  // Removal keeps these defaults and does not read either file, so damaged settings cannot stand
  // in its way.
  Settings settings = default_settings();
  TlsState tls_state;
  if (!remove) {
    auto read_settings = read_local_document<Settings>(data_dir / "settings.json", state_limit, true, server_uid);
    if (!read_settings) co_return Failure(read_settings.error());
    // The outer value is the read's success, the inner one the document; when the file is missing
    // the default stays.
    if (*read_settings) settings = std::move(**read_settings);
  }
  if (auto valid = validate_settings(settings); !valid) co_return failure(valid.error().code);
  if (!remove) {
    auto read_tls = read_local_document<TlsState>(data_dir / "tls/state.json", state_limit, true, server_uid);
    if (!read_tls) co_return Failure(read_tls.error());
    if (*read_tls) tls_state = std::move(**read_tls);
  }
  FirewallTarget target = firewall_target_for(settings, effective_tls_of_state(tls_state));
  std::vector<std::string> profiles(firewall_profile_names.begin(), firewall_profile_names.end());

  std::optional<fs::path> plan_file;
  if (plan_id) {
    if (!is_plan_id(*plan_id)) co_return failure("INVALID_FIREWALL_PLAN");
    // Only a plan needs the service to be running, and from this same executable; sync and removal
    // work while it is stopped.
    auto service = platform::running_service_pid(firewall_service_name);
    if (!service || !platform::process_image_matches(*service, *executable))
      co_return failure("FIREWALL_INSTALLED_SERVICE_REQUIRED");
    const fs::path file = data_dir / plan_folder_name / (*plan_id + ".json");
    // A missing file is an error here, so a successful read holds a document and the double
    // dereference below is valid.
    auto plan = read_local_document<PlanDocument>(file, plan_limit, false, server_uid);
    if (!plan) co_return Failure(plan.error());
    auto security = read_local_document<Security>(data_dir / "security.json", security_limit, false, server_uid);
    if (!security) co_return Failure(security.error());
    const std::string& key = (*security)->secret;
    const std::uint64_t now = options.clock();
    const PlanDocument& document = **plan;
    // The expiry must lie between now and one lifetime ahead: with a lifetime of 300 at time 1000,
    // 1000 to 1300 would pass. The MAC ties the plan to the server's secret, and the baseline is
    // recomputed from the settings and TLS state just read, so a change to either since the plan
    // was made refuses it.
    const bool sound = is_valid_plan(document) && document.id == *plan_id && document.expires_at >= now &&
                       document.expires_at <= now + plan_lifetime_seconds &&
                       constant_time_equal(keyed_hmac_hex(key, firewall_plan_mac_text(document)), document.mac) &&
                       constant_time_equal(keyed_hmac_hex(key, network_configuration_text(settings, tls_state)),
                                           document.baseline);
    if (!sound) co_return failure("FIREWALL_PLAN_STALE_OR_INVALID");
    // Inspects with the plan's own target and compares the view with the one stored at its
    // creation, so a plan is not applied to a network that has changed since.
    auto first = platform::inspect_firewall(options.nft, document.target, program);
    const json::Object first_inspection = co_await std::move(first);
    if (firewall_baseline_view(first_inspection) != document.observed_profiles)
      co_return failure("FIREWALL_NETWORK_PROFILE_CHANGED");
    target = document.target;
    profiles = document.profiles;
    plan_file = file;
  }
  // Placed after the plan branch, so removal switches the network off whichever source gave the
  // target.
  if (remove) target.network = false;

  const fs::path journal_folder = platform::storage_root() / "firewall";
  if (!platform::create_storage_directory(journal_folder)) co_return failure("FIREWALL_JOURNAL_UNAVAILABLE");
  auto operation_lock = platform::lock_instance(journal_folder);
  if (!operation_lock) co_return failure("FIREWALL_OPERATION_BUSY");
  const fs::path journal_file = journal_folder / "state.json";
  // Stays null when there is no journal yet, and the helpers below are then given that null.
  json::Value previous_journal;
  struct stat info {};
  if (::lstat(journal_file.c_str(), &info) == 0) {
    // Only root writes the journal, in root's own folder.
    auto read = read_local_document<json::Value>(journal_file, journal_limit, false, 0);
    if (!read) co_return Failure(read.error());
    previous_journal = std::move(**read);
  }
  // Sync and removal keep the profiles recorded by an earlier run; the full list serves only when
  // the journal has none.
  if (!plan_id) {
    if (auto kept = journal_profiles(previous_journal)) profiles = std::move(*kept);
  }
  const std::optional<std::string> previous_program = journal_previous_program(previous_journal);

  // Repeated with the final target now that both locks are held. A blocked state ends the run
  // before the journal is touched, and the view of this inspection goes into the completed entry.
  auto second = platform::inspect_firewall(options.nft, target, program);
  const json::Object inspection = co_await std::move(second);
  if (json_member_text(inspection, "state") == "blocked") co_return failure("FIREWALL_BLOCK_REQUIRES_MANUAL_REVIEW");

  // A plan grants authorization, removal without a plan clears it, and sync carries over what the
  // journal holds.
  const bool authorized = plan_id ? true : remove ? false : journal_authorized(previous_journal);
  JournalEntry entry{target, profiles, program, options.clock(), authorized};
  if (auto written = write_journal(journal_file, applying_journal_text(entry, previous_program)); !written)
    co_return Failure(written.error());
  // A refusal here comes after the first journal write, so the applying entry remains, as it does
  // when the apply itself fails.
  if (!firewall_target_valid(target) || !firewall_profiles_valid(profiles))
    co_return failure("FIREWALL_APPLY_OR_RECOVERY_REQUIRED");

  auto applying = platform::run_plan_apply(options.nft, script_input(target, profiles, program, previous_program, remove));
  const auto output = co_await std::move(applying);
  if (!output) co_return failure("FIREWALL_APPLY_OR_RECOVERY_REQUIRED");
  auto result = json::parse_value(*output);
  // Only an object whose applied member is the boolean true counts as success; unparsable output
  // or a text "true" does not.
  const json::Value* applied = result && result->is_object() ? result->as_object().if_contains("applied") : nullptr;
  if (applied == nullptr || !applied->is_bool() || !applied->get_bool())
    co_return failure("FIREWALL_APPLY_OR_RECOVERY_REQUIRED");

  entry.at = options.clock();
  // Only a plan leaves a pending period, counted from the end of the apply: finishing at 1000 with
  // a lifetime of 300 would give 1300. Otherwise it is 0.
  const std::uint64_t pending_until = plan_id ? entry.at + plan_lifetime_seconds : 0;
  if (auto written = write_journal(journal_file, completed_journal_text(entry, *result, firewall_baseline_view(inspection),
                                                                        pending_until));
      !written)
    co_return Failure(written.error());
  // The plan goes only after the completed entry is written. If deleting it fails, the rules are
  // already in force although the command reports an error and prints no result.
  if (plan_file && ::unlink(plan_file->c_str()) != 0) co_return failure("FIREWALL_PLAN_CLEANUP_REQUIRED");
  const std::string line = json::write_compact(*result) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  co_return std::expected<void, std::string>();
}

}  // namespace tavrin::server

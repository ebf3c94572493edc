/*
 * Compares the firewall target derived from the server's settings with the one recorded in the
 * journal, and applies rules when they differ or an earlier apply did not finish.
 * reconcile_network takes the firewall folder lock, checks the journal's authorization, then takes
 * the configuration lock and reads the settings and TLS state. The journal is the state carried
 * between runs: it is marked "applying" before the rules change and "completed" afterwards, so an
 * interrupted run is taken up by a later one. The file readers refuse links and special files, and
 * json_equal decides whether targets and profiles still match.
 */
#include "ai-updater/network/network_reconciliation.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "ai-core/json/record.hpp"
#include "ai-core/network/network_rules.hpp"
#include "ai-core/unicode.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/plain_file.hpp"
#include "ai-platform/safe_directory.hpp"
#include "ai-platform/updater_storage.hpp"

namespace tavrin::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view unsafe = "FIREWALL_CONFIGURATION_UNSAFE";
constexpr std::string_view invalid = "FIREWALL_CONFIGURATION_INVALID";
constexpr std::string_view authorization_required = "FIREWALL_SYSTEM_AUTHORIZATION_REQUIRED";
constexpr std::string_view journal_unsafe = "FIREWALL_JOURNAL_UNSAFE";

std::unexpected<std::string> fail(std::string_view word) { return code(std::string(word)); }

using json::member_or_null;

// A non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> unsigned_value(const json::Value& value) {
  if (value.is_uint64()) return value.get_uint64();
  // The same number can be held as signed or unsigned, depending on how the value was made. Both
  // forms of 5 give 5 here, so a parsed target can equal one built in code.
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  return std::nullopt;
}

enum class NumberForm { none, unsigned_integer, negative_integer, floating };

NumberForm number_form(const json::Value& value) {
  // Must come before the is_int64 test: it takes the signed values from zero up, which leaves the
  // negative ones for the next line.
  if (unsigned_value(value)) return NumberForm::unsigned_integer;
  if (value.is_int64()) return NumberForm::negative_integer;
  if (value.is_double()) return NumberForm::floating;
  return NumberForm::none;
}

// The view points into `value`, which has to outlive it.
std::optional<std::string_view> text_of(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  return std::string_view(value.get_string());
}

// The network-configuration lock of the data folder, held exclusively; the
// server takes the same lock (flock) before it changes its network settings.
CodeResult<platform::UniqueFd> lock_network_configuration(const fs::path& data_directory) {
  auto plans = platform::open_safe_directory(data_directory / "firewall-plans");
  if (!plans) return fail(unsafe);
  // The lock file has to exist already, as nothing creates it here. O_NOFOLLOW refuses a link in
  // its place, and O_NONBLOCK keeps the open from waiting on a pipe. Opening relative to the
  // checked folder's descriptor keeps the lookup in that folder.
  platform::UniqueFd file(::openat(plans->fd(), "configuration.lock", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return fail(unsafe);
  // Does not wait for another holder: the caller gets the busy code at once. An interrupted call
  // is tried again.
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return fail("FIREWALL_CONFIGURATION_BUSY");
  }
  // The lock lasts as long as this descriptor is open, so the caller must keep it until its work
  // is done.
  return file;
}

CodeResult<json::Object> read_tls_state(const fs::path& data_directory) {
  const fs::path folder = data_directory / "tls";
  struct stat info {};
  // Without a tls folder the state is an empty object. lstat looks at the entry itself, so a link
  // counts as present and goes on to the folder check.
  if (::lstat(folder.c_str(), &info) != 0) return json::Object{};
  if (!platform::open_safe_directory(folder)) return fail(unsafe);
  return read_network_settings(folder / "state.json", true);
}

CodeResult<void> write_firewall_journal(const fs::path& file, const json::Object& journal) {
  if (!platform::write_file_atomically(file, json::write_compact(journal))) return fail("FIREWALL_JOURNAL_UNAVAILABLE");
  // Protection is set after every write because the next reconcile_network verifies the journal's
  // access before reading it.
  if (auto protectedfile = platform::protect_storage_file(file); !protectedfile)
    return std::unexpected(protectedfile.error());
  return {};
}

// Copies of what the journal said when read. `phase` must stay as it was, since reconcile_network
// later changes that member in the journal.
struct Authorization {
  std::vector<std::string> profiles;
  std::string phase;
};

// Tells two refusals apart: a journal that does not authorise this server needs authorization,
// while one whose program or profiles have the wrong type is unsafe. An empty profile list passes
// here and is left to the check in apply_firewall_rules.
CodeResult<Authorization> check_authorization(const json::Object& journal, const Config& config) {
  const json::Value& authorized = member_or_null(journal, "authorized");
  const auto phase = text_of(member_or_null(journal, "phase"));
  if (!authorized.is_bool() || !authorized.get_bool() || !phase || (*phase != "applying" && *phase != "completed"))
    return fail(authorization_required);
  const auto program = text_of(member_or_null(journal, "program"));
  if (!program) return fail(journal_unsafe);
  if (!platform::same_file_path(fs::path(std::string(*program)), config.server_executable))
    return fail(authorization_required);
  const json::Array* listed = member_or_null(journal, "profiles").if_array();
  if (listed == nullptr) return fail(journal_unsafe);
  Authorization authorization{{}, std::string(*phase)};
  for (const json::Value& profile : *listed) {
    const auto name = text_of(profile);
    if (!name) return fail(journal_unsafe);
    authorization.profiles.emplace_back(*name);
  }
  return authorization;
}

// An invalid input, a failed run and an answer without "applied": true all give nullopt, which the
// caller reports as one code.
std::optional<json::Object> apply_firewall_rules(const platform::NftRun& nft, const FirewallTarget& target,
                                                 const std::vector<std::string>& profiles, const std::string& program) {
  if (!firewall_target_valid(target) || !firewall_profiles_valid(profiles)) return std::nullopt;
  json::Object input;
  input.emplace("target", firewall_target_value(target));
  input.emplace("profiles", json::to_value(profiles));
  input.emplace("program", program);
  input.emplace("previous_program", nullptr);
  input.emplace("remove", false);
  auto answer = platform::apply_managed_rules(nft, input);
  if (!answer) return std::nullopt;
  const json::Value& applied = member_or_null(*answer, "applied");
  if (!applied.is_bool() || !applied.get_bool()) return std::nullopt;
  return std::move(*answer);
}

}  // namespace

CodeResult<json::Object> read_network_settings(const fs::path& path, bool missing_allowed) {
  struct stat info {};
  // Just ENOENT counts as missing. A link whose target is gone still exists for lstat and is
  // refused at the open below.
  if (missing_allowed && ::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return json::Object{};
  auto folder = platform::open_safe_directory(path.parent_path());
  if (!folder) return fail(unsafe);
  const std::string name = path.filename().string();
  platform::UniqueFd file(::openat(folder->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return fail(unsafe);
  // The limit cuts the bytes instead of refusing a longer file. An object that ends before the
  // limit is read whatever lies beyond it; one that is cut off fails to parse.
  auto bytes = platform::read_at_most(file, network_settings_limit);
  if (!bytes) return fail(invalid);
  auto value = json::parse_value(*bytes);
  if (!value || !value->is_object()) return fail(invalid);
  return std::move(value->as_object());
}

json::Value firewall_target_value(const FirewallTarget& target) { return json::to_value(target); }

bool json_equal(const json::Value& a, const json::Value& b) {
  const NumberForm form = number_form(a);
  // Numbers are settled first, by form and then by value, so 1 and 1.0 differ. A number against a
  // text or null also ends here, as the forms differ.
  if (form != NumberForm::none || number_form(b) != NumberForm::none) {
    if (form != number_form(b)) return false;
    switch (form) {
      case NumberForm::unsigned_integer: return *unsigned_value(a) == *unsigned_value(b);
      case NumberForm::negative_integer: return a.get_int64() == b.get_int64();
      default: return a.get_double() == b.get_double();
    }
  }
  if (a.kind() != b.kind()) return false;
  if (const json::Array* left = a.if_array()) {
    const json::Array& right = b.get_array();
    if (left->size() != right.size()) return false;
    for (std::size_t i = 0; i < left->size(); ++i)
      if (!json_equal((*left)[i], right[i])) return false;
    return true;
  }
  if (const json::Object* left = a.if_object()) {
    const json::Object& right = b.get_object();
    // Keys within an object are unique, so equal sizes and a match for every left key leave no
    // unmatched key on the right.
    if (left->size() != right.size()) return false;
    for (const auto& entry : *left) {
      const json::Value* other = right.if_contains(entry.key());
      if (other == nullptr || !json_equal(entry.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

ReconcileOptions system_reconcile_options() {
  return {platform::system_nft(), [] {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
            // A clock set before 1970 counts as zero, as the cast would turn a negative number
            // into a huge one.
            return seconds < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(seconds);
          }};
}

CodeResult<void> reconcile_network(const Config& config, const ReconcileOptions& options) {
  const fs::path folder = platform::storage_root() / "firewall";
  if (auto checked = platform::verify_storage_acl(folder); !checked) return std::unexpected(checked.error());
  if (!platform::open_safe_directory(folder)) return fail(journal_unsafe);
  // Taken before the journal is read and held to the end, so no other holder of this lock can
  // change the journal between the read and the writes below.
  auto operation_lock = platform::lock_instance(folder);
  if (!operation_lock) return fail("FIREWALL_OPERATION_BUSY");

  const fs::path journal_file = folder / "state.json";
  if (auto checked = platform::verify_storage_acl(journal_file); !checked) return std::unexpected(checked.error());
  auto journal = read_network_settings(journal_file, false);
  if (!journal) return std::unexpected(journal.error());
  auto authorization = check_authorization(*journal, config);
  if (!authorization) return std::unexpected(authorization.error());

  const fs::path data_directory = config.data_directory;
  if (!platform::open_safe_directory(data_directory)) return fail(unsafe);
  // Held from before the settings are read until the rules are applied, so the server cannot
  // change them under its lock in between.
  auto configuration_lock = lock_network_configuration(data_directory);
  if (!configuration_lock) return std::unexpected(configuration_lock.error());
  auto settings = read_network_settings(data_directory / "settings.json", true);
  if (!settings) return std::unexpected(settings.error());
  auto tls_state = read_tls_state(data_directory);
  if (!tls_state) return std::unexpected(tls_state.error());
  auto target = derive_firewall_target(*settings, *tls_state);
  if (!target) return std::unexpected(target.error());

  const std::string program = utf8_lossy(config.server_executable);
  const json::Object inspection = platform::inspect_firewall_blocking(options.nft, *target, program);
  // Applies to network access alone; a local target goes on whatever the profiles show. A journal
  // without recorded profiles compares as null and is refused.
  if (target->network && !json_equal(member_or_null(*journal, "observed_profiles"), firewall_baseline_view(inspection)))
    return fail("FIREWALL_NETWORK_PROFILE_CHANGED");

  const json::Value target_value = firewall_target_value(*target);
  const bool same = json_equal(member_or_null(*journal, "target"), target_value);
  const auto pending_until = unsigned_value(member_or_null(*journal, "pending_until"));
  // A changed network target waits while its pending time lies ahead. At the exact second it no
  // longer waits: pending 100 holds at 99 and goes on at 100. A local target is not held back.
  if (!same && target->network && pending_until && *pending_until > options.now()) return {};
  // A matching target still in phase "applying" falls through and is applied again, because the
  // earlier run may have stopped midway.
  if (same && authorization->phase == "completed") {
    if (!pending_until || *pending_until == 0) return {};
    (*journal)["pending_until"] = std::uint64_t{0};
    return write_firewall_journal(journal_file, *journal);
  }

  const auto state = text_of(member_or_null(inspection, "state"));
  // Checked before the journal is touched, so this refusal leaves the recorded phase and target as
  // they were.
  if (target->network && state && *state == "blocked") return fail("FIREWALL_BLOCK_REQUIRES_MANUAL_REVIEW");
  (*journal)["phase"] = "applying";
  (*journal)["pending_target"] = target_value;
  // Must be on disk before any rule changes. If the run then stops or fails, the journal stays
  // "applying" beside the old target, a phase check_authorization accepts, and the next call tries
  // again.
  if (auto written = write_firewall_journal(journal_file, *journal); !written) return written;
  auto answer = apply_firewall_rules(options.nft, *target, authorization->profiles, program);
  if (!answer) return fail("FIREWALL_APPLY_OR_RECOVERY_REQUIRED");
  (*journal)["phase"] = "completed";
  (*journal)["target"] = target_value;
  (*journal)["result"] = std::move(*answer);
  // Other members stay, `pending_until` among them; a leftover time is set to zero by the next
  // call that finds the target unchanged and completed.
  journal->erase("pending_target");
  return write_firewall_journal(journal_file, *journal);
}

}  // namespace tavrin::updater

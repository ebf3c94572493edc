/*
 * Inspects the machine's firewall and changes the server's own table in it, with each access to
 * nft going through the NftRun it is given. An apply runs in a fixed order: check the input, list
 * the ruleset, test foreign policy and ownership, load one batch, read the table back, and restore
 * the snapshot if that fails. The awaitable functions hand the blocking ones to run_blocking and
 * turn its failure into their own kind of answer.
 */
#include "ai-platform/firewall/nft_firewall.hpp"

#include <algorithm>

#include "ai-core/json/record.hpp"
#include "ai-core/network/firewall_inspection.hpp"
#include "ai-core/network/network_rules.hpp"
#include "ai-platform/blocking_pool.hpp"
#include "ai-platform/firewall/firewall_runner.hpp"
#include "ai-platform/firewall/nft_ruleset.hpp"

namespace tavrin::platform {

namespace {

// The server's file name, as the build makes it and the package installs it.
constexpr std::string_view server_file_name = "tavrin-ai-server";

std::unexpected<std::string> refuse(std::string_view word) { return std::unexpected(std::string(word)); }

// A failed run and output that is not JSON give the same empty answer, so callers cannot tell them
// apart.
std::optional<json::Value> nft_json(const NftRun& nft, std::vector<std::string> arguments) {
  const auto output = nft(arguments, std::nullopt);
  if (!output) return std::nullopt;
  auto parsed = json::parse_value(*output);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<json::Value> list_ruleset(const NftRun& nft) { return nft_json(nft, {"-j", "list", "ruleset"}); }

using json::member;

struct ApplyInput {
  FirewallTarget target;
  std::vector<std::string> profiles;
  std::string program;
  std::string previous_program;
  bool remove = false;
};

// Ports are null or 1 to 65535; anything else is refused before the record reads it.
bool ports_valid(const json::Object& target) {
  for (std::string_view key : {"http_port", "https_port"}) {
    const json::Value* port = member(target, key);
    if (port == nullptr || port->is_null()) continue;
    // A port given as text or as a fraction such as 443.5 is refused here.
    if (!port->is_int64() && !port->is_uint64()) return false;
    const auto value = port->to_number<std::int64_t>();
    if (value < 1 || value > 65535) return false;
  }
  return true;
}

// The checks run in the order program, profiles, target, and the first failure decides the word
// the caller gets.
std::expected<ApplyInput, std::string> read_input(const json::Value& value) {
  const json::Object* input = value.if_object();
  if (input == nullptr) return refuse("FIREWALL_APPLY_OR_RECOVERY_REQUIRED");
  ApplyInput parsed;
  const json::Value* program = member(*input, "program");
  // A missing or non-text program becomes an empty path, which is not absolute and so fails the
  // check below.
  parsed.program = program != nullptr && program->is_string() ? std::string(program->get_string()) : std::string();
  const std::filesystem::path path(parsed.program);
  const std::string file_name = path.filename().string();
  // "/opt/x/tavrin-ai-server" passes; the bare file name or another name in the same folder does
  // not.
  if (!path.is_absolute() || file_name != server_file_name)
    return refuse("FIREWALL_PROGRAM_INVALID");

  const json::Value* profiles = member(*input, "profiles");
  if (profiles == nullptr || !profiles->is_array()) return refuse("FIREWALL_PROFILE_INVALID");
  for (const json::Value& name : profiles->get_array()) {
    if (!name.is_string()) return refuse("FIREWALL_PROFILE_INVALID");
    parsed.profiles.emplace_back(name.get_string());
  }
  if (!firewall_profiles_valid(parsed.profiles)) return refuse("FIREWALL_PROFILE_INVALID");

  const json::Value* target = member(*input, "target");
  if (target == nullptr || !target->is_object() || !ports_valid(target->get_object()))
    return refuse("FIREWALL_PORT_INVALID");
  auto decoded = json::from_value<FirewallTarget>(*target);
  // ports_valid lets an absent or null port through, so an HTTP port that still reads 0 after
  // decoding is caught here.
  if (!decoded || decoded->http_port == 0) return refuse("FIREWALL_PORT_INVALID");
  parsed.target = *decoded;

  const json::Value* previous = member(*input, "previous_program");
  // Anything but text leaves the previous program empty, and then only the current program counts
  // as an owner.
  if (previous != nullptr && previous->is_string()) parsed.previous_program = previous->get_string();
  const json::Value* remove = member(*input, "remove");
  // Only a literal true asks for removal; a missing or wrongly typed value means a normal apply.
  parsed.remove = remove != nullptr && remove->is_bool() && remove->get_bool();
  return parsed;
}

// The profiles are only echoed back to the caller: the managed rules are built from the target
// alone.
json::Object applied_output(const FirewallTarget& target, const std::vector<std::string>& profiles) {
  json::Object output;
  output.emplace("applied", true);
  output.emplace("manager", "linux");
  output.emplace("ports", json::to_value(inspection_ports(target)));
  output.emplace("profiles", json::to_value(profiles));
  output.emplace("scope", "all_remote_addresses");
  return output;
}

json::Object removed_output() {
  return json::Object{{"applied", true}, {"manager", "linux"}, {"ports", json::Array()}, {"removed", true}};
}

}  // namespace

NftRun system_nft(std::filesystem::path program, std::vector<std::string> prefix) {
  // Each call starts again from the captured prefix, so the returned function can be used for any
  // number of runs.
  return [program = std::move(program), prefix = std::move(prefix)](const std::vector<std::string>& arguments,
                                                                    std::optional<std::string> input) {
    FirewallRun run;
    run.program = program;
    run.arguments = prefix;
    run.arguments.insert(run.arguments.end(), arguments.begin(), arguments.end());
    run.input = std::move(input);
    return run_firewall_tool_blocking(run);
  };
}

json::Object inspect_firewall_blocking(const NftRun& nft, const FirewallTarget& target, const std::string& program) {
  // An invalid target is answered before nft is run at all.
  if (!firewall_target_valid(target)) return invalid_target_inspection();
  const auto ruleset = list_ruleset(nft);
  json::Object report = ruleset ? ruleset_report(*ruleset, program) : unavailable_inspection("linux");
  return parse_firewall_inspection(target, std::move(report));
}

boost::asio::awaitable<json::Object> inspect_firewall(NftRun nft, FirewallTarget target, std::string program) {
  // Named first: g++ 12 miscompiles a capturing lambda inside an awaited expression.
  auto work = [nft = std::move(nft), target, program = std::move(program)] {
    return inspect_firewall_blocking(nft, target, program);
  };
  auto inspection = run_blocking(std::move(work));
  auto outcome = co_await std::move(inspection);
  // The target is copied into the work, not moved, because this fallback report still needs it
  // after the await.
  if (!outcome) co_return parse_firewall_inspection(target, unavailable_inspection("linux"));
  co_return std::move(*outcome);
}

std::expected<json::Object, std::string> apply_managed_rules(const NftRun& nft, const json::Value& value) {
  // Preparation: nothing changes until every check has passed.
  auto input = read_input(value);
  if (!input) return std::unexpected(input.error());
  // One listing serves both the policy check and the snapshot, so the two judge the same state.
  const auto ruleset = list_ruleset(nft);
  if (!ruleset) return refuse("FIREWALL_APPLY_OR_RECOVERY_REQUIRED");
  // An accept in our table does not overrule a drop in another base chain, so opening ports would
  // have no effect there. Closing the ports or removing the table does not depend on that and goes
  // ahead.
  if (input->target.network && !input->remove && foreign_input_policy_drops(*ruleset))
    return refuse("FIREWALL_MANAGED_POLICY");
  // The digest is taken from the path text, not from the file's contents. Rules tagged for the
  // previous program's path are accepted as ours too, so a moved program can replace its old
  // table; the new rules carry the current digest only.
  const std::string digest = program_digest(input->program);
  std::vector<std::string> owners{digest};
  if (!input->previous_program.empty()) owners.push_back(program_digest(input->previous_program));
  const auto snapshot = managed_table_snapshot(*ruleset, owners);
  if (!snapshot) return std::unexpected(snapshot.error());

  // Change: one batch, all or nothing; read back, and put back what was there on any failure.
  if (input->remove) {
    // No restore is needed here: a batch that fails leaves the table as it was.
    if (!nft({"-f", "-"}, delete_table_batch())) return refuse("FIREWALL_APPLY_OR_RECOVERY_REQUIRED");
    return removed_output();
  }
  const auto rules = managed_rules_for(input->target);
  bool done = nft({"-f", "-"}, replace_table_batch(rules, digest)).has_value();
  if (done) {
    // A batch that loaded is not yet taken as success: the table is listed again and compared rule
    // by rule.
    const auto listing = nft_json(nft, {"-j", "list", "table", "inet", std::string(managed_table)});
    done = listing && table_matches(*listing, rules, digest);
  }
  // The restore's own result is dropped, since the answer is the same failure word either way.
  // When there was no table before, the restore just deletes ours.
  if (!done) {
    (void)nft({"-j", "-f", "-"}, restore_table_batch(*snapshot));
    return refuse("FIREWALL_APPLY_OR_RECOVERY_REQUIRED");
  }
  return applied_output(input->target, input->profiles);
}

boost::asio::awaitable<std::optional<std::string>> run_plan_apply(NftRun nft, std::string input) {
  auto work = [nft = std::move(nft), input = std::move(input)]() -> std::optional<std::string> {
    auto parsed = json::parse_value(input);
    if (!parsed) return std::nullopt;
    auto applied = apply_managed_rules(nft, *parsed);
    // The failure word ends here: bad JSON, a refused input and a failed change all give the
    // caller nothing.
    if (!applied) return std::nullopt;
    return json::write_compact(*applied);
  };
  // Named before the await for the reason given in inspect_firewall.
  auto applying = run_blocking(std::move(work));
  auto outcome = co_await std::move(applying);
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

}  // namespace tavrin::platform

/*
 * Reads nft's JSON listing into a report on incoming connections, and builds and checks the one
 * table that belongs to the server. For the report, ruleset_report finds the base chains on the
 * input hook, reads their rules into RuleReading values and turns those that matter into entries.
 * For a change, managed_table_snapshot tests ownership by the digest in each rule's comment, the
 * batch functions write nft's input, and table_matches compares the result with the rules asked
 * for. Nothing here runs nft; the caller passes listings in and sends the batches out.
 */
#include "ai-platform/firewall/nft_ruleset.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ai-core/tokens.hpp"

namespace tavrin::platform {

namespace {

using json::member;

// The empty array is static so that a reference to it stays valid; a listing without a proper
// "nftables" array then reads as one with no entries.
const json::Array& entries_of(const json::Value& ruleset) {
  static const json::Array none;
  const json::Value* entries = member(ruleset, "nftables");
  return entries != nullptr && entries->is_array() ? entries->get_array() : none;
}

bool filters_input(std::string_view family) { return family == "ip" || family == "ip6" || family == "inet"; }

// Fits chains, rules and other objects that name their table under "table". A table object carries
// its own name under "name" and has to be tested separately.
bool is_ours(const json::Value& object) {
  return json::text_member(object, "family") == "inet" && json::text_member(object, "table") == managed_table;
}

// A chain name alone is not unique, as many tables call theirs "input", so all three parts are
// compared.
struct ChainKey {
  std::string family, table, name;
  friend bool operator==(const ChainKey&, const ChainKey&) = default;
};

struct BaseChain {
  ChainKey key;
  // Empty when the listing gives no policy, which then does not count as a drop.
  std::string policy;
};

std::vector<BaseChain> input_chains(const json::Value& ruleset) {
  std::vector<BaseChain> chains;
  for (const json::Value& entry : entries_of(ruleset)) {
    const json::Value* chain = member(entry, "chain");
    // Only a base chain has a hook. A chain reached by a jump is passed over here, and
    // ruleset_report marks its report incomplete when it meets such a jump.
    if (chain == nullptr || json::text_member(*chain, "hook") != "input") continue;
    const std::string_view family = json::text_member(*chain, "family").value_or("");
    if (!filters_input(family)) continue;
    chains.push_back({{std::string(family), std::string(json::text_member(*chain, "table").value_or("")),
                       std::string(json::text_member(*chain, "name").value_or(""))},
                      std::string(json::text_member(*chain, "policy").value_or(""))});
  }
  return chains;
}

// 443 gives "443", the range 8000 to 8010 gives "8000-8010", and a set of 80 and that range gives
// "80,8000-8010". Whatever cannot be read becomes "?", also inside a set, so an unknown part stays
// visible.
std::string port_text(const json::Value& right) {
  if (right.is_int64() || right.is_uint64()) return std::to_string(right.to_number<std::int64_t>());
  if (const json::Value* range = member(right, "range"); range != nullptr && range->is_array()) {
    const json::Array& bounds = range->get_array();
    if (bounds.size() == 2 && bounds[0].is_number() && bounds[1].is_number())
      return fmt::format("{}-{}", bounds[0].to_number<std::int64_t>(), bounds[1].to_number<std::int64_t>());
    return "?";
  }
  if (const json::Value* set = member(right, "set"); set != nullptr && set->is_array()) {
    std::string list;
    for (const json::Value& element : set->get_array()) {
      if (!list.empty()) list += ",";
      list += port_text(element);
    }
    return list.empty() ? "?" : list;
  }
  return "?";  // a named set or anything else we cannot read
}

// The protocol may be listed by name or by its IP protocol number, 6.
bool names_tcp(const json::Value& right) {
  return (right.is_string() && right.get_string() == "tcp") || (right.is_number() && right.to_number<std::int64_t>() == 6);
}

// Takes the three shapes a value can have here: a single word, an object with a "set", or a plain
// array of words.
bool holds_word(const json::Value& right, std::string_view word) {
  if (right.is_string()) return right.get_string() == word;
  const json::Value* set = member(right, "set");
  const json::Value& list = set != nullptr ? *set : right;
  if (!list.is_array()) return false;
  return std::ranges::any_of(list.get_array(), [&](const json::Value& v) { return v.is_string() && v.get_string() == word; });
}

// What one rule says about new TCP connections from other hosts.
struct RuleReading {
  bool concerns = true;  // false: loopback only, established only, not TCP, or no verdict
  bool follows = false;  // a jump or goto we do not follow
  bool tcp = false;
  // The text fields start as "Any" and change only when a match narrows the rule. "Other" stands
  // for a condition that was seen but whose content is not kept.
  std::string ports = "Any";
  std::string local_addresses = "Any";
  std::string remote_addresses = "Any";
  std::string interface_types = "Any";
  json::Array interfaces;
  // 1 for accept, 0 for drop or reject, empty when the rule reaches no verdict.
  std::optional<int> action;
};

// Adds one match to the reading. Each match can only narrow it: concerns goes from true to false
// and never back, so the order of matches in a rule does not matter for it.
void read_match(const json::Value& match, RuleReading& reading) {
  const std::string_view op = json::text_member(match, "op").value_or("");
  const json::Value* left = member(match, "left");
  const json::Value* right = member(match, "right");
  // Marked as a condition we cannot read, so that the rule does not pass for an unconditional one.
  if (left == nullptr || right == nullptr) {
    reading.interface_types = "Other";
    return;
  }
  // Any other operator is handled as the negated or unreadable case in the branches below.
  const bool equal = op == "==" || op == "in";
  if (const json::Value* payload = member(*left, "payload")) {
    const std::string_view protocol = json::text_member(*payload, "protocol").value_or("");
    const std::string_view field = json::text_member(*payload, "field").value_or("");
    if (protocol == "tcp" && field == "dport") {
      reading.tcp = true;
      // A port match with another operator, such as "!= 443", cannot be written as a list of ports
      // and is reported as "?".
      reading.ports = equal ? port_text(*right) : "?";
    } else if (protocol == "udp" || protocol == "sctp" || protocol == "icmp" || protocol == "icmpv6") {
      reading.concerns = false;
    } else if ((protocol == "ip" && field == "protocol") || (protocol == "ip6" && field == "nexthdr")) {
      // The rule drops out when operator and protocol disagree: "== udp" and "!= tcp" leave TCP
      // alone, while "== tcp" and "!= udp" still cover it.
      if (equal != names_tcp(*right)) reading.concerns = false;
      reading.tcp = true;
    } else if ((protocol == "ip" || protocol == "ip6") && field == "saddr") {
      reading.remote_addresses = "Other";
    } else if ((protocol == "ip" || protocol == "ip6") && field == "daddr") {
      reading.local_addresses = "Other";
    } else {
      reading.interface_types = "Other";
    }
    return;
  }
  if (const json::Value* meta = member(*left, "meta")) {
    const std::string_view key = json::text_member(*meta, "key").value_or("");
    if (key == "l4proto") {
      if (equal != names_tcp(*right)) reading.concerns = false;
      reading.tcp = true;
    } else if (key == "iifname" || key == "iif") {
      const bool loopback = right->is_string() && right->get_string() == "lo";
      // A rule for "lo" alone says nothing about other hosts. The opposite, != "lo", is a
      // condition that connections from other hosts meet anyway, so it is not recorded as a
      // restriction.
      if (equal && loopback) reading.concerns = false;
      else if (!(op == "!=" && loopback)) reading.interfaces.push_back(*right);
    } else {
      reading.interface_types = "Other";
    }
    return;
  }
  if (const json::Value* ct = member(*left, "ct"); ct != nullptr && json::text_member(*ct, "key") == "state") {
    // A rule for established and related traffic does not decide on new connections, so it drops
    // out unless "new" is among the states.
    if (equal && !holds_word(*right, "new")) reading.concerns = false;
    else if (!equal) reading.interface_types = "Other";
    return;
  }
  reading.interface_types = "Other";
}

RuleReading read_rule(const json::Value& rule) {
  RuleReading reading;
  const json::Value* expr = member(rule, "expr");
  if (expr == nullptr || !expr->is_array()) {
    reading.concerns = false;
    return reading;
  }
  for (const json::Value& statement : expr->get_array()) {
    const json::Object* fields = statement.if_object();
    if (fields == nullptr || fields->empty()) continue;
    // A statement's kind is its first key, as in {"accept": null}; the value under it matters only
    // for a match.
    const std::string_view kind = fields->begin()->key();
    if (kind == "match") read_match(fields->begin()->value(), reading);
    else if (kind == "accept") reading.action = 1;
    else if (kind == "drop" || kind == "reject") reading.action = 0;
    else if (kind == "jump" || kind == "goto") reading.follows = true;
    else if (kind != "counter" && kind != "log" && kind != "comment") reading.interface_types = "Other";
    if (reading.action || reading.follows) break;  // the verdict ends the rule
  }
  // A rule that only counts has no say on connections. Its ports stay in the reading, and
  // table_matches relies on that for the placeholder rule.
  if (!reading.action && !reading.follows) reading.concerns = false;
  return reading;
}

// "<rule name> <digest>" of a managed rule, else nothing.
std::optional<std::pair<std::string_view, std::string_view>> managed_comment(const json::Value& rule) {
  const std::string_view comment = json::text_member(rule, "comment").value_or("");
  const auto space = comment.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  // The name has to be one of the managed names, but the digest is not judged here: it is whatever
  // follows the first space, and callers compare it. Both views point into the rule's own text, so
  // the rule must outlive them.
  const std::string_view name = comment.substr(0, space);
  if (std::ranges::find(managed_rule_names, name) == managed_rule_names.end()) return std::nullopt;
  return std::pair{name, comment.substr(space + 1)};
}

// Needs a reading with an action. ruleset_report ensures this, since read_rule clears concerns for
// a rule without a verdict and jumps are passed over earlier.
json::Object report_rule(const json::Value& rule, const RuleReading& reading, std::string_view program) {
  const bool ours = is_ours(rule);
  const auto comment = ours ? managed_comment(rule) : std::nullopt;
  const bool matches = comment && comment->second == program_digest(program);
  json::Object entry;
  // A managed rule goes by its own name; another is named by its place, as in "inet filter input
  // handle 4", with handle 0 when the listing has none.
  entry.emplace(
      "name", comment ? json::Value(comment->first)
                      : json::Value(fmt::format("{} {} {} handle {}", json::text_member(rule, "family").value_or(""),
                                                json::text_member(rule, "table").value_or(""),
                                                json::text_member(rule, "chain").value_or(""),
                                                member(rule, "handle") != nullptr && member(rule, "handle")->is_number()
                                                    ? member(rule, "handle")->to_number<std::int64_t>()
                                                    : 0)));
  entry.emplace("program", matches ? program : std::string_view());
  entry.emplace("matches_program", matches);
  // A rule outside our table is not tied to a program. One in our table counts for the program
  // only if its digest matches.
  entry.emplace("any_program", !ours);
  entry.emplace("action", *reading.action);
  entry.emplace("profiles", 7);
  entry.emplace("protocol", reading.tcp ? 6 : 256);
  entry.emplace("local_ports", reading.ports);
  entry.emplace("local_addresses", reading.local_addresses);
  entry.emplace("remote_addresses", reading.remote_addresses);
  entry.emplace("service", "Any");
  entry.emplace("interface_types", reading.interface_types);
  entry.emplace("interfaces", reading.interfaces);
  entry.emplace("group", ours ? managed_group : std::string_view());
  return entry;
}

// A managed rule that rejects is how a port is kept closed, so it is left out of the report's
// rules.
bool is_our_disabled_rule(const json::Value& rule, const RuleReading& reading) {
  return is_ours(rule) && managed_comment(rule) && reading.action == 0;
}

}  // namespace

std::string program_digest(std::string_view program) { return sha256_hex(program); }

bool foreign_input_policy_drops(const json::Value& ruleset) {
  return std::ranges::any_of(input_chains(ruleset), [](const BaseChain& chain) {
    // Our own table is excepted by family and name together; a table of the same name in another
    // family still counts as foreign.
    return chain.policy == "drop" && !(chain.key.family == "inet" && chain.key.table == managed_table);
  });
}

json::Object ruleset_report(const json::Value& ruleset, std::string_view program) {
  const std::vector<BaseChain> chains = input_chains(ruleset);
  bool complete = true;
  json::Array rules;
  for (const json::Value& entry : entries_of(ruleset)) {
    const json::Value* rule = member(entry, "rule");
    if (rule == nullptr) continue;
    const ChainKey key{std::string(json::text_member(*rule, "family").value_or("")),
                       std::string(json::text_member(*rule, "table").value_or("")),
                       std::string(json::text_member(*rule, "chain").value_or(""))};
    // Rules in other chains take effect only through a jump, and the jump itself is what makes the
    // report incomplete.
    if (std::ranges::find(chains, key, &BaseChain::key) == chains.end()) continue;
    const RuleReading reading = read_rule(*rule);
    // Tested before concerns, so a jump marks the report incomplete even when its matches seem not
    // to touch new connections.
    if (reading.follows) {
      complete = false;  // what the other chain decides is not read
      continue;
    }
    if (!reading.concerns || is_our_disabled_rule(*rule, reading)) continue;
    // Tested before adding, so a ruleset with exactly the limit of reportable rules is still
    // complete; one more makes it incomplete and ends the reading.
    if (rules.size() == inspection_rule_limit) {
      complete = false;
      break;
    }
    rules.push_back(report_rule(*rule, reading, program));
  }

  const bool drops = foreign_input_policy_drops(ruleset);
  json::Array active;
  json::Array effective;
  // nftables has no such profiles, so all three get the same values, taken from whether a foreign
  // input chain drops by default.
  for (std::string_view name : {"Domain", "Private", "Public"}) {
    active.push_back(json::Object{{"name", name}, {"enabled", true}, {"block_all", false}, {"default_inbound", drops ? 0 : 1}});
    effective.push_back(json::Object{{"name", name},
                                     {"enabled", "True"},
                                     {"allow_local", drops ? "False" : "True"},
                                     {"allow_inbound", "True"},
                                     {"default_inbound", drops ? "Block" : "Allow"}});
  }
  json::Object report;
  report.emplace("manager", "linux");
  // State and reason are fixed here, whatever the rules say; the findings are in the fields that
  // follow.
  report.emplace("state", "unknown");
  report.emplace("reason", "FIREWALL_LOCAL_POLICY_ONLY");
  report.emplace("complete", complete);
  report.emplace("active_profiles", std::move(active));
  report.emplace("local_modify_state", 0);
  report.emplace("effective_profiles", std::move(effective));
  report.emplace("third_party", json::Array());
  report.emplace("rules", std::move(rules));
  return report;
}

// Has three outcomes: the conflict word when our table holds anything we would not have made,
// nothing when there is no such table, and otherwise its entries in listing order. That order
// matters, because restore_table_batch adds them back one after another.
std::expected<std::optional<json::Array>, std::string> managed_table_snapshot(const json::Value& ruleset,
                                                                             const std::vector<std::string>& digests) {
  const std::unexpected<std::string> conflict(std::string("FIREWALL_OWNERSHIP_CONFLICT"));
  json::Array snapshot;
  bool table = false;
  std::vector<std::string_view> seen;
  for (const json::Value& entry : entries_of(ruleset)) {
    const json::Object* fields = entry.if_object();
    if (fields == nullptr || fields->empty()) continue;
    const std::string_view kind = fields->begin()->key();
    const json::Value& object = fields->begin()->value();
    if (kind == "metainfo") continue;
    if (kind == "table") {
      // Tested on "name" because is_ours looks for a "table" member, which belongs to the objects
      // inside a table.
      if (json::text_member(object, "family") == "inet" && json::text_member(object, "name") == managed_table) {
        table = true;
        snapshot.push_back(entry);
      }
      continue;
    }
    if (!is_ours(object)) continue;
    if (kind == "chain") {
      // The chain has to be what replace_table_batch writes; its "priority filter" is listed as
      // the number 0.
      const json::Value* prio = member(object, "prio");
      if (json::text_member(object, "name") != "input" || json::text_member(object, "type") != "filter" ||
          json::text_member(object, "hook") != "input" || json::text_member(object, "policy") != "accept" ||
          prio == nullptr || !prio->is_number() || prio->to_number<std::int64_t>() != 0)
        return conflict;
    } else if (kind == "rule") {
      // Each rule needs a managed name not seen before and a digest from the accepted owners. One
      // foreign rule in the table is enough for a conflict, so a replace or delete never discards
      // it.
      const auto comment = managed_comment(object);
      if (!comment || json::text_member(object, "chain") != "input" ||
          std::ranges::find(seen, comment->first) != seen.end() ||
          std::ranges::find(digests, comment->second) == digests.end())
        return conflict;
      seen.push_back(comment->first);
    } else {
      return conflict;  // a set, map, flow table or anything else we did not make
    }
    snapshot.push_back(entry);
  }
  // Kept apart from a snapshot so that a restore knows to leave no table behind.
  if (!table) return std::nullopt;
  return snapshot;
}

// With network on, HTTP required and ports 8080 and 8443, both rules are enabled. Without an HTTPS
// port the second becomes a placeholder, so the table holds two rules in either case. With network
// off neither is enabled. The order, HTTP first, has to stay the same as in the loaded table,
// because table_matches compares by position.
std::array<ManagedRule, 2> managed_rules_for(const FirewallTarget& target) {
  ManagedRule http{managed_rule_names[0], target.http_port, target.network && target.http_required && target.http_port > 0};
  ManagedRule https{managed_rule_names[1], target.https_port.value_or(0), false};
  https.enabled = target.network && https.port > 0;
  if (https.port == 0) {
    https.port = placeholder_port;
    https.placeholder = true;
  }
  return {http, https};
}

namespace {

std::string rule_line(const ManagedRule& rule, std::string_view digest) {
  const std::string comment = fmt::format("comment \"{} {}\"", rule.name, digest);
  // An enabled rule accepts from everywhere. A placeholder only counts and decides nothing. A
  // closed port is rejected except on "lo", so programs on the same machine can still connect.
  if (rule.enabled) return fmt::format("    tcp dport {} accept {}\n", rule.port, comment);
  if (rule.placeholder) return fmt::format("    tcp dport {} counter {}\n", rule.port, comment);
  return fmt::format("    iifname != \"lo\" tcp dport {} reject with tcp reset {}\n", rule.port, comment);
}

// Works on its own copy and leaves the snapshot unchanged. A handle is the kernel's number for the
// old object, and the one added back gets a new number.
json::Value without_handle(json::Value object) {
  if (json::Object* fields = object.if_object()) fields->erase("handle");
  return object;
}

}  // namespace

std::string replace_table_batch(const std::array<ManagedRule, 2>& rules, std::string_view digest) {
  // The first line creates the table if it is missing, because deleting an absent table would fail
  // the whole batch. The delete then clears old rules, and the table is defined anew in the same
  // batch, so there is no moment without it.
  std::string batch = fmt::format("table inet {0}\ndelete table inet {0}\ntable inet {0} {{\n  chain input {{\n"
                                  "    type filter hook input priority filter; policy accept;\n",
                                  managed_table);
  for (const ManagedRule& rule : rules) batch += rule_line(rule, digest);
  batch += "  }\n}\n";
  return batch;
}

// Declares the table first for the same reason, so a removal also succeeds when there is nothing
// to remove.
std::string delete_table_batch() { return fmt::format("table inet {0}\ndelete table inet {0}\n", managed_table); }

// Written as JSON because the snapshot's entries are JSON from a listing, so nft has to be run
// with -j. Without a snapshot only the add and the delete remain, and no table is left.
std::string restore_table_batch(const std::optional<json::Array>& snapshot) {
  const json::Object table{{"family", "inet"}, {"name", managed_table}};
  json::Array commands;
  commands.push_back(json::Object{{"add", json::Object{{"table", table}}}});
  commands.push_back(json::Object{{"delete", json::Object{{"table", table}}}});
  if (snapshot) {
    for (const json::Value& entry : *snapshot) {
      // Relies on each entry being an object with at least one field, which managed_table_snapshot
      // checks before it keeps one.
      const json::Object& fields = entry.as_object();
      json::Object command;
      command.emplace(fields.begin()->key(), without_handle(fields.begin()->value()));
      commands.push_back(json::Object{{"add", std::move(command)}});
    }
  }
  return json::write_compact(json::Object{{"nftables", std::move(commands)}});
}

bool table_matches(const json::Value& listing, const std::array<ManagedRule, 2>& rules, std::string_view digest) {
  std::vector<const json::Value*> listed;
  // Expects a listing of our table alone: every rule in it is counted, and one too many or too few
  // is a mismatch.
  for (const json::Value& entry : entries_of(listing)) {
    if (const json::Value* rule = member(entry, "rule")) listed.push_back(rule);
  }
  if (listed.size() != rules.size()) return false;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const json::Value& rule = *listed[i];
    const RuleReading reading = read_rule(rule);
    const auto comment = managed_comment(rule);
    if (!comment || comment->first != rules[i].name || comment->second != digest) return false;
    if (reading.ports != std::to_string(rules[i].port)) return false;
    // Expects 1 for an enabled rule, no verdict for a placeholder and 0 for a closed port.
    // Comparing the optionals means that a placeholder which suddenly accepts or rejects is a
    // mismatch too.
    const std::optional<int> verdict =
        rules[i].enabled ? std::optional(1) : rules[i].placeholder ? std::nullopt : std::optional(0);
    if (reading.action != verdict) return false;
  }
  return true;
}

}  // namespace tavrin::platform
